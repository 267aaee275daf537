#include "internal/gateway/wsmgr/framed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include <algorithm>
#include <array>

namespace quorbex::wsmgr {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// The HTTP server gives each connection a strand, or, when it spreads connections, the executor
// of a context that one thread runs: both run the connection's handlers one at a time already.
FramedConn::Serial SerialOf(asio::any_io_executor ex) {
  if (ex.target<FramedConn::Strand>() || ex.target<asio::io_context::executor_type>()) return ex;
  return asio::make_strand(ex);
}

}  // namespace

bool FramedConn::OnSerial() const {
  if (auto* s = strand_.target<Strand>()) return s->running_in_this_thread();
  if (auto* e = strand_.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  return false;
}

FramedConn::FramedConn(http::Stream& stream, boost::beast::flat_buffer leftover,
                       std::unique_ptr<http::Stream> owned)
    : stream_(&stream),
      rbuf_(std::move(leftover)),
      strand_(SerialOf(stream.get_executor())),
      owned_(std::move(owned)),
      consumer_wake_(strand_),
      reader_wake_(strand_),
      finish_wake_(strand_) {
  stream_->tcp().expires_never();
  // A child process the program starts must not keep a client's connection open after we close it.
  int fd = stream_->tcp().socket().native_handle();
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  // Every frame is written whole: with Nagle's algorithm a reply right after a push would wait for
  // the client's acknowledgement of the push, which the client delays (about 40 ms) while it has
  // nothing to send.
  {
    boost::system::error_code ec;
    stream_->tcp().socket().set_option(asio::ip::tcp::no_delay(true), ec);
  }
  // Plain TCP writes try the socket at once (WriteOnStrand): non-blocking once here, not per frame.
  if (!stream_->tls()) {
    boost::system::error_code ec;
    stream_->tcp().socket().non_blocking(true, ec);
    plain_nb_ = !ec;
  }
}

FramedConn::~FramedConn() = default;

void FramedConn::Start() {
  reader_running_ = true;
  asio::co_spawn(strand_, RunReader(shared_from_this()), asio::detached);
}

Task<void> FramedConn::RunReader(std::shared_ptr<FramedConn> self) {
  for (;;) {
    // Before the login nothing is read ahead: a message is parsed only while the session waits.
    while (!self->read_ahead_ && !self->consumer_waiting_ && !self->closed_) {
      self->reader_wake_.expires_at(TimePoint::max());
      co_await self->reader_wake_.async_wait(as_tuple(use_awaitable));
    }
    ReadResult m;
    Error e = co_await self->ReadOne(m);
    self->Mark(std::max(self->rbuf_.capacity(), m.data.capacity()));
    self->TrimReadBuffer();
    if (!e && self->closed_) e = Error(std::string(kClosedText));
    if (e) {
      self->read_err_ = e;
      self->reader_running_ = false;
      self->consumer_wake_.cancel();
      self->finish_wake_.cancel();
      self->Gone();
      co_return;
    }
    self->inbox_ = std::move(m);
    self->consumer_wake_.cancel();
    while (self->inbox_ && !self->closed_) {
      self->reader_wake_.expires_at(TimePoint::max());
      co_await self->reader_wake_.async_wait(as_tuple(use_awaitable));
    }
  }
}

void FramedConn::TrimReadBuffer() {
  // Normal messages fit the first 16 KiB; one large message must not pin its size for the rest of
  // the session.
  constexpr size_t kKeptCapacity = 64 * 1024;
  if (rbuf_.capacity() > kKeptCapacity && rbuf_.size() <= kKeptCapacity / 2) rbuf_.shrink_to_fit();
}

void FramedConn::LoggedIn() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->read_limit_ = kMaxMessage;
    self->read_ahead_ = true;
    self->reader_wake_.cancel();
  });
}

void FramedConn::SetSendLimit(size_t bytes, std::chrono::milliseconds close_wait) {
  asio::dispatch(strand_, [self = shared_from_this(), bytes, close_wait] {
    self->send_limit_ = bytes;
    self->close_wait_ = close_wait;
  });
}

