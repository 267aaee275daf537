#pragma once
// Handler tables: routes (method path -> handler), the middleware chain, the connect and the
// disconnect hook. Every request and notification runs its chain on a coroutine of its own, so a
// handler may co_await (a lock, a call to another peer) without holding up the connection; an
// immediate handler (HandleNow), which answers before it returns, runs without one when the table
// has no middlewares.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "common/rpc/body.h"
#include "common/rpc/frame.h"

namespace quorbex::rpc {

class Client;
using ClientPtr = std::shared_ptr<Client>;
template <class T = void>
using Task = boost::asio::awaitable<T>;
// Each of an io_context that exactly one thread runs (see IoPool).
using Executor = boost::asio::io_context::executor_type;

// What a handler receives: the frame, the connection it came on, and the means to answer.
class Context {
 public:
  Context(ClientPtr client, Message msg)
      : client_(std::move(client)), header_(msg.header), owned_(std::move(msg.data)), data_(owned_) {}
  // A frame that stays where the reader has it for as long as the handler runs (an immediate
  // handler): nothing is copied.
  Context(ClientPtr client, const Header& header, std::string_view data)
      : client_(std::move(client)), header_(header), data_(data) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::string_view method() const { return data_.substr(0, header_.method_length); }
  std::string_view body() const { return data_.substr(header_.method_length); }
  uint64_t seq() const { return header_.seq; }
  bool is_request() const { return static_cast<Command>(header_.command) == Command::kRequest; }
  // The connection's client: call or notify the peer with it, or use it as the peer's identity.
  const ClientPtr& client() const { return client_; }
  bool replied() const { return replied_; }

  // Decodes the body into `out` by the body rules.
  template <class T>
  Error Bind(T& out) const {
    return BindBody(body(), out);
  }

  // Answers the request with `v` (an Error value makes an error reply). Waits for room in the send
  // queue; fails on a notification, which takes no reply.
  template <class T>
  Task<Error> Reply(const T& v) {
    // Encoded now, so `v` need not outlive the task.
    if (!is_request()) return SendReply(std::string(), 0, false);
    bool is_error = false;
    std::string frame;
    size_t start = EncodeReply(frame, v, is_error);
    return SendReply(std::move(frame), start, is_error);
  }

  // Answers the request with an error reply carrying `text`.
  Task<Error> ReplyError(std::string_view text);

  // As Reply and ReplyError without suspending, for immediate handlers (any handler may use
  // them): the reply is queued at once, or, on a send queue full to its limit, queued by a
  // coroutine of its own as soon as there is room. The result is the queueing's when it was
  // queued at once.
  template <class T>
  Error ReplyNow(const T& v) {
    if (!is_request()) return NotARequest();
    bool is_error = false;
    std::string frame;
    size_t start = EncodeReply(frame, v, is_error);
    return SendReplyNow(std::move(frame), start, is_error);
  }
  Error ReplyErrorNow(std::string_view text);

 private:
  static Error NotARequest();
  template <class T>
  size_t EncodeReply(std::string& frame, const T& v, bool& is_error) {
    frame.reserve(kHeaderSize + method().size() + BodySizeHint(v));
    size_t start = BeginFrame(frame, Command::kReply, header_.flags & kFlagAsync, seq(), method());
    AppendBody(frame, v, &is_error);
    return start;
  }
  // Sets the error bit and the length; a reply too long for the peer becomes an error reply
  // saying so (the returned error).
  Error FinishReply(std::string& frame, size_t start, bool is_error);
  Task<Error> SendReply(std::string frame, size_t start, bool is_error);
  Error SendReplyNow(std::string frame, size_t start, bool is_error);

