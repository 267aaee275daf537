#include "internal/gateway/wsmgr/wsconn.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "common/base/log.h"

namespace quorbex::wsmgr {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr int kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(item) for each comma-separated item of a header value.
template <class F>
void EachItem(std::string_view v, char sep, F&& f) {
  while (true) {
    size_t p = v.find(sep);
    f(Trim(v.substr(0, p)));
    if (p == std::string_view::npos) break;
    v.remove_prefix(p + 1);
  }
}

bool HasToken(const http::Request& req, bhttp::field name, std::string_view token) {
  bool found = false;
  auto range = req.equal_range(name);
  for (auto f = range.first; f != range.second; ++f)
    EachItem(f->value(), ',', [&](std::string_view item) { found = found || EqualFold(item, token); });
  return found;
}

bool ValidKey(std::string_view key) {
  if (key.size() != 24) return false;
  unsigned char out[24];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 24);
  return n == 18 && key.substr(22) == "==";  // 16 bytes, padded
}

bool OriginAllowed(const http::Request& req, const UpgradeOptions& opts) {
  auto it = req.find(bhttp::field::origin);
  if (it == req.end()) return true;
  std::string_view origin = it->value();
  for (const auto& o : opts.allow_origins)
    if (o == origin) return true;
  size_t p = origin.find("://");
  if (p == std::string_view::npos) return false;
  std::string_view host = origin.substr(p + 3);
  return EqualFold(host, req[bhttp::field::host]);
}

}  // namespace

std::string WsAcceptKey(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, d, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::optional<DeflateParams> NegotiateDeflate(std::string_view extensions) {
  std::optional<DeflateParams> chosen;
  EachItem(extensions, ',', [&](std::string_view offer) {
    if (chosen) return;
    bool first = true, ok = false;
    DeflateParams p;
    EachItem(offer, ';', [&](std::string_view param) {
      if (first) {
        first = false;
        ok = param == "permessage-deflate";
        return;
      }
      if (!ok) return;
      std::string_view name = param.substr(0, param.find('=')), value;
      if (name.size() < param.size()) value = Trim(param.substr(name.size() + 1));
      name = Trim(name);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
        ok = value.empty();
      } else if (name == "client_max_window_bits") {
        // Our inflater takes any window up to 15 bits, so the client keeps its default.
      } else if (name == "server_max_window_bits") {
        // zlib cannot make raw deflate streams with an 8-bit window.
        int bits = 0;
        for (char c : value) bits = (c >= '0' && c <= '9' && bits < 100) ? bits * 10 + (c - '0') : 100;
        ok = bits >= 9 && bits <= 15;
        p.server_window_bits = bits;
      } else {
        ok = false;
      }
    });
    if (!ok) return;
    p.response = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    if (p.server_window_bits != 15) p.response += "; server_max_window_bits=" + std::to_string(p.server_window_bits);
    chosen = p;
  });
  return chosen;
}

Task<std::shared_ptr<WsConn>> WsConn::Upgrade(http::Exchange& ex, const UpgradeOptions& opts) {
  const http::Request& req = ex.request();
  auto key = req[bhttp::field::sec_websocket_key];
  if (req.method() != bhttp::verb::get || !HasToken(req, bhttp::field::upgrade, "websocket") ||
      !HasToken(req, bhttp::field::connection, "upgrade") || req[bhttp::field::sec_websocket_version] != "13" ||
      !ValidKey(key)) {
    http::Response res{bhttp::status::bad_request, 11};
    res.set(bhttp::field::sec_websocket_version, "13");
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Bad Request\n";
    co_await ex.respond(std::move(res));
    co_return nullptr;
  }
  if (!OriginAllowed(req, opts)) {
    // The browser shows the page only a failed connection (1006): say here what was refused.
    log::warn()
        .str("origin", req[bhttp::field::origin])
        .str("host", req[bhttp::field::host])
        .msg("gateway: WebSocket refused (403): the page's origin is neither the gateway's own nor listed in "
             "-allowOrigins");
    co_await ex.respond(403, "Forbidden\n");
    co_return nullptr;
  }
  std::optional<DeflateParams> deflate;
  if (opts.compression) {
    auto range = req.equal_range(bhttp::field::sec_websocket_extensions);
    for (auto f = range.first; f != range.second; ++f) {
      deflate = NegotiateDeflate(f->value());
      if (deflate) break;
    }
  }
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  head += WsAcceptKey(key);
  head += "\r\n";
  if (deflate) head += "Sec-WebSocket-Extensions: " + deflate->response + "\r\n";
  head += "\r\n";
  http::TakenConnection taken = ex.take_over();
  if (!taken.stream) co_return nullptr;
  taken.stream->tcp().expires_after(std::chrono::seconds(10));
  auto [ec, n] = co_await asio::async_write(*taken.stream, asio::buffer(head), as_tuple(use_awaitable));
  taken.stream->tcp().expires_never();
  if (ec) {
    taken.stream->close();
    co_return nullptr;
  }
  http::Stream* raw = taken.stream.get();
  auto c = std::make_shared<WsConn>(raw, std::move(taken.stream), std::move(taken.leftover), deflate);
  c->Start();
  co_return c;
}

