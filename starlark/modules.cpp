// The json and math modules of the universe.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "starlark/builtins.h"
#include "starlark/format.h"
#include "starlark/unicode.h"

namespace quorbex::starlark {

namespace {

// ---------------------------------------------------------------- json

constexpr int kMaxJsonDepth = 200;

// Strings: printable ASCII with only '"' and '\' escaped; any other string as encoding/json
// writes it (control characters, '<', '>', '&', U+2028, U+2029 escaped, invalid bytes as
// \ufffd), so that texts match the reference runtime's.
void JsonQuote(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  bool plain = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7F; });
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); ++i; continue; }
    if (plain) { out += static_cast<char>(c); ++i; continue; }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += "\\u00"; out += hex[c >> 4]; out += hex[c & 15];
      }
      ++i;
      continue;
    }
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (cp == 0xFFFD && n == 1) out += "\\ufffd";
    else if (cp == 0x2028 || cp == 0x2029) out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

// Encoding: a failure inside a value is prefixed by where it is ("in dict key "k": ",
// "at list index 0: ", "in field .f: "), innermost first.
class JsonEncoder {
 public:
  explicit JsonEncoder(Thread& th) : th_(th) {}
  void Encode(const Value& v, int depth) {
    if (depth > kMaxJsonDepth) Fail("nesting too deep");
    switch (v.kind()) {
      case Kind::kNone: out += "null"; return;
      case Kind::kBool: out += Truth(v) ? "true" : "false"; return;
      case Kind::kInt: out += Repr(v); return;
      case Kind::kFloat: {
        double d = As<Float>(v)->d;
        if (!std::isfinite(d)) Fail("cannot encode non-finite float " + FormatFloat(d));
        out += FormatFloat(d, 'r');
        return;
      }
      case Kind::kString: JsonQuote(out, StrOf(v)); return;
      case Kind::kDict: {
        Enter guard(this, v);
        std::vector<std::pair<Value, Value>> items;
        for (auto& e : As<Dict>(v)->t.entries) if (!e.k.unset()) items.emplace_back(e.k, e.v);
        EncodeObject(items, depth);
        return;
      }
      case Kind::kModule: {
        Enter guard(this, v);
        std::vector<std::pair<std::string, Value>> fields(As<ModuleValue>(v)->members.begin(), As<ModuleValue>(v)->members.end());
        Fields(fields, depth);
        return;
      }
      case Kind::kHost: {
        auto* h = As<HostValue>(v);
        Enter guard(this, v);
        if (h->IsMapping()) {
          EncodeObject(h->Items(), depth);
          return;
        }
        if (h->Iterable()) break;
        std::vector<std::pair<std::string, Value>> fields;
        for (auto& n : h->AttrNames()) fields.emplace_back(n, GetAttr(th_, v, n));
        if (fields.empty()) Fail("cannot encode " + TypeNameOf(v) + " as JSON");
        std::sort(fields.begin(), fields.end(), [](auto& a, auto& b) { return a.first < b.first; });
        Fields(fields, depth);
        return;
      }
      case Kind::kBytes: {
        // A value with attributes encodes as an object of them, and a method cannot.
        std::vector<std::pair<std::string, Value>> fields;
        for (auto& n : AttrNames(v)) fields.emplace_back(n, GetAttr(th_, v, n));
        Fields(fields, depth);
        return;
      }
      default: break;
    }
    // Any other iterable is an array.
    Enter guard(this, v);
    std::vector<Value> elems;
    if (!Iterate(v, [&](const Value& e) { elems.push_back(e); })) Fail("cannot encode " + TypeNameOf(v) + " as JSON");
    out += '[';
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i) out += ',';
      try {
        Encode(elems[i], depth + 1);
      } catch (Error& e) {
        e.msg = "at " + TypeNameOf(v) + " index " + std::to_string(i) + ": " + e.msg;
        throw;
      }
    }
    out += ']';
  }
  std::string out;

 private:
  // Marks a container as being encoded; meeting it again inside itself is a cycle.
  struct Enter {
    Enter(JsonEncoder* e, const Value& v) : e(e) {
      if (std::find(e->path_.begin(), e->path_.end(), v.obj()) != e->path_.end()) Fail("cycle in JSON structure");
      e->path_.push_back(v.obj());
    }
    ~Enter() { e->path_.pop_back(); }
    JsonEncoder* e;
  };
  void EncodeObject(std::vector<std::pair<Value, Value>> items, int depth) {
    for (auto& [k, v] : items) {
      if (!IsString(k)) Fail("dict has " + TypeNameOf(k) + " key, want string");
    }
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return StrOf(a.first) < StrOf(b.first); });
    out += '{';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      JsonQuote(out, StrOf(items[i].first));
      out += ':';
      try {
        Encode(items[i].second, depth + 1);
      } catch (Error& e) {
        e.msg = "in dict key " + Repr(items[i].first) + ": " + e.msg;
        throw;
      }
    }
    out += '}';
  }
  void Fields(const std::vector<std::pair<std::string, Value>>& fields, int depth) {
    out += '{';
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      JsonQuote(out, fields[i].first);
      out += ':';
      try {
        Encode(fields[i].second, depth + 1);
      } catch (Error& e) {
        e.msg = "in field ." + fields[i].first + ": " + e.msg;
        throw;
      }
    }
    out += '}';
  }
  Thread& th_;
  std::vector<const Object*> path_;
};

