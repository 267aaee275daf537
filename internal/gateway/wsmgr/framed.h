#pragma once
// What both client transports share: one reader task per connection that parses whole messages
// ahead of the session (at most one message waits), frame writes that go out whole under a frame
// lock with their own deadlines, and one serial executor that every operation hops onto: the
// connection's own when the HTTP server placed it on a context that one thread runs (spread
// connections need no strand), else a strand.
//
// Why a reader task of its own: a read deadline then only bounds the session's wait for the next
// message, never a read in the middle of a frame, so a time-out loses no bytes and the frame
// boundaries stay intact; and the end of the stream is seen as soon as it happens, also while the
// session waits for the api, so that wait can end when the client has gone.
//
// A write that passes its deadline closes the connection: part of a frame may be on the wire, so
// nothing more could be framed on it.
//
// Memory a client can make us hold: before LoggedIn() the reader parses a message only while the
// session waits for one, and each is at most kLoginMaxMessage; after it, at most one message of
// kMaxMessage waits ahead. Outgoing, the data messages waiting for the frame lock or being written
// count against the send limit: a write that would pass it closes the connection at once with
// close code kCloseSendQueueFull (the frame in progress may finish first, within a second), and
// every data write waiting then fails, so what the waiting writers hold is let go at once. The
// read buffer is given back after a large message instead of being kept for the next.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/http/stream.h"
#include "internal/gateway/wsmgr/cliconn.h"

namespace quorbex::wsmgr {

inline constexpr std::string_view kClosedText = "use of closed network connection";
inline constexpr std::string_view kEOFText = "EOF";

class FramedConn : public CliConn, public std::enable_shared_from_this<FramedConn> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // A strand, or the executor of a context that exactly one thread runs.
  using Serial = boost::asio::any_io_executor;

  // `stream` must stay valid until Finish() has returned; `owned`, when given, is the same stream
  // and lives as long as this connection. `leftover`: bytes the HTTP server read past the request.
  FramedConn(http::Stream& stream, boost::beast::flat_buffer leftover, std::unique_ptr<http::Stream> owned);
  ~FramedConn() override;

  // Starts the reader task; call once, right after construction.
  void Start();

  Task<ReadResult> ReadMessage(TimePoint deadline) override;
  // Counts against the send limit, then WriteData on the strand.
  Task<Error> WriteMessage(int type, std::string_view data, TimePoint deadline) final;
  void LoggedIn() override;
  void SetSendLimit(size_t bytes, std::chrono::milliseconds close_wait) override;
  size_t HighWater() const override { return high_water_.load(std::memory_order_relaxed); }
  void Close() override;
  void OnGone(std::function<void()> f) override;
  boost::asio::any_io_executor executor() override { return strand_; }

  // Closes the connection and waits until no task uses the stream any more; every later operation
  // fails without touching it. The owner of a borrowed stream calls this before freeing it.
  Task<void> Finish();

 protected:
  // Reads one data message (type and payload) into `out`, parsing frames out of rbuf_ with Fill.
  virtual Task<Error> ReadOne(ReadResult& out) = 0;
  // Whether a read that timed out leaves the connection unreadable (every later read fails the same).
  virtual bool sticky_timeout() const = 0;
  // One data message, on the strand (WriteMessage counted it already).
  virtual Task<Error> WriteData(int type, std::string_view data, TimePoint deadline) = 0;
  // The largest message the reader takes now (kLoginMaxMessage until LoggedIn()).
  size_t read_limit() const { return read_limit_; }
  // LoggedIn() was called (seen on the strand).
  bool logged_in() const { return read_ahead_; }

  // Until rbuf_ holds at least n bytes (n <= kMaxMessage plus a frame header).
  Task<Error> Fill(size_t n);
  // Writes head and payload as one unit, before `deadline`, on the strand. `control`: a control
  // frame, which still goes out after the send queue overflowed (the close frame that says so).
  Task<Error> WriteRaw(std::string_view head, std::string_view payload, TimePoint deadline, bool control = false);

  template <class T>
  Task<T> OnStrand(Task<T> t) {
    if (OnSerial()) co_return co_await std::move(t);
    co_return co_await boost::asio::co_spawn(strand_, std::move(t), boost::asio::use_awaitable);
  }

  bool closed() const { return closed_; }
  // Whether the calling thread runs strand_ now.
  bool OnSerial() const;

  http::Stream* stream_;
  boost::beast::flat_buffer rbuf_;
  Serial strand_;

 private:
  static Task<void> RunReader(std::shared_ptr<FramedConn> self);
  Task<ReadResult> ReadOnStrand(TimePoint deadline);
  Task<Error> WriteOnStrand(std::string_view head, std::string_view payload, TimePoint deadline, bool control);
  static Task<Error> CountedWrite(std::shared_ptr<FramedConn> self, int type, std::string_view data,
                                  TimePoint deadline);
  // The send queue would pass its limit: fail the waiting data writes, send the close frame, close.
  void Overflow();
  // After a message: a read buffer grown for a large one is not kept for the next.
  void TrimReadBuffer();
  Task<void> FinishOnStrand();
  void CloseOnStrand();
  void Gone();
  void WakeWriter();

  std::unique_ptr<http::Stream> owned_;
  std::optional<ReadResult> inbox_;
  Error read_err_;     // the reader ended with it
  Error sticky_err_;   // a timed-out read on a transport that cannot go on
  Error write_err_;    // a failed write: nothing more can be framed
  bool closed_ = false;
  bool finished_ = false;
  bool reader_running_ = false;
  bool writing_ = false;
  bool gone_ = false;
  bool plain_nb_ = false;  // plain TCP, socket set non-blocking: writes are tried at once
  bool read_ahead_ = false;        // LoggedIn(): the reader parses the next message at once
  bool consumer_waiting_ = false;  // the session waits in ReadMessage
  size_t read_limit_ = kLoginMaxMessage;
  size_t send_limit_ = kDefaultSendQueueLimit;
  std::chrono::milliseconds close_wait_ = kSendQueueCloseWait;
  size_t queued_ = 0;              // bytes of data messages admitted and not yet written
  bool overflowed_ = false;
  std::atomic<size_t> high_water_{0};
  void Mark(size_t bytes) {
    if (bytes > high_water_.load(std::memory_order_relaxed)) high_water_.store(bytes, std::memory_order_relaxed);
  }
  std::vector<std::function<void()>> on_gone_;
  boost::asio::steady_timer consumer_wake_;
  boost::asio::steady_timer reader_wake_;
  boost::asio::steady_timer finish_wake_;
  struct WriteWaiter {
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool control;
  };
  std::deque<WriteWaiter> write_waiters_;
};

}  // namespace quorbex::wsmgr
