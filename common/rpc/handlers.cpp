/*
 * Takes a received frame through its handler and sends the reply. ServeFrame runs the middlewares
 * and then the handler or the unknown-method answer, while ServeNow calls an immediate handler
 * directly. Both turn an exception into a log entry and, if a request is still unanswered, an
 * error reply. Replies get their flags and length in FinishReply and go to the client's send
 * queue. Handlers publishes a fresh copy of its table on each change, so frames in progress keep
 * the one they began with.
 */
#include "common/rpc/handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/stacktrace.hpp>
#include <sstream>

#include "common/base/log.h"
#include "common/rpc/client.h"

namespace quorbex::rpc {

namespace {

constexpr size_t kMaxStackText = 65536;

std::string StackText() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  std::string s = os.str();
  if (s.size() > kMaxStackText) s.resize(kMaxStackText);
  return s;
}

}  // namespace

// ---- Context ----

Error Context::NotARequest() { return Error("rpc: a notification takes no reply"); }

// Not a coroutine itself: `text` is copied into the frame before the task is returned, so it need
// not outlive the call.
Task<Error> Context::ReplyError(std::string_view text) {
  if (!is_request()) return SendReply(std::string(), 0, false);
  std::string frame;
  size_t start = BeginFrame(frame, Command::kReply, header_.flags & kFlagAsync, seq(), method());
  frame.append(text);
  return SendReply(std::move(frame), start, true);
}

Error Context::ReplyErrorNow(std::string_view text) {
  if (!is_request()) return NotARequest();
  std::string frame;
  frame.reserve(kHeaderSize + method().size() + text.size());
  size_t start = BeginFrame(frame, Command::kReply, header_.flags & kFlagAsync, seq(), method());
  frame.append(text);
  return SendReplyNow(std::move(frame), start, true);
}

Error Context::FinishReply(std::string& frame, size_t start, bool is_error) {
  // Byte 6 of the header holds the flags; the bit is added so that the async flag set by
  // BeginFrame survives.
  if (is_error) frame[start + 6] = static_cast<char>(frame[start + 6] | kFlagError);
  if (FinishFrame(frame, start)) return Error();
  // Too long for the peer to read: tell the caller instead of leaving it waiting.
  Error e("invalid body length: " + std::to_string(frame.size() - start - kHeaderSize));
  // Drops the whole failed frame, header included. The new one repeats the sequence number and
  // method, so it still answers the same call.
  frame.resize(start);
  BeginFrame(frame, Command::kReply, (header_.flags & kFlagAsync) | kFlagError, seq(), method());
  frame.append(e.text());
  FinishFrame(frame, start);
  return e;
}

Task<Error> Context::SendReply(std::string frame, size_t start, bool is_error) {
  if (!is_request()) co_return NotARequest();
  Error too_long = FinishReply(frame, start, is_error);
  // Set before queueing, whatever the outcome: a handler that throws after this point gets no
  // second reply from ServeFrame.
  replied_ = true;
  // Most replies find room at once: queued without the coroutines of the waiting path.
  Error result;
  // The frame is moved only after QueueNow returned false, so this relies on a refused frame being
  // left whole.
  if (!client_->QueueNow(frame, result)) result = co_await client_->EnqueueReply(std::move(frame));
  if (too_long) co_return too_long;
  co_return result;
}

Error Context::SendReplyNow(std::string frame, size_t start, bool is_error) {
  if (!is_request()) return NotARequest();
  Error too_long = FinishReply(frame, start, is_error);
  replied_ = true;
  Error result;
  if (!client_->QueueNow(frame, result)) {
    // The lambda captures nothing: client and frame are parameters, which live in the coroutine's
    // own frame after the lambda object is gone. `result` is still empty here, so the caller sees
    // success although the reply only waits for room.
    boost::asio::co_spawn(
        client_->executor(),
        [](ClientPtr c, std::string f) -> Task<void> { co_await c->EnqueueReply(std::move(f)); }(client_, std::move(frame)),
        boost::asio::detached);
  }
  if (too_long) return too_long;
  return result;
}

// ---- chain ----

Task<void> Next::operator()() const {
  // Each middleware gets a Next one step further on. With two middlewares, index 0 and 1 run them
  // and index 2 reaches the handler; one that does not call its Next ends the chain there.
  if (index_ < table_->middlewares.size()) {
    co_await table_->middlewares[index_](*ctx_, Next(ctx_, table_, handler_, index_ + 1));
    co_return;
  }
  if (handler_) {
    co_await (*handler_)(*ctx_);
    co_return;
  }
  log::warn().str("method", ctx_->method()).boolean("request", ctx_->is_request()).msg("rpc: method not found");
  // The middlewares have run by now, so they see unknown methods too. A notification is only
  // logged.
  if (ctx_->is_request()) co_await ctx_->ReplyError(std::string(kMethodNotFound));
}

namespace {

void LogFailure(const Context& ctx, const std::string& failure) {
  log::error().str("method", ctx.method()).err(failure).str("stack", StackText()).msg("rpc: handler failed");
}

// The text a failed handler's caller is answered with, from the exception being handled.
std::string CurrentFailure() {
  // Rethrows the exception in flight to learn its type, so this may be called only inside a catch
  // block. The result is never empty, because the callers take an empty text to mean that nothing
  // failed.
  try {
    throw;
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? "unexpected failure" : text;
  } catch (...) {
    return "unexpected failure";
  }
}

}  // namespace