std::string JsonEncodeText(Thread& th, const Builtin& b, const Value& x) {
  JsonEncoder enc(th);
  try {
    enc.Encode(x, 0);
  } catch (Error& e) {
    e.msg = b.name + ": " + e.msg;
    throw;
  }
  return std::move(enc.out);
}

// A byte as a character literal in decode errors: 'x', '\n', '\x00', and a byte from 0x80 as
// the code point of that value.
std::string JsonChar(unsigned char c) {
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  char buf[16];
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  if (c >= 0x80 && !(UnicodeClassOf(c) & kUniPrint)) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  std::string out = "'";
  AppendUtf8(out, c);
  return out + "'";
}

// Decoding: "json.decode: at offset N, MESSAGE" with the reference runtime's messages.
class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : s_(s) {}
  Value Parse() {
    Value v = Any(0);
    Space();
    if (i_ != s_.size()) Bad(JsonChar(s_[i_]) + " after value", true);
    return v;
  }

 private:
  [[noreturn]] void BadAt(size_t at, const std::string& m) {
    Fail("json.decode: at offset " + std::to_string(at) + ", " + m);
  }
  // unexpected character; at the end of the input: unexpected end of file.
  [[noreturn]] void Bad(const std::string& what, bool unexpected) {
    if (i_ >= s_.size()) BadAt(s_.size(), "unexpected end of file");
    BadAt(i_, unexpected ? "unexpected character " + what : what);
  }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  std::string Here() { return i_ < s_.size() ? JsonChar(s_[i_]) : ""; }
  Value Any(int depth) {
    if (depth > kMaxJsonDepth) BadAt(i_, "nesting too deep");
    Space();
    if (i_ >= s_.size()) Bad("", true);
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      Value d = MakeDict();
      Space();
      if (i_ < s_.size() && s_[i_] == '}') { ++i_; return d; }
      for (;;) {
        Value k = Any(depth + 1);
        if (!IsString(k)) BadAt(i_, "got " + TypeNameOf(k) + " for object key, want string");
        Space();
        if (i_ >= s_.size() || s_[i_] != ':') Bad("after object key, got " + Here() + ", want ':' ", false);
        ++i_;
        Value v = Any(depth + 1);
        As<Dict>(d)->t.Insert(k, Hash(k), v);
        Space();
        if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
        if (i_ < s_.size() && s_[i_] == '}') { ++i_; return d; }
        Bad("in object, got " + Here() + ", want ',' or '}'", false);
      }
    }
    if (c == '[') {
      ++i_;
      std::vector<Value> e;
      Space();
      if (i_ < s_.size() && s_[i_] == ']') { ++i_; return MakeList(); }
      for (;;) {
        e.push_back(Any(depth + 1));
        Space();
        if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
        if (i_ < s_.size() && s_[i_] == ']') { ++i_; return MakeList(std::move(e)); }
        Bad("got " + Here() + ", want ',' or ']'", false);
      }
    }
    if (c == '"') return String();
    if (Lit("true")) return True();
    if (Lit("false")) return False();
    if (Lit("null")) return None();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    Bad(JsonChar(c), true);
  }
  bool Lit(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) { i_ += w.size(); return true; }
    return false;
  }
  // A number: the run of [0-9.eE+-] from here; with any of ".eE+-" after its first character
  // a float, else an exact int.
  Value Number() {
    size_t st = i_;
    ++i_;
    bool is_float = false;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || std::strchr(".eE+-", s_[i_]))) {
      if (!std::isdigit(static_cast<unsigned char>(s_[i_]))) is_float = true;
      ++i_;
    }
    std::string text(s_.substr(st, i_ - st));
    auto bad = [&]() { BadAt(i_, "invalid number: " + text); };
    size_t d = text[0] == '-' ? 1 : 0;
    if (d == text.size()) bad();
    if (text[d] == '0' && d + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[d + 1]))) bad();
    if (is_float) {
      char* end = nullptr;
      double f = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size() || std::isinf(f)) bad();  // underflow reads as 0
      return MakeFloat(f);
    }
    mpz_t z;
    mpz_init(z);
    mpz_set_str(z, text.c_str(), 10);
    Value v = MpzToInt(z);
    mpz_clear(z);
    return v;
  }
  // A string: taken as it stands unless it holds a '\' or a byte from 0x80, which are checked
  // and decoded as encoding/json does (its messages, at the offset after the closing quote).
  Value String() {
    size_t open = i_;
    size_t j = i_ + 1;
    bool plain = true;
    while (j < s_.size() && s_[j] != '"') {
      if (s_[j] == '\\') { plain = false; ++j; }
      else if (static_cast<unsigned char>(s_[j]) >= 0x80) plain = false;
      ++j;
    }
    if (j >= s_.size()) BadAt(open, "unclosed string literal");
    std::string_view body = s_.substr(open + 1, j - open - 1);
    i_ = j + 1;
    if (plain) return MakeString(std::string(body));
    std::string out;
    auto bad = [&](const std::string& m) { BadAt(i_, m); };
    auto quoted = [](unsigned char c) {
      if (c == '\'') return std::string("'\\''");
      if (c == '"') return std::string("'\"'");
      return JsonChar(c);
    };
    auto hex4 = [&](size_t& k) -> int32_t {
      uint32_t v = 0;
      for (int n = 0; n < 4; ++n, ++k) {
        char c = k < body.size() ? body[k] : '"';
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) bad("invalid character " + quoted(c) + " in \\u hexadecimal character escape");
        v = v * 16 + static_cast<uint32_t>(d);
      }
      return static_cast<int32_t>(v);
    };
    for (size_t k = 0; k < body.size();) {
      unsigned char c = body[k];
      if (c < 0x20) bad("invalid character " + quoted(c) + " in string literal");
      if (c >= 0x80) {
        uint32_t cp;
        size_t n = DecodeUtf8(body, k, &cp);
        if (cp == 0xFFFD && n == 1) AppendUtf8(out, 0xFFFD); else out.append(body.substr(k, n));
        k += n;
        continue;
      }
      if (c != '\\') { out += static_cast<char>(c); ++k; continue; }
      ++k;
      char e = body[k++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = static_cast<uint32_t>(hex4(k));
          if (cp >= 0xD800 && cp < 0xDC00 && body.substr(k, 2) == "\\u") {
            size_t save = k;
            k += 2;
            uint32_t lo = static_cast<uint32_t>(hex4(k));
            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else { k = save; cp = 0xFFFD; }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: bad("invalid character " + quoted(static_cast<unsigned char>(e)) + " in string escape code");
      }
    }
    return MakeString(std::move(out));
  }
  std::string_view s_;
  size_t i_ = 0;
};

