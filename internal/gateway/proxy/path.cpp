#include "internal/gateway/proxy/path.h"

#include "internal/gateway/proxy/table.h"

namespace quorbex::proxy {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one segment; false when it is malformed or must not be forwarded.
bool DecodeSegment(std::string_view seg, std::string& out) {
  out.clear();
  for (size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    if (c == '%') {
      if (i + 2 >= seg.size()) return false;
      int hi = HexVal(seg[i + 1]), lo = HexVal(seg[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/') return false;
    out.push_back(c);
  }
  return out != "..";
}

}  // namespace

ProxyTarget SplitProxyTarget(std::string_view target) {
  ProxyTarget t;
  if (target.find('#') != std::string_view::npos) {
    t.kind = ProxyTarget::refused;
    return t;
  }
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  if (path.substr(0, kProxyPrefix.size()) != kProxyPrefix) {
    t.kind = ProxyTarget::not_found;
    return t;
  }
  std::string_view rest = path.substr(kProxyPrefix.size());
  size_t slash = rest.find('/');
  std::string decoded;
  // Every segment is checked, the name's too.
  for (std::string_view r = rest;;) {
    size_t s = r.find('/');
    if (!DecodeSegment(r.substr(0, s), decoded)) {
      t.kind = ProxyTarget::refused;
      return t;
    }
    if (s == std::string_view::npos) break;
    r.remove_prefix(s + 1);
  }
  if (slash == std::string_view::npos || slash == 0) {
    t.kind = ProxyTarget::not_found;  // "/proxy/NAME" without a path, or no name
    return t;
  }
  DecodeSegment(rest.substr(0, slash), t.name);
  t.target = std::string(rest.substr(slash));
  t.target += query;
  return t;
}

}  // namespace quorbex::proxy
