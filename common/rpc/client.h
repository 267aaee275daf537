#pragma once
// One end of an RPC connection: a dialled client (reconnects every second, without limit, after
// the connection breaks) or an accepted connection of a Server (closed for good on its first
// failure). Both ends are equal: either sends requests and notifications, and the handlers of the
// receiving end answer them.
//
//   Resp resp;
//   Error e = co_await client->Call("/GetAndLock", requ, resp, std::chrono::seconds(5));
//   Error e = co_await client->Go("/GetAndLock", requ, resp);        // waits without time-out
//   Error e = co_await client->Notify("/push", push, std::chrono::seconds(0));  // try once
//
// Writes go through a send queue of 4096 frames drained in order by one writer on the connection's
// I/O thread, which coalesces whatever is queued into one socket write. A thread that does not run
// the connection (a script thread) writes its frame itself when the writer is idle.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "common/rpc/body.h"
#include "common/rpc/frame.h"
#include "common/rpc/handlers.h"
#include "common/rpc/mutex.h"
#include "common/rpc/oneshot.h"

namespace quorbex::rpc {

using tcp = boost::asio::ip::tcp;
using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kSendQueueSize = 4096;
inline constexpr size_t kReceiveBufferSize = 8192;

// Fixed result texts that callers compare against.
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kClientStopped = "client stopped";
inline constexpr std::string_view kClientReconnecting = "client reconnecting";
inline constexpr std::string_view kQueueFull = "timeout: rpc Client's send queue is full";
inline constexpr std::string_view kMethodNotFound = "method not found";

// Ends the waiting calls made with it (their result is "timeout"). A waiting call made without
// one lasts until its reply arrives or its connection stops or breaks.
class CancelContext {
 public:
  void Cancel();
  bool cancelled() const;
  // Registers a waiting call; false when cancelled already.
  bool Add(const std::shared_ptr<detail::OneShot>& shot);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::weak_ptr<detail::OneShot>> shots_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Connects a fresh socket; used for the first connection and again for every reconnect.
  using Dialer = std::function<Task<Result<tcp::socket>>(Executor)>;
  enum class State { kRunning, kReconnecting, kStopped };

  // Dials once; on success starts the connection and the connect hook (on a coroutine of its
  // own). The client takes a copy of the default handler table. `one_thread` as for Accept: pass
  // true for an executor of rpc::IoPool (one thread runs it), which spares the strand.
  static Task<Result<ClientPtr>> Dial(Executor ex, Dialer dialer, bool one_thread = false);
  // The accepting side (used by Server): a client for `socket` that starts reading and writing
  // when Begin is called; `on_closed` runs once when the connection has ended. `one_thread`: only
  // one thread runs `ex`, so the connection needs no strand of its own (and a reply queued by any
  // handler of that thread is written at once, not after the handler that queued it).
  static ClientPtr Accept(Executor ex, tcp::socket socket, std::shared_ptr<Handlers> handlers,
                          std::function<Task<void>(ClientPtr)> on_closed, bool one_thread = false);
  void Begin();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The request or notification is encoded when the function is called, so the arguments need not
  // outlive the returned task; `resp` must.
  //
  // Timed call: time-out > 0 covers queueing and waiting for the reply.
  template <class Resp, class Req>
  Task<Error> Call(std::string_view method, const Req& req, Resp& resp, Duration timeout) {
    Outgoing out;
    if (timeout.count() == 0) {
      out.err = CheckSend(method);
      if (!out.err) out.err = Error("invalid timeout, should not be 0");
    } else if (timeout.count() < 0) {
      out.err = CheckSend(method);
      if (!out.err) out.err = Error("invalid timeout, should not be < 0");
    } else {
      out = Encode(Command::kRequest, 0, method, req);
    }
    return AwaitReply(shared_from_this(), std::move(out), Clock::now() + timeout, nullptr, resp);
  }

