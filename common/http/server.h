#pragma once
// The small HTTP/1.1 server that the programs share (backup endpoint, gateway front, trigger's
// administrative endpoints, login and guest, the update-file server). Every connection is a
// coroutine on a strand of its own (or, with SpreadConnections, on one single-threaded context of
// a pool); handlers are coroutines too and must never block.
//
//   asio::io_context io;
//   http::Server srv(io.get_executor(), {.read_timeout = std::chrono::seconds(10)});
//   srv.route("/hello", [](http::Exchange& ex) -> asio::awaitable<void> {
//     co_await ex.respond(200, "hi " + ex.query("name").value_or("?"));
//   });
//   if (Error e = srv.listen("127.0.0.1:0")) ...;   // port() tells the chosen port
//   srv.start();
//   ... run io on a few threads ...
//   srv.shutdown();          // from a non-I/O thread: stop accepting, finish running requests
//
// What the server guarantees: each request (header and body) is read within read_timeout (the
// same bound covers the wait for the next request on a kept-alive connection); bodies over
// body_limit get 413 and headers over header_limit 431, before the excess is buffered; with
// bodies_limit set, a body that would make the bodies held at once exceed it gets 503 before any
// of it is read; a request that does not parse gets 400; "Expect: 100-continue" is honoured; a handler that returns without
// answering produces 500, one that throws is logged and produces 500. HEAD responses keep their
// Content-Length and carry no body.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/http/stream.h"

namespace quorbex::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Duration = std::chrono::steady_clock::duration;

struct ServerOptions {
  Duration read_timeout = std::chrono::seconds(10);   // one request, header and body
  Duration write_timeout = std::chrono::seconds(60);  // one whole response given to respond()
  uint32_t header_limit = 64 * 1024;
  uint64_t body_limit = 1024 * 1024;
  // Set (not 0): the bodies of all requests being read or handled at once hold at most this many
  // bytes. A body is counted from before it is read until its handler returns, by its declared
  // length (a chunked one by body_limit); one that does not fit is answered 503 unread.
  uint64_t bodies_limit = 0;
  // Both set: TLS with this PEM certificate chain and PEM private key.
  std::string cert_file;
  std::string key_file;
  // Set: sees every whole response given to respond() (also the server's own 404 and 500) just
  // before it is sent, to add headers or encode the body (the gateway's compression and CORS).
  std::function<void(const Request&, Response&)> on_respond;
};

// A connection a handler took over: the server writes nothing more on it and does not wait for it
// at shutdown. `leftover` holds bytes already read past the request.
struct TakenConnection {
  std::unique_ptr<Stream> stream;
  boost::beast::flat_buffer leftover;
};

class Exchange {
 public:
  // The head, and the body once read (always, except on a route_head_first route before
  // read_body()).
  Request& request() { return req_; }
  const Request& request() const { return req_; }
  boost::beast::http::verb method() const { return req_.method(); }
  std::string_view target() const { return req_.target(); }
  // The target up to "?" (not decoded).
  std::string_view path() const;
  // The first value of a query key, percent-decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view key) const;
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
  bool tls() const { return stream_->tls(); }
  // The server is stopping: long-running handlers should finish.
  bool stopping() const;

  // Sends a whole response (Content-Length is set from the body). Keep-alive follows the request
  // unless the server is stopping. One answer per exchange.
  boost::asio::awaitable<Error> respond(Response res);
  boost::asio::awaitable<Error> respond(unsigned status, std::string body,
                                        std::string_view content_type = "text/plain; charset=utf-8");

  // Streaming: send the header first (with Content-Length set, or chunked() set), then the body in
  // pieces. Each piece must be taken by the peer within `no_progress`, else the connection is closed
  // and an error returned, so a stalled reader cannot hold the handler's resources for ever.
  boost::asio::awaitable<Error> write_header(boost::beast::http::response_header<> header,
                                             Duration no_progress);
  boost::asio::awaitable<Error> write_body(std::string_view piece, Duration no_progress);
  // Ends a chunked body (nothing to do for a Content-Length body).
  boost::asio::awaitable<Error> finish_body(Duration no_progress);