  ClientPtr client_;
  Header header_;
  std::string owned_;
  std::string_view data_;  // method path followed by the body
  bool replied_ = false;
};

using Handler = std::function<Task<void>(Context&)>;
// A handler that never suspends: it answers (with Context::ReplyNow) or not before it returns. It
// runs on the connection's reader as the frame is read, with no coroutine of its own, so it must
// not block; a handler that waits for anything is a Handler.
using ImmediateHandler = std::function<void(Context&)>;
class Next;
// Runs before the handler of every route, in the order added, and before the unknown-method
// answer. Calls co_await next() to go on, or answers and returns to stop the chain.
using Middleware = std::function<Task<void>(Context&, Next)>;
// Connect and disconnect hooks receive the connection's client.
using Hook = std::function<Task<void>(ClientPtr)>;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct HandlerTable {
  std::unordered_map<std::string, Handler, StringHash, std::equal_to<>> routes;
  // The immediate handlers among the routes (which hold each of them as a Handler too, for the
  // middleware chain): with no middlewares they are run straight from the reader.
  std::unordered_map<std::string, ImmediateHandler, StringHash, std::equal_to<>> immediate;
  std::vector<Middleware> middlewares;
  Hook on_connect;
  Hook on_disconnect;
  // Where the coroutines of requests and notifications run: false, anywhere on the io_context's
  // threads (a connection's handlers run in parallel); true, on the connection's own strand (they
  // still interleave wherever they co_await, but use one thread at a time, which spares the
  // hand-offs between threads and makes calls on one busy connection much faster).
  bool on_connection_strand = false;
  // Where a request or notification that does not run on the connection's strand starts: unset,
  // on the connection's own thread; else on the executor this returns for the frame's method (an
  // empty result keeps it there). Called on the reader's thread for every such frame. A busy
  // reader can so hand handlers to other threads: it still reads every frame, and the handlers'
  // replies are written from the threads they run on. Frames handed elsewhere may start in
  // another order than they came.
  std::function<std::optional<Executor>(std::string_view method)> request_executor;
};

// The continuation of a middleware: the rest of the chain.
class Next {
 public:
  Task<void> operator()() const;

 private:
  friend Task<void> ServeFrame(ClientPtr client, Message msg, std::shared_ptr<const HandlerTable> table,
                               const Handler* handler);
  Next(Context* ctx, const HandlerTable* table, const Handler* handler, size_t index)
      : ctx_(ctx), table_(table), handler_(handler), index_(index) {}
  Context* ctx_;
  const HandlerTable* table_;
  const Handler* handler_;  // null: the unknown-method step
  size_t index_;
};

// Runs the middlewares of `table` and then `handler` (null: answer "method not found") for a frame
// received on `client`; a handler that throws is logged with its stack and its caller answered.
Task<void> ServeFrame(ClientPtr client, Message msg, std::shared_ptr<const HandlerTable> table,
                      const Handler* handler);

// Runs an immediate handler for a frame received on the context's client, without middlewares; a
// handler that throws is logged with its stack and its caller answered, as by ServeFrame.
void ServeNow(Context& ctx, const ImmediateHandler& handler);

// A handler table that may be changed while connections read it: each change makes a new
// snapshot, and a frame is dispatched against the snapshot in force when it arrived.
class Handlers {
 public:
  Handlers();
  explicit Handlers(const HandlerTable& copy);

  // A second handler for one path, an empty path or one over 127 bytes is a programming error:
  // the program stops.
  void Handle(std::string_view path, Handler h);
  void HandleNow(std::string_view path, ImmediateHandler h);
  void Use(Middleware m);
  void OnConnect(Hook h);
  void OnDisconnect(Hook h);
  void RunOnConnectionStrand(bool on);
  void SpreadRequests(std::function<std::optional<Executor>(std::string_view method)> pick);
  std::shared_ptr<const HandlerTable> snapshot() const;
  // Bumped by every change, after the new snapshot is in place: a reader that keeps a snapshot
  // takes a new one only when this moved.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  template <class F>
  void Change(F&& f);
  mutable std::mutex mu_;
  std::shared_ptr<const HandlerTable> table_;
  std::atomic<uint64_t> version_{0};
};

// The process-wide default table, copied by every server and dialled client when it is made. Its
// connect hook switches TCP no-delay off; a table whose connect hook is replaced keeps no-delay on.
Handlers& DefaultHandlers();

}  // namespace quorbex::rpc