  // Waiting call: no time-out; ends with the reply, with `cancel` ("timeout"), or when the
  // connection stops or breaks.
  template <class Resp, class Req>
  Task<Error> Go(std::string_view method, const Req& req, Resp& resp, CancelContext* cancel = nullptr) {
    return AwaitReply(shared_from_this(), Encode(Command::kRequest, 0, method, req), std::nullopt, cancel, resp);
  }

  // A call started from any thread without a coroutine: `done(error, reply)` runs once, on the
  // thread that ends the call (the reader that got the reply, the timer, or a stop). Empty
  // `timeout`: a waiting call. The blocking helpers of blocking.h are built on it. `reply` is a
  // `const MessageView&` when `done` takes one (the reply where the reader read it, valid during
  // the call only: no copy), else a `Message&`.
  template <class Req, class Done>
  void StartCall(std::string_view method, const Req& req, std::optional<Duration> timeout, Done done) {
    Outgoing out;
    if (timeout && timeout->count() == 0) {
      out.err = CheckSend(method);
      if (!out.err) out.err = Error("invalid timeout, should not be 0");
    } else if (timeout && timeout->count() < 0) {
      out.err = CheckSend(method);
      if (!out.err) out.err = Error("invalid timeout, should not be < 0");
    } else {
      out = Encode(Command::kRequest, 0, method, req);
    }
    if (out.err) {
      Message none;
      if constexpr (std::is_invocable_v<Done&, const Error&, const MessageView&>) {
        done(out.err, none.view());
      } else {
        done(out.err, none);
      }
      return;
    }
    // `done` lives in the one-shot's own callback: one allocation for both.
    auto shot = std::make_shared<detail::OneShot>();
    shot->OnFire(std::move(done));
    StartRoundTrip(out.seq, std::move(out.frame),
                   timeout ? std::optional<Clock::time_point>(Clock::now() + *timeout) : std::nullopt,
                   std::move(shot));
  }

  // One-way notification. Time-out 0: queued only if the send queue has room now; above 0: waits
  // that long for room.
  template <class T>
  Task<Error> Notify(std::string_view method, const T& v, Duration timeout) {
    Outgoing out;
    if (timeout.count() < 0) {
      out.err = CheckSend(method);
      if (!out.err) out.err = Error("invalid timeout, should not be < 0");
    } else {
      out = Encode(Command::kNotify, kFlagAsync, method, v);
    }
    return AwaitQueued(shared_from_this(), std::move(out), timeout);
  }

  // Marks the client stopped and closes the connection: pending calls end with "client stopped",
  // new ones fail with it, and a dialled client does not reconnect.
  void Stop();
  State state() const;
  bool stopped() const { return state() == State::kStopped; }
  // A dialled client that is no longer wanted but whose calls in flight may still finish: it
  // stays connected until Stop, but once its connection ends it stops instead of reconnecting
  // (a reconnect already under way gives up at its next attempt), so no connect hook runs again.
  void Retire();
  bool retired() const { return retired_.load(std::memory_order_acquire); }

  // This client's handler table (for an accepted connection: the server's).
  Handlers& handlers() { return *handlers_; }
  Executor executor() const { return ex_; }
  // The peer's address as "ip:port" (the last connected one for a dialled client).
  std::string peer() const;
  // Sets TCP no-delay on the current socket.
  void SetNoDelay(bool on);

  // Offers a whole frame without waiting (broadcasts); false when the queue is full or the
  // connection is not running.
  bool Offer(std::shared_ptr<const std::string> frame);
  // Queues a reply frame, waiting for room as long as needed.
  Task<Error> EnqueueReply(std::string frame);
  // Queues `frame` if there is room now (true, `result` empty) or fails at once on a connection
  // that ended (true, `result` the reason); false leaves `frame` as it was on a full queue.
  bool QueueNow(std::string& frame, Error& result);

 private:
  struct OutFrame {
    std::string own;
    std::shared_ptr<const std::string> shared;
    std::string_view view() const { return shared ? std::string_view(*shared) : std::string_view(own); }
  };
  using ShotPtr = std::shared_ptr<detail::OneShot>;

  Client(Executor ex, std::shared_ptr<Handlers> handlers, Dialer dialer, bool one_thread = false);

