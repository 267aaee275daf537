#include "common/rpc/client.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/log.h"

namespace quorbex::rpc {

namespace asio = boost::asio;
using asio::use_awaitable;
using ShotPtr = std::shared_ptr<detail::OneShot>;

namespace {

constexpr size_t kCoalesceLimit = 64 * 1024;  // frames this big are written on their own
constexpr size_t kBatchFrames = 1024;
constexpr size_t kLargeFrameStep = 64 * 1024;  // first growth of a frame larger than the buffer
// Socket writes a calling thread makes for others while it holds the writer's turn (see WriteNow).
constexpr int kWriteNowRounds = 4;

// Waits for `shot`, firing it with "timeout" at `deadline`.
Task<Error> WaitShot(ShotPtr shot, std::optional<Clock::time_point> deadline) {
  if (!deadline) co_return co_await shot->Wait();
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  timer.async_wait([shot](const boost::system::error_code& ec) {
    if (!ec) shot->Fire(Error(std::string(kTimeout)));
  });
  Error e = co_await shot->Wait();
  timer.cancel();
  co_return e;
}

Task<void> RunHook(Hook hook, ClientPtr c) {
  try {
    co_await hook(std::move(c));
  } catch (const std::exception& e) {
    log::error().err(e.what()).msg("rpc: connect hook failed");
  }
}

std::string EndpointText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// ---- CancelContext ----

void CancelContext::Cancel() {
  std::vector<std::weak_ptr<detail::OneShot>> shots;
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    shots.swap(shots_);
  }
  for (auto& w : shots) {
    if (auto s = w.lock()) s->Fire(Error(std::string(kTimeout)));
  }
}

bool CancelContext::cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

bool CancelContext::Add(const ShotPtr& shot) {
  std::lock_guard lk(mu_);
  if (cancelled_) return false;
  if (shots_.size() >= 64) {
    std::erase_if(shots_, [](const auto& w) { return w.expired(); });
  }
  shots_.push_back(shot);
  return true;
}

// ---- creation ----

Client::Client(Executor ex, std::shared_ptr<Handlers> handlers, Dialer dialer, bool one_thread)
    : ex_(ex),
      strand_(one_thread ? asio::any_io_executor(ex) : asio::any_io_executor(asio::make_strand(ex))),
      handlers_(std::move(handlers)),
      dialer_(std::move(dialer)) {}

struct Client::SweepTimer {
  explicit SweepTimer(Executor ex) : timer(ex) {}
  asio::steady_timer timer;
  Clock::time_point at = Clock::time_point::max();  // what the timer is armed for
  bool armed = false;
};

Client::~Client() = default;

Task<Result<ClientPtr>> Client::Dial(Executor ex, Dialer dialer, bool one_thread) {
  Result<tcp::socket> r = co_await dialer(ex);
  if (!r) co_return r.error();
  auto handlers = std::make_shared<Handlers>(*DefaultHandlers().snapshot());
  ClientPtr c(new Client(ex, std::move(handlers), std::move(dialer), one_thread));
  c->Start(std::move(r.value()));
  asio::co_spawn(c->strand_, ReadLoop(c), asio::detached);
  c->RunConnectHook();
  co_return c;
}

ClientPtr Client::Accept(Executor ex, tcp::socket socket, std::shared_ptr<Handlers> handlers,
                         std::function<Task<void>(ClientPtr)> on_closed, bool one_thread) {
  ClientPtr c(new Client(ex, std::move(handlers), nullptr, one_thread));
  c->on_closed_ = std::move(on_closed);
  c->accepted_.emplace(std::move(socket));
  c->peer_ = EndpointText(*c->accepted_);
  return c;
}

void Client::Begin() {
  if (!accepted_) return;
  tcp::socket s = std::move(*accepted_);
  accepted_.reset();
  Start(std::move(s));
  asio::co_spawn(strand_, ReadLoop(shared_from_this()), asio::detached);
}

// Runs on the strand (or before anything else touches this client).
void Client::Start(tcp::socket socket) {
  boost::system::error_code ec;
  // Connections start with no-delay on; the default connect hook switches it off.
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = EndpointText(socket);
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    peer_ = std::move(peer);
    gen = gen_;
    if (state_ != State::kStopped) state_ = State::kRunning;
  }
  sock_ = sock;
  auto w = std::make_shared<WriterState>();
  w->sock = sock;
  w->gen = gen;
  bool kick = false;
  {
    std::lock_guard lk(mu_);
    if (gen_ == gen) {
      writer_ = w;
      kick = !queue_.empty() && !writing_;
      if (kick) writing_ = true;
    }
  }
  if (kick) asio::post(strand_, [self = shared_from_this(), w] { self->WriteSome(w); });
}