  // Takes the connection over (WebSocket): the server forgets it at once, so shutdown() neither
  // waits for it nor closes it. Only before any answer was sent; empty after that.
  TakenConnection take_over();
  // Uses the connection in place for a long session (packed frames): it stays a running request,
  // so shutdown() waits for it and closes it when its limit passes; the server closes it when the
  // handler returns. Only before any answer was sent (nullptr after that).
  Stream* use_in_place();
  // Bytes already read past the request (for use_in_place()).
  boost::beast::flat_buffer& read_buffer() { return *buffer_; }

  bool answered() const { return state_ != State::fresh; }

  // Reads the body into request().body(), for a handler of a route_head_first route once the head
  // passed its checks (elsewhere the server has read it already; then this does nothing). Sends
  // "100 Continue" when the request asks for it. On failure the request has been answered (413 over
  // body_limit, 503 over bodies_limit, 400 for a body that does not parse) or the connection
  // failed, and the error says so. A request answered without its body read closes the connection.
  boost::asio::awaitable<Error> read_body();
  ~Exchange();

 private:
  friend class Server;
  friend struct Session;
  enum class State { fresh, streaming, done, taken, in_place };
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  Exchange(Stream* stream, boost::beast::flat_buffer* buffer, std::unique_ptr<Parser> parser,
           boost::asio::ip::tcp::endpoint remote, const ServerOptions& opts,
           const std::shared_ptr<void>& shared);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  bool keep_alive_after() const;
  bool body_unread() const { return !parser_->is_done(); }
  // Answers a request whose body is not taken, and marks the connection for closing.
  boost::asio::awaitable<Error> refuse(unsigned status, std::string body);

  Stream* stream_;
  boost::beast::flat_buffer* buffer_;
  std::unique_ptr<Parser> parser_;
  Request& req_;  // the parser's message
  uint64_t reserved_ = 0;  // bytes of bodies_limit this request holds
  boost::asio::ip::tcp::endpoint remote_;
  const ServerOptions& opts_;
  std::shared_ptr<void> shared_;  // the server's state, for stopping()
  State state_ = State::fresh;
  bool chunked_ = false;
  bool keep_alive_ = false;
  std::unique_ptr<Stream> taken_;
  std::function<void()> on_take_;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

class Server {
 public:
  explicit Server(boost::asio::any_io_executor ex, ServerOptions opts = {});
  // Without an earlier shutdown(): stops accepting and closes idle connections, without waiting.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes are set before start(). An exact path wins over a prefix; the longest prefix wins.
  void route(std::string path, Handler h);
  void route_prefix(std::string prefix, Handler h);
  // A route whose handler is called once the head is read, before the body: it checks what it
  // can from the head and then calls Exchange::read_body(), so a request refused from its head
  // costs no body bytes.
  void route_head_first(std::string path, Handler h);
  // For every other path; the default answers 404 "404 page not found".
  void fallback(Handler h);

  // Accepted connections are handed round-robin to these executors, each of an io_context that
  // exactly one thread runs (rpc::IoPool), so that a connection's reads, writes and timers stay on
  // one thread with no strand between them. Set before start(); empty (the default) keeps every
  // connection on a strand of the server's executor.
  void SpreadConnections(std::vector<boost::asio::any_io_executor> exs);

  // Binds "ip:port", ":port" (every interface) or "host:port"; port 0 lets the system choose.
  // Loads the TLS files when the options name them. Errors: bad address, bind or TLS failure.
  Error listen(std::string_view address);
  uint16_t port() const;
  // Accepts in the background until shutdown().
  void start();
  // Stops accepting, closes idle connections and waits until running requests finished (taken-over
  // connections are not waited for). With a limit, connections still open after it are closed and
  // their handlers see their I/O fail. Blocks: never call it from one of the executor's threads.
  void shutdown(std::optional<Duration> limit = std::nullopt);

  struct State;  // shared with the connection tasks; defined in server.cpp

 private:
  std::shared_ptr<State> st_;
};

}  // namespace quorbex::http