WsConn::WsConn(http::Stream* raw, std::unique_ptr<http::Stream> stream, boost::beast::flat_buffer leftover,
               std::optional<DeflateParams> deflate)
    : FramedConn(*raw, std::move(leftover), std::move(stream)), deflate_(std::move(deflate)) {}

WsConn::~WsConn() {
  if (zin_ready_) inflateEnd(&zin_);
  if (zout_ready_) deflateEnd(&zout_);
}

Error WsConn::SetCompressionLevel(int level) {
  if (level < -1 || level > 9) return Error("websocket: invalid compression level");
  auto apply = [](WsConn& c, int level) {
    if (c.zout_ready_ && c.level_ != level) {
      deflateEnd(&c.zout_);
      c.zout_ready_ = false;
    }
    c.level_ = level;
  };
  // The session calls this on the connection's strand: then the level holds for its next write.
  if (OnSerial()) {
    apply(*this, level);
  } else {
    asio::dispatch(strand_, [self = std::static_pointer_cast<WsConn>(shared_from_this()), apply, level] {
      apply(*self, level);
    });
  }
  return Error();
}

Task<Error> WsConn::Fail(uint16_t code, std::string text) {
  if (!close_sent_) {
    close_sent_ = true;
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    std::string head{static_cast<char>(0x80 | kOpClose), static_cast<char>(payload.size())};
    co_await WriteRaw(head, payload, Clock::now() + std::chrono::seconds(1), true);
  }
  co_return Error(std::move(text));
}

Error WsConn::Inflate(std::string& msg, size_t limit) {
  if (!zin_ready_) {
    if (inflateInit2(&zin_, -15) != Z_OK) return Error("websocket: inflate init failed");
    zin_ready_ = true;
  } else {
    inflateReset(&zin_);
  }
  msg.append("\x00\x00\xff\xff", 4);
  std::string out;
  zin_.next_in = reinterpret_cast<Bytef*>(msg.data());
  zin_.avail_in = static_cast<uInt>(msg.size());
  char chunk[16384];
  for (;;) {
    zin_.next_out = reinterpret_cast<Bytef*>(chunk);
    zin_.avail_out = sizeof chunk;
    int r = inflate(&zin_, Z_SYNC_FLUSH);
    size_t got = sizeof chunk - zin_.avail_out;
    if (out.size() + got > limit) return Error("websocket: read limit exceeded");
    out.append(chunk, got);
    if (r == Z_STREAM_END) break;
    if (r == Z_BUF_ERROR && zin_.avail_in == 0) break;
    if (r != Z_OK) return Error("websocket: invalid compressed data");
    if (zin_.avail_in == 0 && zin_.avail_out != 0) break;
  }
  msg = std::move(out);
  return Error();
}

void WsConn::DropStreamsBeforeLogin() {
  if (logged_in()) return;
  if (zin_ready_) inflateEnd(&zin_);
  if (zout_ready_) deflateEnd(&zout_);
  zin_ready_ = zout_ready_ = false;
}

