#pragma once
// A client connection as the session and the registry see it, whichever transport carries it
// (WebSocket on "/ws", packed frames on "/htcpack").
//
// Deadlines travel with each operation instead of being connection state: a push writes with
// 10 seconds while a kick's close frame, written by another task at the same time, has 1 second,
// and neither may move the other's deadline.
//
// Every operation may be called from any thread: the connection runs its I/O on a strand of its
// own and hops there. Frames never interleave on the wire: a close frame written while a data
// message is going out waits for that message's last byte.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quorbex::wsmgr {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Message types, numbered as WebSocket numbers them.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
inline constexpr int kCloseMessage = 8;

// The largest message either transport takes from a client (the RPC frame limit, so that any
// message fits one call to the api). Buffers grow only as the bytes arrive.
inline constexpr size_t kMaxMessage = 64u << 20;

// The largest message a client may send before its login was accepted: a login record needs a
// few hundred bytes. Holds also after inflating, which stops at this bound.
inline constexpr size_t kLoginMaxMessage = 16u << 10;

// What a session may have queued for its client (data messages waiting or being written) unless
// set otherwise: a client that stops reading is closed once its queue would pass this.
inline constexpr size_t kDefaultSendQueueLimit = 4u << 20;

// The close code of a session whose client does not take what is sent to it (policy violation).
inline constexpr uint16_t kCloseSendQueueFull = 1008;
inline constexpr std::string_view kErrSendQueueFull = "send queue over limit";
inline constexpr std::chrono::milliseconds kSendQueueCloseWait{1000};

// The text of a read or write that passed its deadline.
inline constexpr std::string_view kTimeoutText = "i/o timeout";

struct ReadResult {
  int type = 0;
  std::string data;
  Error err;
};

class CliConn {
 public:
  virtual ~CliConn() = default;

  // One whole message, waiting at most until `deadline`.
  virtual Task<ReadResult> ReadMessage(TimePoint deadline) = 0;
  // One data message; `data` must stay valid until the task ends.
  virtual Task<Error> WriteMessage(int type, std::string_view data, TimePoint deadline) = 0;
  // One control frame (the gateway writes only close frames).
  virtual Task<Error> WriteControl(int type, std::string_view data, TimePoint deadline) = 0;
  // Per-message compression of later writes, where the client negotiated it.
  virtual void EnableWriteCompression(bool on) = 0;
  virtual Error SetCompressionLevel(int level) = 0;
  // Until this is called messages are at most kLoginMaxMessage and each is read only when the
  // session asks for it (nothing is parsed ahead), so a connection that has not logged in holds
  // at most one small message. After it: messages up to kMaxMessage, parsed ahead of the session.
  virtual void LoggedIn() {}
  // The bytes of data messages that may wait for the client at once (see kDefaultSendQueueLimit);
  // one message is always taken when nothing waits, whatever its size. `close_wait`: how long the
  // close frame of a session over it may wait behind the frame in progress.
  virtual void SetSendLimit(size_t /*bytes*/, std::chrono::milliseconds /*close_wait*/) {}
  // The most bytes this connection held at once for one message read or for its send queue.
  virtual size_t HighWater() const { return 0; }
  // Closes the socket; reads and writes in progress fail.
  virtual void Close() = 0;
  // Runs `f` once when the client has gone (end of stream, reset, a close frame from it), at once
  // when it has gone already. Used to end waits that would otherwise outlive the client.
  virtual void OnGone(std::function<void()> f) = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

}  // namespace quorbex::wsmgr