void FramedConn::Gone() {
  if (gone_) return;
  gone_ = true;
  auto fs = std::move(on_gone_);
  for (auto& f : fs) f();
}

void FramedConn::OnGone(std::function<void()> f) {
  asio::dispatch(strand_, [self = shared_from_this(), f = std::move(f)]() mutable {
    if (self->gone_) f();
    else self->on_gone_.push_back(std::move(f));
  });
}

Task<ReadResult> FramedConn::ReadMessage(TimePoint deadline) { return OnStrand(ReadOnStrand(deadline)); }

Task<ReadResult> FramedConn::ReadOnStrand(TimePoint deadline) {
  ReadResult r;
  struct Waiting {
    FramedConn& c;
    ~Waiting() { c.consumer_waiting_ = false; }
  } waiting{*this};
  for (;;) {
    if (finished_) {
      r.err = Error(std::string(kClosedText));
      co_return r;
    }
    if (sticky_err_) {
      r.err = sticky_err_;
      co_return r;
    }
    if (inbox_) {
      r = std::move(*inbox_);
      inbox_.reset();
      reader_wake_.cancel();
      co_return r;
    }
    if (read_err_) {
      r.err = read_err_;
      co_return r;
    }
    if (Clock::now() >= deadline) {
      r.err = Error(std::string(kTimeoutText));
      if (sticky_timeout()) sticky_err_ = r.err;
      co_return r;
    }
    if (!consumer_waiting_) {
      consumer_waiting_ = true;
      reader_wake_.cancel();
    }
    consumer_wake_.expires_at(deadline);
    co_await consumer_wake_.async_wait(as_tuple(use_awaitable));
  }
}

Task<Error> FramedConn::Fill(size_t n) {
  while (rbuf_.size() < n) {
    if (closed_) co_return Error(std::string(kClosedText));
    size_t want = std::clamp<size_t>(n - rbuf_.size(), 16 * 1024, 1024 * 1024);
    // Plain TCP is read from the socket itself: the connection's reads never have a deadline, so
    // the stream's timer and type-erased entry would only cost on every message.
    auto [ec, got] = stream_->tls()
                         ? co_await stream_->async_read_some(rbuf_.prepare(want), as_tuple(use_awaitable))
                         : co_await stream_->tcp().socket().async_read_some(rbuf_.prepare(want),
                                                                            as_tuple(use_awaitable));
    rbuf_.commit(got);
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted) co_return Error(std::string(kClosedText));
      if (http::IsPeerClosed(ec)) co_return Error(std::string(kEOFText));
      co_return Error(ec.message());
    }
  }
  co_return Error();
}

Task<Error> FramedConn::WriteMessage(int type, std::string_view data, TimePoint deadline) {
  return OnStrand(CountedWrite(shared_from_this(), type, data, deadline));
}

Task<Error> FramedConn::CountedWrite(std::shared_ptr<FramedConn> self, int type, std::string_view data,
                                     TimePoint deadline) {
  if (self->overflowed_) co_return Error(std::string(kErrSendQueueFull));
  if (self->queued_ > 0 && self->queued_ + data.size() > self->send_limit_) {
    self->Overflow();
    co_return Error(std::string(kErrSendQueueFull));
  }
  self->queued_ += data.size();
  self->Mark(self->queued_);
  Error e = co_await self->WriteData(type, data, deadline);
  self->queued_ -= data.size();
  co_return e;
}

void FramedConn::Overflow() {
  overflowed_ = true;
  // The data writes waiting give up now (and with them what they hold); a control frame waiting
  // keeps its place.
  for (auto it = write_waiters_.begin(); it != write_waiters_.end();) {
    if (it->control) {
      ++it;
      continue;
    }
    it->timer->cancel();
    it = write_waiters_.erase(it);
  }
  auto close = [](std::shared_ptr<FramedConn> self) -> Task<void> {
    std::string payload{static_cast<char>(kCloseSendQueueFull >> 8), static_cast<char>(kCloseSendQueueFull & 0xFF)};
    payload += kErrSendQueueFull;
    // Behind the frame in progress, if any: a client that reads nothing gets nothing more.
    (void)co_await self->WriteControl(kCloseMessage, payload, Clock::now() + self->close_wait_);
    self->CloseOnStrand();
  };
  asio::co_spawn(strand_, close(shared_from_this()), asio::detached);
}