  struct Outgoing {
    Error err;
    uint64_t seq = 0;
    std::string frame;
  };

  template <class T>
  Outgoing Encode(Command cmd, uint8_t flags, std::string_view method, const T& v) {
    Outgoing out;
    if ((out.err = CheckSend(method))) return out;
    out.seq = NextSeq();
    out.frame.reserve(kHeaderSize + method.size() + BodySizeHint(v));
    size_t start = BeginFrame(out.frame, cmd, flags, out.seq, method);
    AppendBody(out.frame, v);
    out.err = Finish(out.frame, start);
    return out;
  }

  template <class Resp>
  static Task<Error> AwaitReply(ClientPtr self, Outgoing out, std::optional<Clock::time_point> deadline,
                                CancelContext* cancel, Resp& resp) {
    if (out.err) co_return out.err;
    // The round trip is awaited in this frame (no coroutine of its own); the deadline is the
    // connection's sweep's.
    auto shot = std::make_shared<detail::OneShot>();
    Error e;
    switch (self->BeginRoundTrip(out.seq, out.frame, deadline, cancel, shot, e)) {
      case Begun::kFailed:
        co_return e;
      case Begun::kFull:
        if ((e = co_await self->Enqueue(std::move(out.frame), deadline))) {
          self->Unregister(out.seq);
          co_return e;
        }
        break;
      case Begun::kQueued:
        break;
    }
    co_await shot->Await();
    if ((e = shot->error())) {
      self->Unregister(out.seq);  // a reply or the sweep took the entry out already; a cancel did not
      co_return e;
    }
    const Message& reply = shot->payload();
    if (reply.is_error()) co_return Error(std::string(reply.body()));
    co_return BindBody(reply.body(), resp);
  }

  static Task<Error> AwaitQueued(ClientPtr self, Outgoing out, Duration timeout);

  uint64_t NextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }
  Error CheckSend(std::string_view method) const;
  static Error Finish(std::string& frame, size_t start);
  Error StateError() const;
  // Registers the call and queues its request (`frame` moved from when queued). kFull: the queue
  // was full, `frame` is left as it was for the waiting path; kFailed: `err` says why (the call
  // is unregistered).
  enum class Begun { kQueued, kFull, kFailed };
  Begun BeginRoundTrip(uint64_t seq, std::string& frame, std::optional<Clock::time_point> deadline,
                       CancelContext* cancel, const ShotPtr& shot, Error& err);
  void StartRoundTrip(uint64_t seq, std::string frame, std::optional<Clock::time_point> deadline, ShotPtr shot);
  // Adds a call waiting for its reply; a deadline makes the connection's sweep end it with
  // "timeout" when no reply came by then.
  void Register(uint64_t seq, ShotPtr shot, std::optional<Clock::time_point> deadline);
  void Unregister(uint64_t seq);
  // On strand_: (re)arms the sweep timer for sweep_at_; Sweep ends the calls past their deadline.
  void ArmSweep();
  void Sweep();
  enum class Push { kQueued, kFull, kClosed };
  // Queues `f` (moved from only when queued) if there is room; `force` ignores the limit (pongs).
  Push TryPush(OutFrame& f, bool force, Error* closed);
  // Try once: a full queue gives the queue-full text.
  Error TryEnqueue(std::string frame, bool force, bool full_is_error);
  Task<Error> Enqueue(std::string frame, std::optional<Clock::time_point> deadline);
  void FailPending(std::string_view text);
  // Moves to `next` (reconnecting or stopped), drops the queue and wakes every waiter.
  void Lose(State next);
  // On the strand: closes the socket (under close_mu_, see SendNow).
  void CloseSocket(tcp::socket& sock);

