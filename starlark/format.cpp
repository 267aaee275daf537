#include "starlark/format.h"

#include <cmath>

#include "starlark/ops.h"

namespace quorbex::starlark {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a surrogate encodes nothing
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = s[i];
  if (c < 0x80) { *cp = c; return 1; }
  size_t n;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) { n = 2; v = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; v = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; v = c & 0x07; }
  else { *cp = 0xFFFD; return 1; }
  if (i + n > s.size()) { *cp = 0xFFFD; return 1; }
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) { *cp = 0xFFFD; return 1; }
    v = (v << 6) | (d & 0x3F);
  }
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = 0xFFFD;
    return 1;
  }
  *cp = v;
  return n;
}

namespace {

std::string IntText(const Value& v, int base, bool upper) {
  mpz_t z;
  mpz_init(z);
  IntToMpz(v, z);
  std::string s(mpz_sizeinbase(z, base) + 2, '\0');
  mpz_get_str(s.data(), upper ? -base : base, z);
  s.resize(std::strlen(s.c_str()));
  mpz_clear(z);
  return s;
}

void FormatOne(std::string& out, char c, const Value& arg) {
  switch (c) {
    case 's': out += ToStr(arg); return;
    case 'r': ReprTo(out, arg); return;
    case 'd':
    case 'i':
    case 'o':
    case 'x':
    case 'X': {
      Value v = arg;
      const std::string what = std::string("%") + c + " format requires integer: ";
      if (v.kind() == Kind::kFloat) {
        double d = As<Float>(v)->d;
        if (const char* e = FloatToIntError(d)) Fail(what + e);
        v = FloatToInt(d);
      }
      if (!IsInt(v)) Fail(what + "cannot convert " + TypeNameOf(arg) + " to int");
      int base = (c == 'o') ? 8 : (c == 'x' || c == 'X') ? 16 : 10;
      out += IntText(v, base, c == 'X');
      return;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      double d;
      if (arg.kind() == Kind::kFloat) d = As<Float>(arg)->d;
      else if (IsInt(arg)) d = IntToFloat(arg);
      else Fail(std::string("%") + c + " format requires float, not " + TypeNameOf(arg));
      char lc = static_cast<char>(std::tolower(c));
      std::string s = FormatFloat(d, lc);
      if (std::isupper(static_cast<unsigned char>(c)) && std::isfinite(d)) for (auto& ch : s) ch = static_cast<char>(std::toupper(ch));
      out += s;
      return;
    }
    case 'c':
      if (IsString(arg)) {
        uint32_t cp;
        const std::string& s = StrOf(arg);
        if (s.empty() || DecodeUtf8(s, 0, &cp) != s.size()) Fail("%c format requires a single-character string");
        out += s;
        return;
      }
      if (IsInt(arg)) {
        int64_t cp;
        if (!IntToInt64(arg, &cp) || cp < 0 || cp > 0x10FFFF) Fail("%c format requires a valid Unicode code point, got " + Repr(arg));
        AppendUtf8(out, static_cast<uint32_t>(cp));
        return;
      }
      Fail("%c format requires int or single-character string, not " + TypeNameOf(arg));
    default:
      Fail(std::string("unknown conversion %") + c);
  }
}

}  // namespace

Value FormatPercent(std::string_view f, const Value& args) {
  std::string out;
  size_t argi = 0;
  const Value* items = nullptr;
  size_t nitems = 1;
  if (args.kind() == Kind::kTuple) {
    items = As<Tuple>(args)->data();
    nitems = As<Tuple>(args)->n;
  } else {
    items = &args;
  }
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') { out += c; continue; }
    if (++i == f.size()) Fail("incomplete format");
    c = f[i];
    if (c == '%') { out += '%'; continue; }
    if (c == '(') {
      size_t close = f.find(')', i);
      if (close == std::string_view::npos) Fail("incomplete format key");
      std::string key(f.substr(i + 1, close - i - 1));
      if (args.kind() != Kind::kDict) Fail("format requires a mapping");
      bool found;
      Value v = DictGet(args, MakeString(key), &found);
      if (!found) Fail("key " + QuoteString(key) + " not in dict");
      i = close + 1;
      if (i == f.size()) Fail("incomplete format");
      FormatOne(out, f[i], v);
      continue;
    }
    if (argi >= nitems) Fail("not enough arguments for format string");
    FormatOne(out, c, items[argi++]);
  }
  if (argi < nitems && args.kind() != Kind::kDict) Fail("too many arguments for format string");
  return MakeString(std::move(out));
}

Value FormatBraces(std::string_view f, const CallArgs& a) {
  std::string out;
  int mode = 0;  // 0 unknown, 1 automatic, 2 manual
  size_t auto_i = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') { out += '}'; ++i; continue; }
      Fail("format: single '}' in format");
    }
    if (c != '{') { out += c; continue; }
    if (i + 1 < f.size() && f[i + 1] == '{') { out += '{'; ++i; continue; }
    size_t close = f.find('}', i);
    if (close == std::string_view::npos) Fail("format: unmatched '{' in format");
    std::string_view field = f.substr(i + 1, close - i - 1);
    i = close;
    char conv = 's';
    if (auto bang = field.find('!'); bang != std::string_view::npos) {
      std::string_view cv = field.substr(bang + 1);
      if (cv != "s" && cv != "r") Fail("format: unknown conversion " + QuoteString(cv));
      conv = cv[0];
      field = field.substr(0, bang);
    }
    if (field.find(':') != std::string_view::npos) Fail("format: format options are not supported in replacement fields");
    Value arg;
    if (field.empty()) {
      if (mode == 2) Fail("format: cannot switch from manual field numbering to automatic field numbering");
      mode = 1;
      if (auto_i >= a.npos) Fail("format: tuple index out of range");
      arg = a.pos[auto_i++];
    } else if (field[0] >= '0' && field[0] <= '9') {
      if (mode == 1) Fail("format: cannot switch from automatic field numbering to manual field numbering");
      mode = 2;
      size_t k = 0;
      for (char d : field) {
        if (d < '0' || d > '9' || k > 1000000) Fail("format: invalid field " + QuoteString(field));
        k = k * 10 + static_cast<size_t>(d - '0');
      }
      if (k >= a.npos) Fail("format: tuple index out of range");
      arg = a.pos[k];
    } else {
      bool found = false;
      for (size_t k = 0; k < a.nkw; ++k) {
        if (StrOf(a.kw[2 * k]) == field) { arg = a.kw[2 * k + 1]; found = true; }
      }
      if (!found) Fail("format: keyword " + std::string(field) + " not found");
    }
    if (conv == 'r') ReprTo(out, arg); else out += ToStr(arg);
  }
  return MakeString(std::move(out));
}

}  // namespace quorbex::starlark
