// The json and math modules of the universe.
#include <cmath>

#include "starlark/builtins.h"
#include "starlark/format.h"

namespace quorbex::starlark {

namespace {

// ---------------------------------------------------------------- json

constexpr int kMaxJsonDepth = 200;

void JsonQuote(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '"') { out += "\\\""; ++i; continue; }
    if (c == '\\') { out += "\\\\"; ++i; continue; }
    if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: out += "\\u00"; out += hex[c >> 4]; out += hex[c & 15];
      }
      ++i;
      continue;
    }
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (cp == 0xFFFD && n == 1) out += "\xEF\xBF\xBD"; else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

void JsonEncode(Thread& th, std::string& out, const Value& v, int depth) {
  if (depth > kMaxJsonDepth) Fail("json.encode: nesting too deep");
  switch (v.kind()) {
    case Kind::kNone: out += "null"; return;
    case Kind::kBool: out += Truth(v) ? "true" : "false"; return;
    case Kind::kInt: out += Repr(v); return;
    case Kind::kFloat: {
      double d = As<Float>(v)->d;
      if (!std::isfinite(d)) Fail("json.encode: cannot encode non-finite float " + FormatFloat(d));
      out += FormatFloat(d, 'r');
      return;
    }
    case Kind::kString: JsonQuote(out, StrOf(v)); return;
    case Kind::kList:
    case Kind::kTuple: {
      out += '[';
      bool first = true;
      Iterate(v, [&](const Value& e) {
        if (!first) out += ',';
        first = false;
        JsonEncode(th, out, e, depth + 1);
      });
      out += ']';
      return;
    }
    case Kind::kDict: {
      std::vector<const HashTable::Entry*> entries;
      for (auto& e : As<Dict>(v)->t.entries) {
        if (e.k.unset()) continue;
        if (!IsString(e.k)) Fail("json.encode: dict has " + TypeNameOf(e.k) + " key, want string");
        entries.push_back(&e);
      }
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return StrOf(a->k) < StrOf(b->k); });
      out += '{';
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        JsonQuote(out, StrOf(entries[i]->k));
        out += ':';
        JsonEncode(th, out, entries[i]->v, depth + 1);
      }
      out += '}';
      return;
    }
    case Kind::kModule: {
      out += '{';
      bool first = true;
      for (auto& [k, m] : As<ModuleValue>(v)->members) {
        if (!first) out += ',';
        first = false;
        JsonQuote(out, k);
        out += ':';
        JsonEncode(th, out, m, depth + 1);
      }
      out += '}';
      return;
    }
    default: Fail("json.encode: cannot encode " + TypeNameOf(v) + " as JSON");
  }
}

class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : s_(s) {}
  Value Parse() {
    Value v = Any(0);
    Space();
    if (i_ != s_.size()) Bad("unexpected character " + QuoteString(s_.substr(i_, 1)) + " after value");
    return v;
  }

 private:
  [[noreturn]] void Bad(const std::string& m) { Fail("json.decode: at offset " + std::to_string(i_) + ", " + m); }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Lit(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) { i_ += w.size(); return true; }
    return false;
  }
  Value Any(int depth) {
    if (depth > kMaxJsonDepth) Bad("nesting too deep");
    Space();
    if (i_ == s_.size()) Bad("unexpected end of input");
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      Value d = MakeDict();
      Space();
      if (i_ < s_.size() && s_[i_] == '}') { ++i_; return d; }
      for (;;) {
        Space();
        if (i_ >= s_.size() || s_[i_] != '"') Bad("expected string key");
        Value k = MakeString(String());
        Space();
        if (i_ >= s_.size() || s_[i_] != ':') Bad("expected ':'");
        ++i_;
        Value v = Any(depth + 1);
        As<Dict>(d)->t.Insert(k, Hash(k), v);
        Space();
        if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
        if (i_ < s_.size() && s_[i_] == '}') { ++i_; return d; }
        Bad("expected ',' or '}'");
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
        Bad("expected ',' or ']'");
      }
    }
    if (c == '"') return MakeString(String());
    if (Lit("true")) return True();
    if (Lit("false")) return False();
    if (Lit("null")) return None();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    Bad("unexpected character " + QuoteString(s_.substr(i_, 1)));
  }
  Value Number() {
    size_t st = i_;
    bool is_float = false;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) Bad("invalid number");
    if (s_[i_] == '0' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) Bad("invalid number");
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) Bad("invalid number");
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) Bad("invalid number");
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    std::string text(s_.substr(st, i_ - st));
    if (is_float) return MakeFloat(std::strtod(text.c_str(), nullptr));
    mpz_t z;
    mpz_init(z);
    mpz_set_str(z, text.c_str(), 10);
    Value v = MpzToInt(z);
    mpz_clear(z);
    return v;
  }
  uint32_t Hex4() {
    if (i_ + 4 > s_.size()) Bad("truncated escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) Bad("invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }
  std::string String() {
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) Bad("unterminated string");
      unsigned char c = s_[i_++];
      if (c == '"') return out;
      if (c < 0x20) Bad("control character in string");
      if (c != '\\') { out += static_cast<char>(c); continue; }
      if (i_ >= s_.size()) Bad("unterminated string");
      char e = s_[i_++];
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
          uint32_t cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            uint32_t lo = Hex4();
            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else { i_ = save; cp = 0xFFFD; }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: Bad("invalid escape");
      }
    }
  }
  std::string_view s_;
  size_t i_ = 0;
};

Value JsonEncodeFn(Thread& th, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  std::string out;
  JsonEncode(th, out, x, 0);
  return MakeString(std::move(out));
}

Value JsonDecodeFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  return JsonParser(StrArg(b.name, "x", x)).Parse();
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
  Value x, prefix, indent;
  UnpackArgs(b.name, a, {"str", "prefix?", "indent?"}, {&x, &prefix, &indent});
  const std::string& s = StrArg(b.name, "str", x);
  JsonParser(s).Parse();  // validates
  return MakeString(Indent(s, prefix.unset() ? "" : StrArg(b.name, "prefix", prefix), indent.unset() ? "\t" : StrArg(b.name, "indent", indent)));
}

Value JsonEncodeIndentFn(Thread& th, Builtin& b, const CallArgs& a) {
  Value x, prefix, indent;
  UnpackArgs(b.name, a, {"x", "prefix?", "indent?"}, {&x, &prefix, &indent});
  std::string out;
  JsonEncode(th, out, x, 0);
  return MakeString(Indent(out, prefix.unset() ? "" : StrArg(b.name, "prefix", prefix), indent.unset() ? "\t" : StrArg(b.name, "indent", indent)));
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
