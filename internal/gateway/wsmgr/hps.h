#pragma once
// Packed frames, for clients that cannot speak WebSocket ("/htcpack"): after a plain HTTP request
// the same connection carries frames in both directions and no HTTP response is written.
//
// A frame is a 4-byte little-endian header, then the payload. Header bits 0-28 are the payload
// length, bit 29 marks a close frame (payload: the close code, big-endian, then the reason); bits
// 30-31 are zero. Every data frame is a text message. The reader ignores bits 29-31 of what a
// client sends: a client's frame is always a text message.
//
// The format allows 512 MiB in one frame; the reader refuses a header announcing more than
// read_limit() (kLoginMaxMessage before the login, kMaxMessage after; the connection then ends), and its buffer grows only as payload bytes arrive, so a
// header alone claims no memory. After a close frame was written every write fails with
// "ErrServerClosed"; reads go on. A read time-out leaves the connection readable, and the next
// read returns the frame that was coming.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/gateway/wsmgr/framed.h"

namespace quorbex::wsmgr {

inline constexpr uint32_t kPackLengthMask = 0x1FFFFFFF;
inline constexpr uint32_t kPackControlBit = 0x20000000;
inline constexpr std::string_view kErrDataTooBig = "DataTooBig";
inline constexpr std::string_view kErrServerClosed = "ErrServerClosed";
inline constexpr std::string_view kErrFrameTooBig = "packed frame over the size limit";

// The 4 header bytes of a frame.
std::string PackHeader(uint32_t length, bool control);
// The payload length a header announces (bits 29-31 ignored).
uint32_t PackLength(const unsigned char* header4);

class Hps final : public FramedConn {
 public:
  // Wraps a connection whose HTTP request has been read; `leftover` starts the first frame.
  static std::shared_ptr<Hps> Make(http::Stream& stream, boost::beast::flat_buffer leftover,
                                   std::unique_ptr<http::Stream> owned = nullptr);

  Task<Error> WriteControl(int type, std::string_view data, TimePoint deadline) override;
  void EnableWriteCompression(bool) override {}
  Error SetCompressionLevel(int) override { return Error(); }

  // Test seam: the largest payload a write accepts (the format's maximum).
  static constexpr size_t kMaxWrite = kPackLengthMask;

  using FramedConn::FramedConn;

 protected:
  Task<Error> ReadOne(ReadResult& out) override;
  bool sticky_timeout() const override { return false; }
  Task<Error> WriteData(int type, std::string_view data, TimePoint deadline) override;

 private:
  Task<Error> WriteFrame(std::string_view data, bool control, TimePoint deadline);
  bool write_closed_ = false;  // a control frame went out
};

}  // namespace quorbex::wsmgr