void Client::RunConnectHook() {
  auto table = handlers_->snapshot();
  if (table->on_connect) asio::co_spawn(ex_, RunHook(table->on_connect, shared_from_this()), asio::detached);
}

// ---- state ----

Client::State Client::state() const { return state_.load(std::memory_order_acquire); }

std::string Client::peer() const {
  std::lock_guard lk(mu_);
  return peer_;
}

Error Client::StateError() const {
  switch (state()) {
    case State::kStopped: return Error(std::string(kClientStopped));
    case State::kReconnecting: return Error(std::string(kClientReconnecting));
    default: return Error();
  }
}

Error Client::CheckSend(std::string_view method) const {
  if (Error e = StateError()) return e;
  if (method.empty() || method.size() > kMaxMethodLength) {
    return Error("invalid method length: " + std::to_string(method.size()) + ", should <= " +
                 std::to_string(kMaxMethodLength));
  }
  return Error();
}

Error Client::Finish(std::string& frame, size_t start) {
  if (FinishFrame(frame, start)) return Error();
  return Error("invalid body length: " + std::to_string(frame.size() - start - kHeaderSize));
}

void Client::SetNoDelay(bool on) {
  asio::post(strand_, [self = shared_from_this(), on] {
    boost::system::error_code ec;
    if (self->sock_) self->sock_->set_option(tcp::no_delay(on), ec);
  });
}

void Client::Lose(State next) {
  std::vector<ShotPtr> room;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::kStopped) next = State::kStopped;
    state_ = next;
    ++gen_;
    queue_.clear();
    writing_ = false;  // a write still in flight belongs to the old generation and stops there
    writer_.reset();
    room.swap(room_waiters_);
  }
  for (auto& r : room) r->Fire(Error("closed"));
}

void Client::FailPending(std::string_view text) {
  std::unordered_map<uint64_t, PendingCall> pending;
  {
    std::lock_guard lk(pending_mu_);
    pending.swap(pending_);
    sweep_at_ = Clock::time_point::max();  // an armed sweep finds nothing and stays idle
  }
  for (auto& [seq, call] : pending) call.shot->Fire(Error(std::string(text)));
}

void Client::Register(uint64_t seq, ShotPtr shot, std::optional<Clock::time_point> deadline) {
  bool arm = false;
  {
    std::lock_guard lk(pending_mu_);
    PendingCall call{std::move(shot), deadline.value_or(Clock::time_point::max())};
    if (spare_nodes_.empty()) {
      pending_.emplace(seq, std::move(call));
    } else {
      PendingMap::node_type node = std::move(spare_nodes_.back());
      spare_nodes_.pop_back();
      node.key() = seq;
      node.mapped() = std::move(call);
      pending_.insert(std::move(node));
    }
    if (deadline && *deadline < sweep_at_) {
      sweep_at_ = *deadline;
      arm = true;
    }
  }
  // Only when this call ends before every other timed one: with one time-out for all calls that is
  // the first call after an idle spell, not every call.
  if (arm) asio::post(strand_, [self = shared_from_this()] { self->ArmSweep(); });
}

void Client::ArmSweep() {
  Clock::time_point at;
  {
    std::lock_guard lk(pending_mu_);
    at = sweep_at_;
  }
  if (at == Clock::time_point::max()) return;  // nothing timed is waiting; a stale wake-up is harmless
  if (!sweep_) sweep_ = std::make_unique<SweepTimer>(ex_);
  if (sweep_->armed && sweep_->at <= at) return;
  sweep_->at = at;
  sweep_->armed = true;
  sweep_->timer.expires_at(at);  // cancels a wait for a later time
  // Weak: a stopped client is not kept alive until its last deadline.
  sweep_->timer.async_wait(
      asio::bind_executor(strand_, [w = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = w.lock()) self->Sweep();
      }));
}