Error WsConn::DeflateInto(std::string_view in, std::string& out) {
  if (!zout_ready_) {
    if (deflateInit2(&zout_, level_, Z_DEFLATED, -deflate_->server_window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return Error("websocket: deflate init failed");
    zout_ready_ = true;
  } else {
    deflateReset(&zout_);
  }
  out.resize(deflateBound(&zout_, in.size()) + 16);
  zout_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zout_.avail_in = static_cast<uInt>(in.size());
  size_t done = 0;
  for (;;) {
    zout_.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    zout_.avail_out = static_cast<uInt>(out.size() - done);
    int r = deflate(&zout_, Z_SYNC_FLUSH);
    done = out.size() - zout_.avail_out;
    if (r != Z_OK && r != Z_BUF_ERROR) return Error("websocket: deflate failed");
    if (zout_.avail_out != 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(done);
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string_view("\x00\x00\xff\xff", 4)) == 0)
    out.resize(out.size() - 4);
  return Error();
}

Task<Error> WsConn::ReadOne(ReadResult& out) {
  std::string msg;
  int type = 0;
  bool compressed = false;
  for (;;) {
    if (Error e = co_await Fill(2)) co_return e;
    const auto* p = static_cast<const unsigned char*>(rbuf_.data().data());
    bool fin = p[0] & 0x80, rsv1 = p[0] & 0x40;
    int op = p[0] & 0x0F;
    bool masked = p[1] & 0x80;
    size_t len7 = p[1] & 0x7F;
    size_t hdr = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (Error e = co_await Fill(hdr)) co_return e;
    p = static_cast<const unsigned char*>(rbuf_.data().data());
    uint64_t len = len7;
    if (len7 == 126) {
      len = uint64_t{p[2]} << 8 | p[3];
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
    }
    bool control = op >= 8;
    if (!masked) co_return co_await Fail(1002, "websocket: client frame not masked");
    if ((p[0] & 0x30) || (rsv1 && (!deflate_ || op == kOpCont || control)))
      co_return co_await Fail(1002, "websocket: unexpected reserved bits");
    if (control && (!fin || len > 125)) co_return co_await Fail(1002, "websocket: invalid control frame");
    if (!control) {
      if (op != kOpCont && op != kOpText && op != kOpBinary) co_return co_await Fail(1002, "websocket: unknown opcode");
      if ((op == kOpCont) != (type != 0)) co_return co_await Fail(1002, "websocket: unexpected continuation");
      if (len > read_limit() || msg.size() + len > read_limit())
        co_return co_await Fail(1009, "websocket: read limit exceeded");
    } else if (op != kOpClose && op != kOpPing && op != kOpPong) {
      co_return co_await Fail(1002, "websocket: unknown opcode");
    }
    if (Error e = co_await Fill(hdr + len)) co_return e;
    p = static_cast<const unsigned char*>(rbuf_.data().data());
    const unsigned char* key = p + hdr - 4;
    std::string payload(reinterpret_cast<const char*>(p + hdr), len);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    rbuf_.consume(hdr + len);

    if (op == kOpPing) {
      std::string head{static_cast<char>(0x80 | kOpPong), static_cast<char>(payload.size())};
      co_await WriteRaw(head, payload, Clock::now() + std::chrono::seconds(10), true);
      continue;
    }
    if (op == kOpPong) continue;
    if (op == kOpClose) {
      uint16_t code = 1005;
      std::string reason;
      if (payload.size() >= 2) {
        code = static_cast<uint16_t>(static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]));
        reason = payload.substr(2);
      }
      if (!close_sent_) {
        close_sent_ = true;
        std::string echo = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
        std::string head{static_cast<char>(0x80 | kOpClose), static_cast<char>(echo.size())};
        co_await WriteRaw(head, echo, Clock::now() + std::chrono::seconds(1), true);
      }
      co_return Error("websocket: close " + std::to_string(code) + (reason.empty() ? "" : " " + reason));
    }
    if (op != kOpCont) {
      type = op;
      compressed = rsv1;
    }
    msg += payload;
    if (!fin) continue;
    if (compressed) {
      Error e = Inflate(msg, read_limit());
      DropStreamsBeforeLogin();
      if (e) co_return co_await Fail(e.text().find("limit") != std::string::npos ? 1009 : 1007, e.text());
    }
    out.type = type;
    out.data = std::move(msg);
    co_return Error();
  }
}

Task<Error> WsConn::WriteData(int type, std::string_view data, TimePoint deadline) {
  return WriteFrameOnStrand(type == kBinaryMessage ? kOpBinary : kOpText, data, deadline);
}

Task<Error> WsConn::WriteControl(int type, std::string_view data, TimePoint deadline) {
  auto run = [](std::shared_ptr<WsConn> self, int type, std::string_view data, TimePoint deadline) -> Task<Error> {
    if (type != kCloseMessage && type != kOpPing && type != kOpPong) co_return Error("websocket: bad write message type");
    co_return co_await self->WriteFrameOnStrand(type, data, deadline);
  };
  return OnStrand(run(std::static_pointer_cast<WsConn>(shared_from_this()), type, data, deadline));
}

Task<Error> WsConn::WriteFrameOnStrand(int opcode, std::string_view data, TimePoint deadline) {
  bool control = opcode >= 8;
  if (control && data.size() > 125) co_return Error("websocket: invalid control frame");
  if (close_sent_) co_return Error("websocket: close sent");
  if (opcode == kOpClose) close_sent_ = true;
  std::string packed;
  bool rsv1 = false;
  if (!control && deflate_ && compress_writes_) {
    Error e = DeflateInto(data, packed);
    DropStreamsBeforeLogin();
    if (e) co_return e;
    data = packed;
    rsv1 = true;
  }
  std::string head;
  head.push_back(static_cast<char>(0x80 | (rsv1 ? 0x40 : 0) | opcode));
  if (data.size() < 126) {
    head.push_back(static_cast<char>(data.size()));
  } else if (data.size() <= 0xFFFF) {
    head.push_back(126);
    head.push_back(static_cast<char>(data.size() >> 8));
    head.push_back(static_cast<char>(data.size() & 0xFF));
  } else {
    head.push_back(127);
    for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((uint64_t{data.size()} >> (8 * i)) & 0xFF));
  }
  co_return co_await WriteRaw(head, data, deadline, control);
}

}  // namespace quorbex::wsmgr
