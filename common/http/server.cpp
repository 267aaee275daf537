#include "common/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/base/log.h"

namespace quorbex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace detail {

struct Conn {
  Stream* stream = nullptr;  // guarded by the server's mutex; null once gone or taken over
  asio::any_io_executor ex;
  bool busy = false;
};

}  // namespace detail
using detail::Conn;

struct Route {
  Handler h;
  bool head_first = false;
};

struct Server::State {
  asio::any_io_executor ex;
  ServerOptions opts;
  std::map<std::string, Route, std::less<>> exact;
  std::vector<std::pair<std::string, Route>> prefixes;
  Route fallback;
  std::shared_ptr<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::vector<asio::any_io_executor> spread;
  size_t next_spread = 0;  // on the acceptor's strand only

  // The executor of the next accepted connection.
  asio::any_io_executor next_conn_executor() {
    if (spread.empty()) return asio::make_strand(ex);
    return spread[next_spread++ % spread.size()];
  }

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  bool accepting = false;
  bool shut = false;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> body_bytes{0};  // held under opts.bodies_limit

  const Route& pick(std::string_view path) const {
    if (auto it = exact.find(path); it != exact.end()) return it->second;
    for (const auto& [p, r] : prefixes)
      if (path.substr(0, p.size()) == p) return r;
    return fallback;
  }

  // Takes `n` bytes of bodies_limit; false when they do not fit.
  bool reserve_body(uint64_t n) {
    if (opts.bodies_limit == 0 || n == 0) return true;
    uint64_t cur = body_bytes.load();
    do {
      if (n > opts.bodies_limit || cur > opts.bodies_limit - n) return false;
    } while (!body_bytes.compare_exchange_weak(cur, cur + n));
    return true;
  }

};

namespace {

// Closes the connection's socket on its own strand, unless it is busy (and `all` is false). The
// posted work keeps the state alive: it may run after shutdown() returned.
void close_later(const std::shared_ptr<Server::State>& st, const std::shared_ptr<Conn>& c, bool all) {
  asio::post(c->ex, [st, c, all] {
    std::lock_guard<std::mutex> g(st->mu);
    if (c->stream && (all || !c->busy)) c->stream->close();
  });
}

}  // namespace

namespace {

asio::awaitable<void> write_plain_error(Stream& s, unsigned status, std::string body, Duration limit) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  s.tcp().expires_after(limit);
  co_await bhttp::async_write(s, res, as_tuple(use_awaitable));
}

void set_busy(Server::State& st, const std::shared_ptr<Conn>& c, bool busy) {
  std::lock_guard<std::mutex> g(st.mu);
  c->busy = busy;
}

}  // namespace

namespace {

// Reads and drops what a peer still sends after an answer that left its body unread, for at most
// `bytes` and `limit`, so that closing does not reset the connection before the peer read the
// answer.
asio::awaitable<void> discard_unread(Stream& s, uint64_t bytes, Duration limit) {
  char scratch[4096];
  s.tcp().expires_after(limit);
  while (bytes > 0) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch, sizeof scratch), as_tuple(use_awaitable));
    if (ec) break;
    bytes -= std::min<uint64_t>(bytes, n);
  }
  s.tcp().expires_never();
}

}  // namespace

// ---- Exchange ----

Exchange::Exchange(Stream* stream, beast::flat_buffer* buffer, std::unique_ptr<Parser> parser, tcp::endpoint remote,
                   const ServerOptions& opts, const std::shared_ptr<void>& shared)
    : stream_(stream), buffer_(buffer), parser_(std::move(parser)), req_(parser_->get()), remote_(std::move(remote)),
      opts_(opts), shared_(shared) {}

Exchange::~Exchange() {
  if (reserved_) static_cast<Server::State*>(shared_.get())->body_bytes.fetch_sub(reserved_);
}

