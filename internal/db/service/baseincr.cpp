#include "internal/db/service/baseincr.h"

#include "internal/db/service/names.h"

namespace quorbex::service {

const Error& ErrBaseStr() {
  static const Error e("bad base string");
  return e;
}
const Error& ErrBaseCycle() {
  static const Error e("bad base cycle");
  return e;
}

namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}
}  // namespace

std::string baseIncr(std::string_view s, Error* err) {
  *err = Error();
  if (s.size() != kFirstListKey.size()) {
    *err = ErrBaseStr();
    return std::string(kFirstListKey);
  }
  std::string out(s);
  for (size_t i = out.size(); i-- > 0;) {
    int d = digit(out[i]);
    if (d < 0) {
      *err = ErrBaseStr();
      return std::string(kFirstListKey);
    }
    if (d < 61) {
      out[i] = kBaseAlphabet[d + 1];
      return out;
    }
    out[i] = '0';
  }
  *err = ErrBaseCycle();
  return std::string(kFirstListKey);
}

}  // namespace quorbex::service