void Client::Sweep() {
  sweep_->armed = false;
  std::vector<ShotPtr> expired;
  {
    std::lock_guard lk(pending_mu_);
    Clock::time_point now = Clock::now(), next = Clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        auto next_it = std::next(it);
        expired.push_back(TakePending(it));
        it = next_it;
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    sweep_at_ = next;
  }
  for (auto& shot : expired) shot->Fire(Error(std::string(kTimeout)));
  ArmSweep();
}

void Client::Stop() {
  Lose(State::kStopped);
  FailPending(kClientStopped);
  asio::post(strand_, [self = shared_from_this()] {
    if (self->sock_) self->CloseSocket(*self->sock_);
  });
}

void Client::Retire() { retired_.store(true, std::memory_order_release); }

void Client::CloseSocket(tcp::socket& sock) {
  std::lock_guard lk(close_mu_);
  boost::system::error_code ec;
  sock.close(ec);
}

// ---- send queue ----

Client::Push Client::TryPush(OutFrame& f, bool force, Error* closed) {
  std::shared_ptr<WriterState> kick;
  bool now = false;
  {
    std::lock_guard lk(mu_);
    if (Error e = StateError()) {
      if (closed) *closed = std::move(e);
      return Push::kClosed;
    }
    if (!force && queue_.size() >= kSendQueueSize) return Push::kFull;
    if (!writing_ && writer_) {
      writing_ = true;
      kick = writer_;
      // A thread that does not run this connection (a script thread) writes its frame itself
      // when nothing is queued or being written: the I/O thread is then not woken just to write
      // one frame, a hand-off that cost most of a call's time when many threads share a client.
      now = queue_.empty() && !f.shared && f.own.size() < kCoalesceLimit && !ex_.running_in_this_thread();
    }
    if (!now) queue_.push_back(std::move(f));
  }
  if (now) {
    WriteNow(kick, f.own);
    return Push::kQueued;
  }
  // Posted, not run here: whatever else the running handlers queue before the writer gets its
  // turn goes out in the same socket write.
  if (kick) asio::post(strand_, [self = shared_from_this(), w = std::move(kick)] { self->WriteSome(w); });
  return Push::kQueued;
}

int Client::SendNow(WriterState& w, std::string_view data, size_t& sent) {
  // Under close_mu_: the strand closes the socket only under it, so its descriptor cannot be
  // closed, and reused by another connection, during the write.
  std::lock_guard lk(close_mu_);
  if (!w.sock->is_open()) return ENOTCONN;
  int fd = w.sock->native_handle();
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// With the writer's turn, from a thread that does not run the connection: `data` first, then what
// other threads queued meanwhile, for a few rounds. What the socket does not take at once, and
// what is left after the last round, goes to the connection's writer, which keeps the order.
void Client::WriteNow(const std::shared_ptr<WriterState>& w, std::string_view data) {
  for (int round = 1;; ++round) {
    size_t sent = 0;
    int err = SendNow(*w, data, sent);
    if (err == ENOTCONN) return;  // closed by the strand: the reader ends the connection
    if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) {
      // As a failed write of the writer: the reader sees the closed socket and handles the loss.
      asio::post(strand_, [self = shared_from_this(), w] { self->CloseSocket(*w->sock); });
      return;
    }
    if (sent < data.size()) {
      if (data.data() == w->buf.data()) {
        w->buf.erase(0, sent);
      } else {
        w->buf.assign(data.substr(sent));
      }
      w->iov.assign(1, asio::const_buffer(w->buf.data(), w->buf.size()));
      asio::post(strand_, [self = shared_from_this(), w] { self->WriteQueued(w); });
      return;
    }
    if (round == kWriteNowRounds) {
      asio::post(strand_, [self = shared_from_this(), w] { self->WriteSome(w); });
      return;
    }
    if (!TakeBatch(*w)) return;
    if (w->pieces.size() != 1 || w->pieces.front().large) {
      asio::post(strand_, [self = shared_from_this(), w] { self->WriteQueued(w); });
      return;
    }
    w->batch.clear();  // copied into buf
    data = w->buf;
  }
}