Value JsonEncodeFn(Thread& th, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  return MakeString(JsonEncodeText(th, b, x));
}

// decode(x, default=...): x by position only; a given default (None too) is returned for text
// that is not JSON.
Value JsonDecodeFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x, def;
  for (size_t k = 0; k < a.nkw; ++k) {
    if (StrOf(a.kw[2 * k]) == "x") FailIn(b, "unexpected keyword argument x");
  }
  UnpackArgs(b.name, a, {"x", "default?"}, {&x, &def});
  const std::string& s = StrArg(b.name, "x", x);
  if (def.unset()) return JsonParser(s).Parse();
  try {
    return JsonParser(s).Parse();
  } catch (const Error&) {
    return def;
  }
}

// indent and encode_indent: one positional argument, prefix and indent by keyword only.
void IndentArgs(const Builtin& b, const CallArgs& a, Value* x, std::string* prefix, std::string* indent) {
  Value p, in;
  UnpackArgs(b.name, CallArgs{nullptr, 0, a.kw, a.nkw}, {"prefix?", "indent?"}, {&p, &in});
  UnpackPositional(b.name, CallArgs{a.pos, a.npos, nullptr, 0}, 1, 1, {x});
  *prefix = p.unset() ? "" : StrArg(b.name, "\"prefix\"", p);
  *indent = in.unset() ? "\t" : StrArg(b.name, "\"indent\"", in);
}