asio::awaitable<Error> Exchange::read_body() {
  if (!body_unread()) co_return Error{};
  if (state_ != State::fresh) co_return Error("http: response already sent");
  auto* st = static_cast<Server::State*>(shared_.get());
  auto length = parser_->content_length();
  if (length && *length > opts_.body_limit) co_return co_await refuse(413, "413 Request Entity Too Large");
  uint64_t want = length ? *length : opts_.body_limit;
  if (!st->reserve_body(want)) co_return co_await refuse(503, "503 Service Unavailable");
  if (opts_.bodies_limit) reserved_ = want;
  if (beast::iequals(req_[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(cont.data(), cont.size()), as_tuple(use_awaitable));
    if (ec) {
      state_ = State::done;
      keep_alive_ = false;
      co_return Error(ec.message());
    }
  }
  auto [ec, n] = co_await bhttp::async_read(*stream_, *buffer_, *parser_, as_tuple(use_awaitable));
  if (ec) {
    if (ec == bhttp::error::body_limit) co_return co_await refuse(413, "413 Request Entity Too Large");
    if (ec != beast::error::timeout && ec != asio::error::operation_aborted)
      co_return co_await refuse(400, "400 Bad Request");
    state_ = State::done;
    keep_alive_ = false;
    co_return Error(ec.message());
  }
  stream_->tcp().expires_never();
  co_return Error{};
}

std::string_view Exchange::path() const {
  std::string_view t = req_.target();
  return t.substr(0, t.find('?'));
}

std::optional<std::string> Exchange::query(std::string_view key) const {
  auto u = boost::urls::parse_origin_form(req_.target());
  if (!u) return std::nullopt;
  for (auto p : u->params())
    if (p.key == key) return std::string(p.value);
  return std::nullopt;
}

asio::awaitable<Error> Exchange::refuse(unsigned status, std::string body) {
  state_ = State::done;
  keep_alive_ = false;
  co_await write_plain_error(*stream_, status, body, opts_.write_timeout);
  co_return Error("http: " + body);
}

bool Exchange::stopping() const {
  return static_cast<const Server::State*>(shared_.get())->stopping.load();
}

bool Exchange::keep_alive_after() const { return req_.keep_alive() && !stopping() && !body_unread(); }

asio::awaitable<Error> Exchange::respond(Response res) {
  if (state_ != State::fresh) co_return Error("http: response already sent");
  state_ = State::done;
  keep_alive_ = keep_alive_after();
  if (opts_.on_respond) opts_.on_respond(req_, res);
  res.version(req_.version());
  res.keep_alive(keep_alive_);
  res.prepare_payload();
  if (req_.method() == bhttp::verb::head) res.body().clear();  // Content-Length stays
  stream_->tcp().expires_after(opts_.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(*stream_, res, as_tuple(use_awaitable));
  stream_->tcp().expires_never();
  if (ec) {
    keep_alive_ = false;
    co_return Error(ec.message());
  }
  co_return Error{};
}

asio::awaitable<Error> Exchange::respond(unsigned status, std::string body, std::string_view content_type) {
  Response res;
  res.result(status);
  if (!content_type.empty()) res.set(bhttp::field::content_type, content_type);
  res.body() = std::move(body);
  co_return co_await respond(std::move(res));
}

asio::awaitable<Error> Exchange::write_header(bhttp::response_header<> header, Duration no_progress) {
  if (state_ != State::fresh) co_return Error("http: response already sent");
  state_ = State::streaming;
  keep_alive_ = keep_alive_after();
  bhttp::response<bhttp::empty_body> res(std::move(header));
  res.version(req_.version());
  res.keep_alive(keep_alive_);
  chunked_ = res.chunked();
  if (!chunked_ && !res.has_content_length()) keep_alive_ = false;  // the end of the body is the close
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  stream_->tcp().expires_after(no_progress);
  auto [ec, n] = co_await bhttp::async_write_header(*stream_, sr, as_tuple(use_awaitable));
  stream_->tcp().expires_never();
  if (ec) {
    keep_alive_ = false;
    co_return Error(ec.message());
  }
  co_return Error{};
}

asio::awaitable<Error> Exchange::write_body(std::string_view piece, Duration no_progress) {
  if (state_ != State::streaming) co_return Error("http: no header sent");
  if (req_.method() == bhttp::verb::head || piece.empty()) co_return Error{};
  stream_->tcp().expires_after(no_progress);
  beast::error_code ec;
  if (chunked_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(
        *stream_, bhttp::make_chunk(asio::buffer(piece.data(), piece.size())), as_tuple(use_awaitable));
  } else {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(*stream_, asio::buffer(piece.data(), piece.size()), as_tuple(use_awaitable));
  }
  stream_->tcp().expires_never();
  if (ec) {
    keep_alive_ = false;
    stream_->close();
    co_return Error(ec.message());
  }
  co_return Error{};
}

asio::awaitable<Error> Exchange::finish_body(Duration no_progress) {
  if (state_ != State::streaming) co_return Error("http: no header sent");
  state_ = State::done;
  if (!chunked_ || req_.method() == bhttp::verb::head) co_return Error{};
  stream_->tcp().expires_after(no_progress);
  auto [ec, n] = co_await asio::async_write(*stream_, bhttp::make_chunk_last(), as_tuple(use_awaitable));
  stream_->tcp().expires_never();
  if (ec) {
    keep_alive_ = false;
    co_return Error(ec.message());
  }
  co_return Error{};
}

TakenConnection Exchange::take_over() {
  TakenConnection t;
  if (state_ != State::fresh || !taken_) return t;
  state_ = State::taken;
  t.stream = std::move(taken_);
  t.leftover = std::move(*buffer_);
  t.stream->tcp().expires_never();
  if (on_take_) on_take_();
  return t;
}

Stream* Exchange::use_in_place() {
  if (state_ != State::fresh) return nullptr;
  state_ = State::in_place;
  return stream_;
}

// ---- Server ----

Server::Server(asio::any_io_executor ex, ServerOptions opts) : st_(std::make_shared<State>()) {
  st_->ex = std::move(ex);
  st_->opts = std::move(opts);
  st_->fallback.h = [](Exchange& x) -> asio::awaitable<void> {
    co_await x.respond(404, "404 page not found\n");
  };
}

Server::~Server() {
  // Without a shutdown(): stop accepting and close idle connections, without waiting.
  auto st = st_;
  std::lock_guard<std::mutex> g(st->mu);
  if (st->shut) return;
  st->shut = true;
  st->stopping.store(true);
  if (st->acceptor)
    asio::post(st->acceptor->get_executor(), [st] {
      beast::error_code ec;
      st->acceptor->close(ec);
    });
  for (const auto& c : st->conns) close_later(st, c, false);
}

void Server::route(std::string path, Handler h) { st_->exact[std::move(path)] = Route{std::move(h)}; }

void Server::route_head_first(std::string path, Handler h) {
  st_->exact[std::move(path)] = Route{std::move(h), true};
}

void Server::route_prefix(std::string prefix, Handler h) {
  st_->prefixes.emplace_back(std::move(prefix), Route{std::move(h)});
  std::stable_sort(st_->prefixes.begin(), st_->prefixes.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Server::fallback(Handler h) { st_->fallback = Route{std::move(h)}; }

void Server::SpreadConnections(std::vector<asio::any_io_executor> exs) { st_->spread = std::move(exs); }

Error Server::listen(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("http: address without port: " + std::string(address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";

  if (!st_->opts.cert_file.empty() || !st_->opts.key_file.empty()) {
    try {
      st_->tls = LoadServerTls(st_->opts.cert_file, st_->opts.key_file);
    } catch (const std::exception& e) {
      return Error(std::string("tls: ") + e.what());
    }
  }

  beast::error_code ec;
  tcp::endpoint ep;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned long p = 0;
    try {
      size_t used = 0;
      p = std::stoul(port, &used);
      if (used != port.size() || p > 65535) throw std::out_of_range("port");
    } catch (...) {
      return Error("http: bad port: " + port);
    }
    ep = tcp::endpoint(addr, static_cast<uint16_t>(p));
  } else {
    asio::io_context tmp;
    tcp::resolver r(tmp);
    auto res = r.resolve(host, port, ec);
    if (ec || res.empty()) return Error("http: resolve " + host + ": " + ec.message());
    ep = res.begin()->endpoint();
  }
  tcp::acceptor acc(asio::make_strand(st_->ex));
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + std::string(address) + ": " + ec.message());
  st_->acceptor.emplace(std::move(acc));
  return Error{};
}

uint16_t Server::port() const {
  if (!st_->acceptor) return 0;
  beast::error_code ec;
  return st_->acceptor->local_endpoint(ec).port();
}

struct Session {
  static asio::awaitable<void> run(std::shared_ptr<Server::State> st, std::shared_ptr<Conn> c, tcp::socket sock);
};

asio::awaitable<void> Session::run(std::shared_ptr<Server::State> st, std::shared_ptr<Conn> c, tcp::socket sock) {
  const ServerOptions& o = st->opts;
  beast::error_code ec;
  tcp::endpoint remote = sock.remote_endpoint(ec);
  beast::tcp_stream tcp_s(std::move(sock));
  auto owned = st->tls ? std::make_unique<Stream>(std::move(tcp_s), *st->tls) : std::make_unique<Stream>(std::move(tcp_s));
  Stream* s = owned.get();
  {
    std::lock_guard<std::mutex> g(st->mu);
    c->stream = s;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> g(st->mu);
    c->stream = nullptr;
    st->conns.erase(c);
    st->cv.notify_all();
  };

  beast::flat_buffer buf;
  bool ok = !st->stopping.load();
  if (ok) {
    ec = co_await s->handshake(o.read_timeout);
    ok = !ec;
  }
  bool unread = false;  // the last answer left a body unread
  while (ok) {
    auto p = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
    p->header_limit(o.header_limit);
    p->body_limit(o.body_limit);
    s->tcp().expires_after(o.read_timeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_read_header(*s, buf, *p, as_tuple(use_awaitable));
    if (ec) {
      if (ec == bhttp::error::header_limit)
        co_await write_plain_error(*s, 431, "431 Request Header Fields Too Large", o.write_timeout);
      else if (ec == bhttp::error::body_limit)  // a declared length over the limit
        co_await write_plain_error(*s, 413, "413 Request Entity Too Large", o.write_timeout);
      else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
               ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::bad_descriptor)
        co_await write_plain_error(*s, 400, "400 Bad Request", o.write_timeout);
      break;
    }
    set_busy(*st, c, true);
    std::string_view target = p->get().target();
    const Route& route = st->pick(target.substr(0, target.find('?')));

    // The read_timeout that began with the head still runs until the body is read.
    Exchange ex(s, &buf, std::move(p), remote, o, st);
    if (!route.head_first && co_await ex.read_body()) {  // answered, or the connection failed
      unread = ex.body_unread();
      break;
    }
    ex.taken_ = std::move(owned);
    ex.on_take_ = forget;
    try {
      co_await route.h(ex);
    } catch (const std::exception& e) {
      log::error().str("path", ex.path()).err(e.what()).msg("http handler failed");
    }
    if (ex.state_ == Exchange::State::taken) {
      // The stream now belongs to the handler; stop tracking it.
      forget();
      co_return;
    }
    owned = std::move(ex.taken_);
    if (ex.state_ == Exchange::State::fresh) co_await ex.respond(500, "500 Internal Server Error");
    unread = ex.body_unread();
    if (ex.state_ != Exchange::State::done || !ex.keep_alive_) break;
    set_busy(*st, c, false);
    if (st->stopping.load()) break;
  }
  if (owned && unread) co_await discard_unread(*owned, o.body_limit, std::chrono::seconds(1));
  if (owned) co_await owned->graceful_close(std::chrono::seconds(1));
  forget();
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor->async_accept(st->next_conn_executor(), as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor->is_open() || st->stopping.load()) break;
      // Out of descriptors and the like: do not spin.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(as_tuple(use_awaitable));
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->ex = sock.get_executor();
    {
      std::lock_guard<std::mutex> g(st->mu);
      if (st->stopping.load()) break;
      st->conns.insert(c);
    }
    asio::co_spawn(c->ex, Session::run(st, c, std::move(sock)), asio::detached);
  }
  std::lock_guard<std::mutex> g(st->mu);
  st->accepting = false;
  st->cv.notify_all();
}

}  // namespace

void Server::start() {
  if (!st_->acceptor) return;
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->accepting = true;
  }
  asio::co_spawn(st_->acceptor->get_executor(), accept_loop(st_), asio::detached);
}

void Server::shutdown(std::optional<Duration> limit) {
  auto st = st_;
  std::unique_lock<std::mutex> lk(st->mu);
  if (st->shut) return;
  st->shut = true;
  st->stopping.store(true);
  if (st->acceptor) {
    asio::post(st->acceptor->get_executor(), [st] {
      beast::error_code ec;
      st->acceptor->close(ec);
    });
  }
  for (const auto& c : st->conns) close_later(st, c, false);
  auto done = [&] { return st->conns.empty() && !st->accepting; };
  if (limit) {
    if (!st->cv.wait_for(lk, *limit, done))
      for (const auto& c : st->conns) close_later(st, c, true);
  }
  st->cv.wait(lk, done);
}

}  // namespace quorbex::http