Error Client::TryEnqueue(std::string frame, bool force, bool full_is_error) {
  OutFrame f{std::move(frame), nullptr};
  Error closed;
  switch (TryPush(f, force, &closed)) {
    case Push::kQueued: return Error();
    case Push::kClosed: return closed;
    case Push::kFull: return full_is_error ? Error(std::string(kQueueFull)) : Error();
  }
  return Error();
}

bool Client::Offer(std::shared_ptr<const std::string> frame) {
  OutFrame f{std::string(), std::move(frame)};
  return TryPush(f, false, nullptr) == Push::kQueued;
}

Task<Error> Client::Enqueue(std::string frame, std::optional<Clock::time_point> deadline) {
  OutFrame f{std::move(frame), nullptr};
  for (;;) {
    Error closed;
    switch (TryPush(f, false, &closed)) {
      case Push::kQueued: co_return Error();
      case Push::kClosed: co_return closed;
      case Push::kFull: break;
    }
    auto room = std::make_shared<detail::OneShot>();
    {
      std::lock_guard lk(mu_);
      if (queue_.size() < kSendQueueSize || state_ != State::kRunning) {
        continue;  // drained or closed meanwhile: try again
      }
      room_waiters_.push_back(room);
    }
    Error e = co_await WaitShot(room, deadline);
    if (e && e.text() == kTimeout) co_return e;
  }
}

Task<Error> Client::AwaitQueued(ClientPtr self, Outgoing out, Duration timeout) {
  if (out.err) co_return out.err;
  if (timeout.count() == 0) co_return self->TryEnqueue(std::move(out.frame), false, true);
  co_return co_await self->Enqueue(std::move(out.frame), Clock::now() + timeout);
}

Task<Error> Client::EnqueueReply(std::string frame) { co_return co_await Enqueue(std::move(frame), std::nullopt); }

Client::Begun Client::BeginRoundTrip(uint64_t seq, std::string& frame, std::optional<Clock::time_point> deadline,
                                     CancelContext* cancel, const ShotPtr& shot, Error& err) {
  Register(seq, shot, deadline);
  if (cancel && !cancel->Add(shot)) {
    Unregister(seq);
    err = Error(std::string(kTimeout));
    return Begun::kFailed;
  }
  OutFrame f{std::move(frame), nullptr};
  switch (TryPush(f, false, &err)) {
    case Push::kQueued:
      return Begun::kQueued;
    case Push::kClosed:
      Unregister(seq);
      return Begun::kFailed;
    case Push::kFull:
      break;
  }
  frame = std::move(f.own);
  return Begun::kFull;
}

void Client::Unregister(uint64_t seq) {
  std::lock_guard lk(pending_mu_);
  if (auto it = pending_.find(seq); it != pending_.end()) TakePending(it);
}

namespace {
constexpr size_t kSpareNodes = 4096;
}  // namespace

ShotPtr Client::TakePending(PendingMap::iterator it) {
  auto node = pending_.extract(it);
  ShotPtr shot = std::move(node.mapped().shot);
  if (spare_nodes_.size() < kSpareNodes) spare_nodes_.push_back(std::move(node));
  return shot;
}

// The round trip of StartCall, from any thread; `shot` carries the caller's completion.
void Client::StartRoundTrip(uint64_t seq, std::string frame, std::optional<Clock::time_point> deadline,
                            ShotPtr shot) {
  Register(seq, shot, deadline);
  OutFrame f{std::move(frame), nullptr};
  Error closed;
  switch (TryPush(f, false, &closed)) {
    case Push::kQueued:
      break;
    case Push::kClosed:
      Unregister(seq);
      shot->Fire(std::move(closed));
      break;
    case Push::kFull:
      // Rare: wait for room on a coroutine, within the same deadline.
      asio::co_spawn(ex_,
                     [](ClientPtr self, ShotPtr shot, uint64_t seq, std::string frame,
                        std::optional<Clock::time_point> deadline) -> Task<void> {
                       if (Error e = co_await self->Enqueue(std::move(frame), deadline)) {
                         self->Unregister(seq);
                         shot->Fire(std::move(e));
                       }
                     }(shared_from_this(), shot, seq, std::move(f.own), deadline),
                     asio::detached);
      break;
  }
}

bool Client::QueueNow(std::string& frame, Error& result) {
  OutFrame f{std::move(frame), nullptr};
  switch (TryPush(f, false, &result)) {
    case Push::kQueued:
      result = Error();
      return true;
    case Push::kClosed:
      return true;
    case Push::kFull:
      frame = std::move(f.own);
      return false;
  }
  return false;
}