// Re-indents valid JSON text, keeping its tokens as they are.
std::string Indent(std::string_view s, const std::string& prefix, const std::string& indent) {
  std::string out;
  int level = 0;
  auto newline = [&]() {
    out += '\n';
    out += prefix;
    for (int i = 0; i < level; ++i) out += indent;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': break;
      case '"': {
        size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
        out.append(s.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        out += c;
        size_t j = i + 1;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
        if (j < s.size() && (s[j] == '}' || s[j] == ']')) { out += s[j]; i = j; break; }
        ++level;
        newline();
        break;
      }
      case '}':
      case ']':
        --level;
        newline();
        out += c;
        break;
      case ',': out += c; newline(); break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

Value JsonIndentFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  std::string prefix, indent;
  IndentArgs(b, a, &x, &prefix, &indent);
  const std::string& s = StrArg(b.name, "1", x);
  try {
    JsonParser(s).Parse();  // validates
  } catch (Error& e) {
    e.msg = b.name + e.msg.substr(e.msg.find(':'));
    throw;
  }
  return MakeString(Indent(s, prefix, indent));
}

Value JsonEncodeIndentFn(Thread& th, Builtin& b, const CallArgs& a) {
  Value x;
  std::string prefix, indent;
  IndentArgs(b, a, &x, &prefix, &indent);
  return MakeString(Indent(JsonEncodeText(th, b, x), prefix, indent));
}

// ---------------------------------------------------------------- math

// A math argument as a float: an int through the checked conversion, bool refused. `param` is the
// argument's position for the error text; 0 leaves the text without a prefix.
double Num(const Builtin& b, const Value& v, int param = 1) {
  if (v.kind() == Kind::kFloat) return As<Float>(v)->d;
  if (IsInt(v)) return IntToFloat(v);
  std::string conv = "got " + TypeNameOf(v) + ", want float or int";
  if (param == 0) Fail(conv);
  FailIn(b, "for parameter " + std::to_string(param) + ": " + conv);
}

using F1 = double (*)(double);
using F2 = double (*)(double, double);
// The C function behind a one- or two-argument math built-in is kept in its data field.
Value Math1(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  return MakeFloat(reinterpret_cast<F1>(b.data)(Num(b, x)));
}
Value Math2(Thread&, Builtin& b, const CallArgs& a) {
  Value x, y;
  UnpackPositional(b.name, a, 2, 2, {&x, &y});
  double dx = Num(b, x, 1);
  return MakeFloat(reinterpret_cast<F2>(b.data)(dx, Num(b, y, 2)));
}
#define QX_WRAP1(name, expr) double name(double x) { return expr; }
#define QX_WRAP2(name, expr) double name(double x, double y) { return expr; }
QX_WRAP1(Acos, std::acos(x))
QX_WRAP1(Acosh, std::acosh(x))
QX_WRAP1(Asin, std::asin(x))
QX_WRAP1(Asinh, std::asinh(x))
QX_WRAP1(Atan, std::atan(x))
QX_WRAP2(Atan2, std::atan2(x, y))
QX_WRAP1(Atanh, std::atanh(x))
QX_WRAP2(Copysign, std::copysign(x, y))
QX_WRAP1(Cos, std::cos(x))
QX_WRAP1(Cosh, std::cosh(x))
QX_WRAP1(Exp, std::exp(x))
QX_WRAP1(Fabs, std::fabs(x))
QX_WRAP1(Gamma, std::tgamma(x))
QX_WRAP2(Hypot, std::hypot(x, y))
QX_WRAP2(Pow, std::pow(x, y))
QX_WRAP1(Sin, std::sin(x))
QX_WRAP1(Sinh, std::sinh(x))
QX_WRAP1(Tan, std::tan(x))
QX_WRAP1(Tanh, std::tanh(x))
#undef QX_WRAP1
#undef QX_WRAP2

// ceil and floor: an int stays as it is; other values fail without the function's name.
Value MathRounding(const CallArgs& a, const Builtin& b, double (*f)(double)) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  if (IsInt(x)) return x;
  return FloatToInt(f(Num(b, x, 0)));
}
Value MathFloor(Thread&, Builtin& b, const CallArgs& a) { return MathRounding(a, b, std::floor); }
Value MathCeil(Thread&, Builtin& b, const CallArgs& a) { return MathRounding(a, b, std::ceil); }

// No domain errors: sqrt(-1) is nan, as the C function gives.
Value MathSqrt(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  return MakeFloat(std::sqrt(Num(b, x)));
}

// ln x / ln base: log(0) is -inf and log(-1) nan; base 1 alone fails (a zero divisor).
Value MathLog(Thread&, Builtin& b, const CallArgs& a) {
  Value x, base;
  UnpackPositional(b.name, a, 1, 2, {&x, &base});
  double d = Num(b, x, 0);
  if (base.unset()) return MakeFloat(std::log(d));
  double bd = Num(b, base, 0);
  if (bd == 1) Fail("division by zero");
  return MakeFloat(std::log(d) / std::log(bd));
}

Value MathRound(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  return MakeFloat(std::round(Num(b, x)));
}

double Degrees(double x) { return x * 180.0 / M_PI; }
double Radians(double x) { return x * M_PI / 180.0; }
double Remainder(double x, double y) { return std::remainder(x, y); }
double Mod(double x, double y) { return std::fmod(x, y); }

Value MathIsPred(Builtin& b, const CallArgs& a, int which) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  double d = Num(b, x);
  return Bool(which == 0 ? std::isnan(d) : which == 1 ? std::isinf(d) : std::isfinite(d));
}
Value MathIsnan(Thread&, Builtin& b, const CallArgs& a) { return MathIsPred(b, a, 0); }
Value MathIsinf(Thread&, Builtin& b, const CallArgs& a) { return MathIsPred(b, a, 1); }
Value MathIsfinite(Thread&, Builtin& b, const CallArgs& a) { return MathIsPred(b, a, 2); }

}  // namespace