Task<Error> FramedConn::WriteRaw(std::string_view head, std::string_view payload, TimePoint deadline, bool control) {
  return OnStrand(WriteOnStrand(head, payload, deadline, control));
}

void FramedConn::WakeWriter() {
  if (write_waiters_.empty()) return;
  write_waiters_.front().timer->cancel();
  write_waiters_.pop_front();
}

Task<Error> FramedConn::WriteOnStrand(std::string_view head, std::string_view payload, TimePoint deadline,
                                      bool control) {
  auto self = shared_from_this();
  while (writing_ && !finished_ && !closed_ && (control || !overflowed_)) {
    if (Clock::now() >= deadline) co_return Error(std::string(kTimeoutText));
    auto t = std::make_shared<asio::steady_timer>(strand_, deadline);
    write_waiters_.push_back({t, control});
    co_await t->async_wait(as_tuple(use_awaitable));
    auto it = std::find_if(write_waiters_.begin(), write_waiters_.end(), [&](const WriteWaiter& w) { return w.timer == t; });
    if (it != write_waiters_.end()) write_waiters_.erase(it);
  }
  if (finished_ || closed_) co_return Error(std::string(kClosedText));
  if (!control && overflowed_) co_return Error(std::string(kErrSendQueueFull));
  if (write_err_) co_return write_err_;
  writing_ = true;
  if (plain_nb_) {
    // Most frames fit the socket's send buffer: try them at once, without a timer or a wait.
    auto& sock = stream_->tcp().socket();
    boost::system::error_code ec;
    std::array<asio::const_buffer, 2> now{asio::buffer(head), asio::buffer(payload)};
    size_t n = sock.write_some(now, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      write_err_ = Error(ec.message());
      writing_ = false;
      finish_wake_.cancel();
      WakeWriter();
      co_return write_err_;
    }
    if (ec) n = 0;
    size_t from_head = std::min(n, head.size());
    head.remove_prefix(from_head);
    payload.remove_prefix(n - from_head);
    if (head.empty() && payload.empty()) {
      writing_ = false;
      finish_wake_.cancel();
      WakeWriter();
      co_return Error();
    }
  }
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer limit(strand_, deadline);
  limit.async_wait([self, fired](boost::system::error_code ec) {
    if (ec || self->finished_) return;
    *fired = true;
    self->CloseOnStrand();
  });
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(payload)};
  auto [ec, n] = co_await asio::async_write(*stream_, bufs, as_tuple(use_awaitable));
  limit.cancel();
  Error result;
  if (ec) {
    result = Error(*fired ? std::string(kTimeoutText)
                          : (closed_ || ec == asio::error::operation_aborted) ? std::string(kClosedText)
                                                                              : ec.message());
    write_err_ = result;
  }
  writing_ = false;
  finish_wake_.cancel();
  WakeWriter();
  co_return result;
}

void FramedConn::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void FramedConn::CloseOnStrand() {
  if (closed_ || finished_) return;
  closed_ = true;
  stream_->close();
  reader_wake_.cancel();
  consumer_wake_.cancel();
  // Writers waiting for the frame lock fail now rather than at their deadlines.
  while (!write_waiters_.empty()) WakeWriter();
}

Task<void> FramedConn::Finish() { return OnStrand(FinishOnStrand()); }

Task<void> FramedConn::FinishOnStrand() {
  CloseOnStrand();
  while (reader_running_ || writing_) {
    finish_wake_.expires_at(TimePoint::max());
    co_await finish_wake_.async_wait(as_tuple(use_awaitable));
  }
  finished_ = true;
  while (!write_waiters_.empty()) WakeWriter();
  Gone();
}

}  // namespace quorbex::wsmgr