// The context lives in the same coroutine frame as its chain: one frame per served frame.
Task<void> ServeFrame(ClientPtr client, Message msg, std::shared_ptr<const HandlerTable> table, const Handler* handler) {
  Context ctx(std::move(client), std::move(msg));
  std::string failure;
  try {
    // A null handler takes the other branch even without middlewares, since Next gives the
    // unknown-method answer. Next holds plain pointers to the context and the table, which this
    // coroutine's frame keeps alive.
    if (handler && table->middlewares.empty()) {
      co_await (*handler)(ctx);
    } else {
      co_await Next(&ctx, table.get(), handler, 0)();
    }
  } catch (...) {
    // Only noted here, because co_await is not allowed in a catch block; the reply follows below.
    failure = CurrentFailure();
    LogFailure(ctx, failure);
  }
  // Answer the caller so that it (and whatever it holds, such as db locks) does not wait for ever.
  if (!failure.empty() && ctx.is_request() && !ctx.replied()) co_await ctx.ReplyError(failure);
}

void ServeNow(Context& ctx, const ImmediateHandler& handler) {
  std::string failure;
  try {
    handler(ctx);
  } catch (...) {
    failure = CurrentFailure();
    LogFailure(ctx, failure);
  }
  if (!failure.empty() && ctx.is_request() && !ctx.replied()) ctx.ReplyErrorNow(failure);
}

// ---- Handlers ----

Handlers::Handlers() : table_(std::make_shared<HandlerTable>()) {}
// Later changes to the source table do not reach this copy, and its version starts at 0 again.
Handlers::Handlers(const HandlerTable& copy) : table_(std::make_shared<HandlerTable>(copy)) {}

template <class F>
void Handlers::Change(F&& f) {
  // Held from the copy to the publishing, so that two concurrent changes cannot lose one another.
  // `f` runs under this lock and must not call back into the same Handlers.
  std::lock_guard lk(mu_);
  auto next = std::make_shared<HandlerTable>(*table_);
  f(*next);
  table_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

void Handlers::Handle(std::string_view path, Handler h) {
  if (path.empty() || path.size() > kMaxMethodLength) {
    log::fatal().str("method", path).unum("length", path.size()).msg("rpc: invalid method path");
    return;
  }
  bool dup = false;
  // emplace keeps the first handler when the path is taken. The duplicate is reported after Change
  // has released the lock.
  Change([&](HandlerTable& t) { dup = !t.routes.emplace(std::string(path), std::move(h)).second; });
  if (dup) log::fatal().str("method", path).msg("rpc: a second handler for one method path");
}

namespace {

// An immediate handler run by the middleware chain.
Task<void> RunImmediate(std::shared_ptr<const ImmediateHandler> h, Context& ctx) {
  (*h)(ctx);
  co_return;
}

}  // namespace

void Handlers::HandleNow(std::string_view path, ImmediateHandler h) {
  if (path.empty() || path.size() > kMaxMethodLength) {
    log::fatal().str("method", path).unum("length", path.size()).msg("rpc: invalid method path");
    return;
  }
  // The route's wrapper shares this object, but the immediate map stores a copy of it, so state
  // the handler captured by value exists twice.
  auto shared = std::make_shared<const ImmediateHandler>(std::move(h));
  bool dup = false;
  Change([&](HandlerTable& t) {
    dup = !t.routes.emplace(std::string(path), [shared](Context& c) { return RunImmediate(shared, c); }).second;
    if (!dup) t.immediate.emplace(std::string(path), *shared);
  });
  if (dup) log::fatal().str("method", path).msg("rpc: a second handler for one method path");
}

void Handlers::Use(Middleware m) {
  Change([&](HandlerTable& t) { t.middlewares.push_back(std::move(m)); });
}

// There is one hook, not a list: this replaces the one set before, including one copied from the
// default table.
void Handlers::OnConnect(Hook h) {
  Change([&](HandlerTable& t) { t.on_connect = std::move(h); });
}

void Handlers::OnDisconnect(Hook h) {
  Change([&](HandlerTable& t) { t.on_disconnect = std::move(h); });
}

void Handlers::RunOnConnectionStrand(bool on) {
  Change([&](HandlerTable& t) { t.on_connection_strand = on; });
}

void Handlers::SpreadRequests(std::function<std::optional<Executor>(std::string_view method)> pick) {
  Change([&](HandlerTable& t) { t.request_executor = std::move(pick); });
}

std::shared_ptr<const HandlerTable> Handlers::snapshot() const {
  // Covers only the copy of the pointer; a published table is not changed again and is read
  // without the lock.
  std::lock_guard lk(mu_);
  return table_;
}

Handlers& DefaultHandlers() {
  static Handlers* table = [] {
    // Never deleted, so the table stays usable while static objects are destroyed at exit.
    auto* h = new Handlers();
    h->OnConnect([](ClientPtr c) -> Task<void> {
      c->SetNoDelay(false);
      co_return;
    });
    return h;
  }();
  return *table;
}

}  // namespace quorbex::rpc
