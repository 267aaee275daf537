#pragma once
// The frame on the wire: a 16-byte little-endian header, the method path, then the body.
//
//   0  u32  length of method + body (header not counted)
//   4  u8   free flags, always 0
//   5  u8   bits 0-5 command (bit 6 stream end, bit 7 stream local: never set here)
//   6  u8   bit 0 error, bit 1 async
//   7  u8   method length (1..127; 0 on ping and pong)
//   8  u64  sequence number
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbex::rpc {

enum class Command : uint8_t {
  kRequest = 1,
  kReply = 2,
  kNotify = 3,
  kPing = 4,
  kPong = 5,
  kStream = 6,
};

inline constexpr size_t kHeaderSize = 16;
inline constexpr uint32_t kMaxFrameLength = 64 * 1024 * 1024 - 16;  // method + body
inline constexpr size_t kMaxMethodLength = 127;
inline constexpr uint8_t kFlagError = 0x01;
inline constexpr uint8_t kFlagAsync = 0x02;

struct Header {
  uint32_t length = 0;
  uint8_t command = 0;  // low six bits of byte 5
  uint8_t flags = 0;    // byte 6
  uint8_t method_length = 0;
  uint64_t seq = 0;
};

inline uint32_t LoadLE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

inline uint64_t LoadLE64(const char* p) {
  return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32;
}

inline void StoreLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

inline void StoreLE64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Decodes the 16 header bytes at p.
Header ParseHeader(const char* p);

// Starts a frame in `out` (appending): the header with a zero length, then the method. Append the
// body to `out` and call FinishFrame(out, start) with the returned start offset.
size_t BeginFrame(std::string& out, Command cmd, uint8_t flags, uint64_t seq, std::string_view method);
// Writes the length field of the frame that begins at `start`; false when method + body exceed
// kMaxFrameLength.
bool FinishFrame(std::string& out, size_t start);

// One whole frame with the given body.
std::string MakeFrame(Command cmd, uint8_t flags, uint64_t seq, std::string_view method,
                      std::string_view body);

// A received frame where it lies (the receive buffer, or a Message): valid only as long as that.
struct MessageView {
  Header header;
  std::string_view data;  // method path followed by the body

  Command command() const { return static_cast<Command>(header.command); }
  bool is_error() const { return (header.flags & kFlagError) != 0; }
  bool is_async() const { return (header.flags & kFlagAsync) != 0; }
  uint64_t seq() const { return header.seq; }
  std::string_view method() const { return data.substr(0, header.method_length); }
  std::string_view body() const { return data.substr(header.method_length); }
};

// A received frame: the header and its method + body bytes.
struct Message {
  Header header;
  std::string data;  // method path followed by the body

  MessageView view() const { return MessageView{header, data}; }
  Command command() const { return view().command(); }
  bool is_error() const { return view().is_error(); }
  bool is_async() const { return view().is_async(); }
  uint64_t seq() const { return header.seq; }
  std::string_view method() const { return view().method(); }
  std::string_view body() const { return view().body(); }
};

}  // namespace quorbex::rpc