void RegisterJson(void (*add)(std::string, Value)) {
  auto* m = new ModuleValue("json");
  Value mv = Value::Adopt(m);
  auto fn = [&](const char* n, BuiltinFn f) { m->Set(n, MakeBuiltin(std::string("json.") + n, f)); };
  fn("encode", JsonEncodeFn);
  fn("decode", JsonDecodeFn);
  fn("indent", JsonIndentFn);
  fn("encode_indent", JsonEncodeIndentFn);
  for (auto& [k, v] : m->members) v.obj()->flags |= kImmortal | kFrozen;
  add("json", mv);
}

void RegisterMath(void (*add)(std::string, Value)) {
  auto* m = new ModuleValue("math");
  Value mv = Value::Adopt(m);
  // Math functions go by their bare names in errors (sqrt: ...).
  auto fn = [&](const char* n, BuiltinFn f) { m->Set(n, MakeBuiltin(n, f)); };
  auto f1 = [&](const char* n, F1 f) {
    Value b = MakeBuiltin(n, Math1);
    As<Builtin>(b)->data = reinterpret_cast<void*>(f);
    m->Set(n, b);
  };
  auto f2 = [&](const char* n, F2 f) {
    Value b = MakeBuiltin(n, Math2);
    As<Builtin>(b)->data = reinterpret_cast<void*>(f);
    m->Set(n, b);
  };
  f1("acos", Acos);
  f1("acosh", Acosh);
  f1("asin", Asin);
  f1("asinh", Asinh);
  f1("atan", Atan);
  f2("atan2", Atan2);
  f1("atanh", Atanh);
  fn("ceil", MathCeil);
  f2("copysign", Copysign);
  f1("cos", Cos);
  f1("cosh", Cosh);
  f1("degrees", Degrees);
  f1("exp", Exp);
  f1("fabs", Fabs);
  fn("floor", MathFloor);
  f1("gamma", Gamma);
  f2("hypot", Hypot);
  fn("is_finite", MathIsfinite);
  fn("is_inf", MathIsinf);
  fn("is_nan", MathIsnan);
  fn("log", MathLog);
  f2("mod", Mod);
  f2("pow", Pow);
  f1("radians", Radians);
  f2("remainder", Remainder);
  fn("round", MathRound);
  f1("sin", Sin);
  f1("sinh", Sinh);
  fn("sqrt", MathSqrt);
  f1("tan", Tan);
  f1("tanh", Tanh);
  m->Set("e", MakeFloat(M_E));
  m->Set("pi", MakeFloat(M_PI));
  m->Set("inf", MakeFloat(INFINITY));
  m->Set("nan", MakeFloat(NAN));
  for (auto& [k, v] : m->members) v.obj()->flags |= kImmortal | kFrozen;
  add("math", mv);
}

}  // namespace quorbex::starlark
