#pragma once
// The WebSocket transport of "/ws": our own RFC 6455 frame layer over the HTTP server's connection
// (plain or TLS), with per-message compression (RFC 7692).
//
// Why not a library's WebSocket stream: the client protocol sends every message as a text frame,
// also under the binary body codecs (bson, msgp, cbor), and a conforming stream refuses a text
// frame that is not UTF-8. This layer never looks into payloads: a text frame carrying any bytes
// is read as a text message. It also gives reads and writes deadlines of their own and lets a
// close frame go out while a data message waits.
//
// What it enforces: client frames must be masked; control frames are final and at most 125 bytes
// (so a close reason over 123 bytes is refused with an error, never sent); a message, also after
// decompression, holds at most read_limit() bytes (kLoginMaxMessage before the login, kMaxMessage
// after; else close 1009, and inflating stops at the limit); a protocol fault gets close
// 1002. Pings are answered; a client's close frame is answered and ends reading. A read that
// timed out leaves the connection unreadable: every later read fails with the same error, as the
// session expects of this transport.
//
// Compression: offered permessage-deflate is accepted with no context takeover either way (each
// message is compressed on its own, so no window is kept between messages).
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/server.h"
#include "internal/gateway/wsmgr/framed.h"

namespace quorbex::wsmgr {

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string WsAcceptKey(std::string_view key);

// The accepted permessage-deflate offer of a Sec-WebSocket-Extensions value, if any.
struct DeflateParams {
  int server_window_bits = 15;
  std::string response;  // the extension line to answer with
};
std::optional<DeflateParams> NegotiateDeflate(std::string_view extensions);

struct UpgradeOptions {
  // Origins (scheme://host[:port]) allowed besides the request's own host and no Origin at all.
  std::vector<std::string> allow_origins;
  bool compression = true;
};

class WsConn final : public FramedConn {
 public:
  // Checks the handshake of `ex` and answers it: 101 and a running connection, or an HTTP error
  // (400 for a request that is not a WebSocket handshake, 403 for a refused origin) and nullptr.
  static Task<std::shared_ptr<WsConn>> Upgrade(http::Exchange& ex, const UpgradeOptions& opts);

  // `raw` is stream.get().
  WsConn(http::Stream* raw, std::unique_ptr<http::Stream> stream, boost::beast::flat_buffer leftover,
         std::optional<DeflateParams> deflate);
  ~WsConn() override;

  Task<Error> WriteControl(int type, std::string_view data, TimePoint deadline) override;
  void EnableWriteCompression(bool on) override { compress_writes_ = on; }
  Error SetCompressionLevel(int level) override;

 protected:
  Task<Error> ReadOne(ReadResult& out) override;
  bool sticky_timeout() const override { return true; }
  Task<Error> WriteData(int type, std::string_view data, TimePoint deadline) override;

 private:
  Task<Error> Fail(uint16_t code, std::string text);
  Task<Error> WriteFrameOnStrand(int opcode, std::string_view data, TimePoint deadline);
  // Inflates msg in place; refuses an output over `limit` as soon as it passes it.
  Error Inflate(std::string& msg, size_t limit);
  Error DeflateInto(std::string_view in, std::string& out);
  // A deflate stream at level 9 holds about 256 KiB, an inflate stream about 40 KiB: before the
  // login they are made for each message and ended after it, so connections that have not
  // logged in hold none between messages. Logged-in sessions keep theirs.
  void DropStreamsBeforeLogin();

  std::optional<DeflateParams> deflate_;
  bool compress_writes_ = false;
  int level_ = Z_DEFAULT_COMPRESSION;
  bool close_sent_ = false;
  bool zin_ready_ = false, zout_ready_ = false;
  z_stream zin_{}, zout_{};
};

}  // namespace quorbex::wsmgr
