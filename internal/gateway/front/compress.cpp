#include "internal/gateway/front/compress.h"

#include <cctype>

namespace quorbex::front {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

Encoding ChooseEncoding(std::string_view accept) {
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view entry = Trim(accept.substr(0, comma));
    if (EqualNoCase(entry, "gzip")) return Encoding::gzip;
    if (EqualNoCase(entry, "deflate")) return Encoding::deflate;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return Encoding::none;
}

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::gzip:
      return "gzip";
    case Encoding::deflate:
      return "deflate";
    default:
      return "";
  }
}

StreamCompressor::StreamCompressor(Encoding e, int level) {
  // 15 window bits: zlib format; +16: gzip format.
  int bits = e == Encoding::gzip ? 15 + 16 : 15;
  ready_ = deflateInit2(&z_, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

StreamCompressor::~StreamCompressor() {
  if (ready_) deflateEnd(&z_);
}

Error StreamCompressor::Run(std::string_view in, int flush, std::string& out) {
  if (!ready_) return Error("compress: no deflate stream");
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  unsigned char buf[16384];
  for (;;) {
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return Error("compress: deflate failed");
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z_.avail_out);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_out != 0 && z_.avail_in == 0)) break;
    if (rc == Z_BUF_ERROR && z_.avail_in == 0 && flush != Z_FINISH) break;
  }
  return Error();
}

Error StreamCompressor::Write(std::string_view in, std::string& out) {
  // Pieces larger than what zlib counts in one go are fed in parts.
  constexpr size_t kMax = 1u << 30;
  while (in.size() > kMax) {
    if (Error e = Run(in.substr(0, kMax), Z_NO_FLUSH, out)) return e;
    in.remove_prefix(kMax);
  }
  return Run(in, Z_SYNC_FLUSH, out);
}

Error StreamCompressor::Finish(std::string& out) { return Run({}, Z_FINISH, out); }

Result<std::string> Compress(Encoding e, std::string_view body, int level) {
  StreamCompressor c(e, level);
  std::string out;
  if (Error err = c.Write(body, out)) return err;
  if (Error err = c.Finish(out)) return err;
  return out;
}

}  // namespace quorbex::front