  void Start(tcp::socket socket);
  static Task<void> ReadLoop(ClientPtr self);
  Task<Error> ReadConnection(std::shared_ptr<tcp::socket> sock);
  // Returns once the send queue has room (or the connection ended).
  Task<void> WaitForRoom();
  // The same test without waiting.
  bool RoomForReply();
  // The immediate handler for `method` when the table in force runs it straight from the reader.
  const ImmediateHandler* FindImmediate(std::string_view method);
  // Runs the frame's immediate handler where the frame lies; false when it has none.
  bool ServeImmediate(const Header& h, std::string_view data);
  // The writer of one connection (one generation): its socket and reused buffers.
  struct WriterState {
    std::shared_ptr<tcp::socket> sock;
    uint64_t gen = 0;
    std::vector<OutFrame> batch;
    std::string buf;
    struct Piece {
      size_t offset, size;
      const char* large;  // a large frame written where it is; null: buf[offset, offset + size)
    };
    std::vector<Piece> pieces;
    std::vector<boost::asio::const_buffer> iov;
  };
  void WriteSome(const std::shared_ptr<WriterState>& w);
  bool TakeBatch(WriterState& w);
  void WriteQueued(const std::shared_ptr<WriterState>& w);
  // Writes with the writer's turn from a thread that does not run this connection (see TryPush).
  void WriteNow(const std::shared_ptr<WriterState>& w, std::string_view data);
  // Writes what the socket takes of `data` without waiting (`sent` counts it): 0, ENOTCONN when
  // the socket was closed, or the failure's errno (EAGAIN: full).
  int SendNow(WriterState& w, std::string_view data, size_t& sent);
  // Handles one received frame; false closes the connection.
  bool Dispatch(Message&& msg);
  static bool ValidMethodLength(const Header& h);
  // Ends the calls of the replies gathered in replies_.
  void HandOutReplies();
  Task<bool> Reconnect();
  void RunConnectHook();

  Executor ex_;
  boost::asio::any_io_executor strand_;  // a strand of ex_, or ex_ itself when one thread runs it
  std::shared_ptr<Handlers> handlers_;
  Dialer dialer_;  // empty on an accepted connection
  std::function<Task<void>(ClientPtr)> on_closed_;
  std::atomic<uint64_t> seq_{1};

  // Guards the state, the send queue and its waiters.
  mutable detail::SpinThenSleepMutex mu_;
  std::atomic<State> state_{State::kRunning};  // written under mu_
  std::atomic<bool> retired_{false};
  uint64_t gen_ = 0;  // bumped whenever a connection ends; its writer then stops
  std::deque<OutFrame> queue_;
  bool writing_ = false;  // a write of the current connection is posted or in flight
  std::shared_ptr<WriterState> writer_;  // the current connection's writer
  std::vector<ShotPtr> room_waiters_;
  std::string peer_;

  // Calls waiting for their reply. One timer per connection covers every timed call: it is armed
  // for the earliest deadline known (sweep_at_) and, when it fires, ends what is past its deadline
  // and re-arms for the earliest left, so a call costs no timer of its own.
  struct PendingCall {
    ShotPtr shot;
    Clock::time_point deadline;  // max: a waiting call
  };
  detail::SpinThenSleepMutex pending_mu_;
  using PendingMap = std::unordered_map<uint64_t, PendingCall>;
  PendingMap pending_;
  // Nodes of calls that ended, for the next calls: a call then costs no allocation of its entry.
  std::vector<PendingMap::node_type> spare_nodes_;
  // Under pending_mu_: takes the entry of `it` out, keeping its node for a later call.
  ShotPtr TakePending(PendingMap::iterator it);
  Clock::time_point sweep_at_ = Clock::time_point::max();  // under pending_mu_
  struct SweepTimer;
  std::unique_ptr<SweepTimer> sweep_;  // used on strand_ only

  // The reader's copy of the handler table, taken again only when the table's version moved.
  std::shared_ptr<const HandlerTable> table_;
  uint64_t table_version_ = ~uint64_t{0};

  // Held by a write from another thread (SendNow) and by every close of the socket.
  std::mutex close_mu_;
  // The reader's replies of one read, and their calls (see HandOutReplies).
  std::vector<MessageView> replies_;
  std::vector<ShotPtr> reply_shots_;

  std::shared_ptr<tcp::socket> sock_;  // used on strand_ only
  std::optional<tcp::socket> accepted_;  // an accepted socket until Begin
};

}  // namespace quorbex::rpc