// On the strand. Takes what is queued and writes it with one gathered socket write. The
// completion comes back here until the queue is empty.
void Client::WriteSome(const std::shared_ptr<WriterState>& w) {
  if (TakeBatch(*w)) WriteQueued(w);
}

// With the writer's turn. Takes what is queued (up to kBatchFrames frames) for one gathered write:
// small frames copied into one buffer, large ones referenced where they are.
bool Client::TakeBatch(WriterState& w) {
  std::vector<ShotPtr> room;
  {
    std::lock_guard lk(mu_);
    if (gen_ != w.gen) return false;  // the connection ended; Lose cleared the flag
    if (queue_.empty()) {
      writing_ = false;
      return false;
    }
    size_t n = std::min(queue_.size(), kBatchFrames);
    for (size_t i = 0; i < n; ++i) {
      w.batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    room.swap(room_waiters_);
  }
  for (auto& r : room) r->Fire(Error());
  w.buf.clear();
  w.iov.clear();
  // Offsets into buf first (it may grow while filling), pointers once it is complete.
  w.pieces.clear();
  for (auto& f : w.batch) {
    std::string_view v = f.view();
    if (v.size() < kCoalesceLimit) {
      if (!w.pieces.empty() && !w.pieces.back().large) {
        w.pieces.back().size += v.size();
      } else {
        w.pieces.push_back({w.buf.size(), v.size(), nullptr});
      }
      w.buf.append(v);
    } else {
      w.pieces.push_back({0, v.size(), v.data()});
    }
  }
  for (const auto& p : w.pieces) {
    w.iov.emplace_back(p.large ? p.large : w.buf.data() + p.offset, p.size);
  }
  return true;
}

// On the strand: writes w->iov, then goes on with what was queued meanwhile.
void Client::WriteQueued(const std::shared_ptr<WriterState>& w) {
  asio::async_write(*w->sock, w->iov,
                    asio::bind_executor(strand_, [self = shared_from_this(), w](const boost::system::error_code& ec, size_t) {
                      w->batch.clear();
                      if (w->buf.capacity() > 4 * kCoalesceLimit) std::string().swap(w->buf);
                      if (ec) {
                        // The reader sees the closed socket and handles the loss.
                        self->CloseSocket(*w->sock);
                        return;
                      }
                      self->WriteSome(w);
                    }));
}

// ---- reader ----

Task<void> Client::ReadLoop(ClientPtr self) {
  for (;;) {
    std::shared_ptr<tcp::socket> sock = self->sock_;
    Error e = co_await self->ReadConnection(sock);
    self->CloseSocket(*sock);
    if (self->state() == State::kStopped || !self->dialer_ || self->retired()) {
      log::info().str("addr", self->peer()).err(e).msg("rpc: connection closed");
      self->Lose(State::kStopped);
      self->FailPending(kClientStopped);
      break;
    }
    log::warn().str("addr", self->peer()).err(e).msg("rpc: connection lost, reconnecting");
    self->Lose(State::kReconnecting);
    self->FailPending(kClientReconnecting);
    if (!co_await self->Reconnect()) break;
  }
  self->sock_.reset();
  if (self->on_closed_) {
    auto on_closed = std::move(self->on_closed_);
    try {
      co_await on_closed(self);
    } catch (const std::exception& e) {
      log::error().err(e.what()).msg("rpc: disconnect hook failed");
    }
  }
}

Task<bool> Client::Reconnect() {
  asio::steady_timer timer(strand_);
  for (uint64_t attempt = 0;; ++attempt) {
    if (stopped()) co_return false;
    if (retired()) {
      Lose(State::kStopped);
      FailPending(kClientStopped);
      co_return false;
    }
    log::info().str("addr", peer()).unum("attempt", attempt).msg("rpc: reconnect attempt");
    Result<tcp::socket> r = co_await dialer_(ex_);
    if (r) {
      {
        std::lock_guard lk(mu_);
        if (state_ == State::kStopped) co_return false;
      }
      Start(std::move(r.value()));
      log::info().str("addr", peer()).msg("rpc: reconnected");
      RunConnectHook();
      co_return true;
    }
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

Task<Error> Client::ReadConnection(std::shared_ptr<tcp::socket> sock) {
  auto buf = std::make_unique<char[]>(kReceiveBufferSize);
  size_t begin = 0, end = 0;
  boost::system::error_code ec;
  auto failure = [&] { return Error(ec == asio::error::eof ? std::string("EOF") : ec.message()); };
  for (;;) {
    while (end - begin >= 4) {
      uint32_t length = LoadLE32(buf.get() + begin);
      // Checked before anything is allocated for the frame.
      if (length > kMaxFrameLength) {
        HandOutReplies();
        co_return Error("invalid body length: " + std::to_string(length));
      }
      if (end - begin < kHeaderSize) break;
      size_t total = kHeaderSize + length;
      Message msg;
      msg.header = ParseHeader(buf.get() + begin);
      const Command cmd = msg.command();
      // A request or a ping adds a reply to the send queue: while the queue is full (the peer
      // does not read what it is sent) nothing more is read from it, so a peer that only writes
      // costs a bounded amount of memory and holds up only itself.
      const bool adds_reply = cmd == Command::kRequest || cmd == Command::kPing;
      if (end - begin >= total) {
        if (cmd == Command::kReply && ValidMethodLength(msg.header)) {
          // Handed out with the other replies of this read (see HandOutReplies).
          replies_.push_back(MessageView{msg.header, std::string_view(buf.get() + begin + kHeaderSize, length)});
          begin += total;
          continue;
        }
        HandOutReplies();  // first, in the order they came
        if (adds_reply && !RoomForReply()) co_await WaitForRoom();
        std::string_view data(buf.get() + begin + kHeaderSize, length);
        begin += total;
        // An immediate handler reads the frame where it is (the buffer does not change before it
        // returns).
        if (ServeImmediate(msg.header, data)) continue;
        msg.data.assign(data);
        if (!Dispatch(std::move(msg))) co_return Error("unknown command");
        continue;
      }
      HandOutReplies();  // they lie in the buffer, which is read into next
      if (total > kReceiveBufferSize) {
        // A frame larger than the buffer: read its rest straight into its own storage, grown as
        // the bytes arrive, so that a peer announcing 64 MiB and sending nothing costs nothing.
        msg.data.assign(buf.get() + begin + kHeaderSize, end - begin - kHeaderSize);
        begin = end = 0;
        while (msg.data.size() < length) {
          size_t have = msg.data.size();
          size_t room = std::min<size_t>(length, std::max(2 * have, kLargeFrameStep));
          msg.data.resize(room);
          size_t n = co_await sock->async_read_some(asio::buffer(msg.data.data() + have, room - have),
                                                    asio::redirect_error(use_awaitable, ec));
          msg.data.resize(have + n);
          if (ec) co_return failure();
        }
      } else {
        break;
      }
      if (adds_reply && !RoomForReply()) co_await WaitForRoom();
      if (!Dispatch(std::move(msg))) co_return Error("unknown command");
    }
    HandOutReplies();
    if (begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    size_t n = co_await sock->async_read_some(asio::buffer(buf.get() + end, kReceiveBufferSize - end),
                                              asio::redirect_error(use_awaitable, ec));
    if (ec) co_return failure();
    end += n;
  }
}

bool Client::ValidMethodLength(const Header& h) {
  return h.method_length != 0 && h.method_length <= kMaxMethodLength && h.method_length <= h.length;
}

// The replies of one read together: one pass over the pending table under its lock, then each
// caller's completion with the reply where it lies in the receive buffer (no copy for the blocking
// forms), and the wake-ups of the blocked threads among them after the last one.
void Client::HandOutReplies() {
  if (replies_.empty()) return;
  {
    std::lock_guard lk(pending_mu_);
    for (const MessageView& r : replies_) {
      auto it = pending_.find(r.header.seq);
      reply_shots_.push_back(it == pending_.end() ? nullptr : TakePending(it));
    }
  }
  struct Batch {
    Client* c;
    explicit Batch(Client* c) : c(c) { detail::WakeBatch::Begin(); }
    ~Batch() {
      c->replies_.clear();
      c->reply_shots_.clear();
      detail::WakeBatch::End();
    }
  } batch(this);
  for (size_t i = 0; i < replies_.size(); ++i) {
    const MessageView& r = replies_[i];
    if (ShotPtr shot = std::move(reply_shots_[i])) {
      shot->FireReply(r);
    } else {
      log::warn().str("method", r.method()).unum("seq", r.header.seq).msg("rpc: reply without a waiting call, dropped");
    }
  }
}

bool Client::RoomForReply() {
  std::lock_guard lk(mu_);
  return queue_.size() < kSendQueueSize || state_ != State::kRunning;
}

const ImmediateHandler* Client::FindImmediate(std::string_view method) {
  // The table in force is taken again only after a change (no lock per frame).
  if (uint64_t v = handlers_->version(); v != table_version_) {
    table_ = handlers_->snapshot();
    table_version_ = v;
  }
  // Middlewares run on a coroutine of the chain, so with any of them the handler does too.
  if (table_->immediate.empty() || !table_->middlewares.empty()) return nullptr;
  auto it = table_->immediate.find(method);
  return it == table_->immediate.end() ? nullptr : &it->second;
}

bool Client::ServeImmediate(const Header& h, std::string_view data) {
  Command cmd = static_cast<Command>(h.command);
  if (cmd != Command::kRequest && cmd != Command::kNotify) return false;
  // A bad method length is Dispatch's to report.
  if (!ValidMethodLength(h)) return false;
  const ImmediateHandler* handler = FindImmediate(data.substr(0, h.method_length));
  if (!handler) return false;
  // Only the reader replaces table_, so the handler stays in place while it runs.
  Context ctx(shared_from_this(), h, data);
  ServeNow(ctx, *handler);
  return true;
}

Task<void> Client::WaitForRoom() {
  for (;;) {
    ShotPtr room;
    {
      std::lock_guard lk(mu_);
      // A connection that ended has dropped its queue; the reader then sees the closed socket.
      if (queue_.size() < kSendQueueSize || state_ != State::kRunning) co_return;
      room = std::make_shared<detail::OneShot>();
      room_waiters_.push_back(room);
    }
    co_await room->Wait();
  }
}

bool Client::Dispatch(Message&& msg) {
  const Header& h = msg.header;
  Command cmd = msg.command();
  if (cmd == Command::kPing) {
    // Through the writer, so that the pong never lands inside another frame.
    TryEnqueue(MakeFrame(Command::kPong, 0, 0, {}, {}), /*force=*/true, false);
    return true;
  }
  if (cmd == Command::kPong) return true;
  if (!ValidMethodLength(h)) {
    log::warn().unum("command", h.command).unum("methodLength", h.method_length).msg("rpc: bad method length, frame dropped");
    return true;
  }
  switch (cmd) {
    case Command::kRequest:
    case Command::kNotify: {
      if (const ImmediateHandler* now = FindImmediate(msg.method())) {
        Context ctx(shared_from_this(), std::move(msg));
        ServeNow(ctx, *now);
        return true;
      }
      auto it = table_->routes.find(msg.method());
      const Handler* handler = it == table_->routes.end() ? nullptr : &it->second;
      bool serial = table_->on_connection_strand;
      std::optional<Executor> there;
      if (!serial && table_->request_executor) there = table_->request_executor(msg.method());
      auto task = ServeFrame(shared_from_this(), std::move(msg), table_, handler);
      if (serial) {
        asio::co_spawn(strand_, std::move(task), asio::detached);
      } else if (there) {
        asio::co_spawn(*there, std::move(task), asio::detached);
      } else {
        asio::co_spawn(ex_, std::move(task), asio::detached);
      }
      return true;
    }
    case Command::kReply: {
      ShotPtr shot;
      {
        std::lock_guard lk(pending_mu_);
        auto it = pending_.find(h.seq);
        if (it != pending_.end()) shot = TakePending(it);
      }
      if (!shot) {
        log::warn().str("method", msg.method()).unum("seq", h.seq).msg("rpc: reply without a waiting call, dropped");
        return true;
      }
      shot->Fire(Error(), &msg);
      return true;
    }
    case Command::kStream:
      log::warn().str("method", msg.method()).msg("rpc: stream frame dropped");
      return true;
    default:
      log::warn().unum("command", h.command).msg("rpc: unknown command, closing the connection");
      return false;
  }
}

}  // namespace quorbex::rpc
