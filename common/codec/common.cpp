/*
 * Grows the buffer behind a Writer and turns bytes into base64 and back. The encoder claims its
 * whole output at once through room and commit, then fills it by raw pointer. The decoder gathers
 * six bits per character and emits a byte as soon as eight are there.
 */
#include "common/codec/common.h"

#include <algorithm>

namespace quorbex::codec::detail {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Resizing may move the string's buffer, so d_ is taken again and a pointer from an earlier room()
// no longer holds.
void Writer::grow(size_t k) {
  size_t cap = std::max(cap_ * 2, n_ + k + 256);
  s_.resize(cap);
  d_ = s_.data();
  cap_ = cap;
}

void base64_append(Writer& out, std::string_view in) {
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  const size_t total = (in.size() + 2) / 3 * 4;
  char* w = out.room(total);
  out.commit(total);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
}

bool base64_decode(std::string_view in, std::string& out) {
  size_t n = in.size();
  if (n % 4 == 0 && n >= 2 && in[n - 1] == '=') n -= in[n - 2] == '=' ? 2 : 1;
  // One character left over carries six bits, too few for a byte.
  if (n % 4 == 1) return false;
  out.clear();
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int8_t d = digit(static_cast<unsigned char>(in[i]));
    if (d < 0) return false;
    // Older bits may fall off the top: at most the low 12 are still wanted.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits of the last character must be zero, so that every text has one meaning.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace quorbex::codec::detail
