// The universe: the language's built-in functions, and the registry of universal names.
#include "starlark/builtins.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "starlark/format.h"

namespace quorbex::starlark {

// Supplies the functions and constants a Starlark program can use without defining them, held in
// one process-wide map from name to value. The first use of Universe, SetUniversal or
// UniverseNames runs Init once, which fills the map through Add and hands Add as a callback to
// RegisterJson and RegisterMath. At a call, a builtin gets its arguments as CallArgs: npos values
// in pos, and nkw name and value pairs laid flat in kw, the name at 2k and the value at 2k+1. It
// unpacks and checks them, then returns a Value or leaves through Fail or FailIn, which do not
// return.
void UpdateDict(const std::string& fn, const Value& d, const CallArgs& a);
void RegisterJson(void (*add)(std::string, Value));
void RegisterMath(void (*add)(std::string, Value));

namespace {

// Built on first use, so it does not depend on the order of static initialisation. The transparent
// std::less<> lets Universe search with a string_view without building a std::string.
std::map<std::string, Value, std::less<>>& Table() {
  // Never destroyed: the values stay reachable until the process ends.
  static auto* t = new std::map<std::string, Value, std::less<>>();
  return *t;
}

// Sets the flags on v's own object only and does not visit values it contains. Values without an
// object, such as small integers, pass through unchanged.
Value Immortal(Value v) {
  if (v.is_obj()) v.obj()->flags |= kImmortal | kFrozen;
  return v;
}

// A name already in the map gets its value replaced, since operator[] finds the existing entry.
void Add(std::string name, Value v) { Table()[std::move(name)] = Immortal(std::move(v)); }
void AddFn(const char* name, BuiltinFn fn) { Add(name, MakeBuiltin(name, fn)); }

// Hints are the keywords the builtin accepts; when Nearest returns an empty string the message
// ends without a suggestion.
[[noreturn]] void UnexpectedKeyword(const Builtin& b, const Value& name, std::vector<std::string> hints) {
  std::string near = Nearest(StrOf(name), hints);
  FailIn(b, "unexpected keyword argument " + Repr(name) + (near.empty() ? "" : " (did you mean " + near + "?)"));
}

// A function argument (key): None is refused as any non-callable is. A parameter given by
// keyword is named in quotes, one given by position bare.
void NeedCallable(const Builtin& b, const char* param, const Value& v, bool by_keyword) {
  Kind k = v.kind();
  if (k == Kind::kFunction || k == Kind::kBuiltin) return;
  std::string p = by_keyword ? "\"" + std::string(param) + "\"" : param;
  FailIn(b, "for parameter " + p + ": got " + TypeNameOf(v) + ", want callable");
}

// Integers go through CompareOp and Unary rather than machine arithmetic, because a Starlark int
// may not fit in 64 bits. For floats, fabs also turns -0.0 into 0.0.
Value Abs(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  if (x.kind() == Kind::kFloat) return MakeFloat(std::fabs(As<Float>(x)->d));
  if (!IsInt(x)) Fail("got " + TypeNameOf(x) + ", want int or float");
  if (CompareOp(LT, x, Value::Small(0))) return Unary(UMINUS, x);
  return x;
}

// One loop serves both functions: the first element whose truth equals the flag decides the
// result, and running out gives the opposite. So an empty iterable yields False for any and True
// for all.
Value AnyAll(Builtin& b, const CallArgs& a, bool any) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  for (auto& v : Elements(b.name, x)) if (Truth(v) == any) return Bool(any);
  return Bool(!any);
}
Value Any(Thread&, Builtin& b, const CallArgs& a) { return AnyAll(b, a, true); }
Value All(Thread&, Builtin& b, const CallArgs& a) { return AnyAll(b, a, false); }

Value BoolFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 0, 1, {&x});
  // Called without an argument, x stays unset and the result is False; Truth is then not
  // consulted.
  return Bool(!x.unset() && Truth(x));
}

Value BytesFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  if (IsString(x)) {
    // Invalid UTF-8 sequences become U+FFFD.
    const std::string& s = StrOf(x);
    std::string out;
    for (size_t i = 0; i < s.size();) {
      uint32_t cp;
      size_t n = DecodeUtf8(s, i, &cp);
      // The length tells a decoding error from a real U+FFFD: an error consumes one byte, while
      // the genuine character takes three in UTF-8 and is copied as it stands. The two bytes 'a'
      // 0xFF therefore become four: 'a' and the three bytes of U+FFFD.
      if (cp == 0xFFFD && n == 1) AppendUtf8(out, cp); else out.append(s, i, n);
      i += n;
    }
    return MakeBytes(std::move(out));
  }
  if (x.kind() == Kind::kBytes) return x;
  std::string out;
  for (auto& v : Elements(b.name, x)) {
    int64_t c;
    // One byte is appended per accepted element, so out.size() is the index of the element being
    // checked. The conversion must come before the range tests, which read the c it sets.
    if (!IsInt(v) || !IntToInt64(v, &c) || c < 0 || c > 255) FailIn(b, "at index " + std::to_string(out.size()) + ", " + Repr(v) + " out of range (want value in unsigned 8-bit range)");
    out += static_cast<char>(c);
  }
  return MakeBytes(std::move(out));
}

// chr and ord: one argument, no keywords (their own texts).
void OneArgNoKeywords(const Builtin& b, const CallArgs& a) {
  if (a.nkw) Fail(b.name + " does not accept keyword arguments");
  if (a.npos != 1) FailIn(b, "got " + std::to_string(a.npos) + " arguments, want 1");
}

Value Chr(Thread&, Builtin& b, const CallArgs& a) {
  OneArgNoKeywords(b, a);
  const Value& x = a.pos[0];
  if (!IsInt(x)) FailIn(b, "got " + TypeNameOf(x) + ", want int");
  int64_t i;
  // The first of three range checks, each with its own text: 2^40 stops here, -1 at the next one,
  // and 0x110000 at the last, reported as U+110000.
  if (!IntToInt64(x, &i) || i < INT32_MIN || i > INT32_MAX) FailIn(b, Repr(x) + " out of range");
  if (i < 0) FailIn(b, "Unicode code point " + std::to_string(i) + " out of range (<0)");
  if (i > 0x10FFFF) {
    // The checks above cap i at 0x7FFFFFFF, so at most eight hex digits and the terminator are
    // written.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(i));
    FailIn(b, std::string("Unicode code point U+") + hex + " out of range (>0x10FFFF)");
  }
  std::string out;
  AppendUtf8(out, static_cast<uint32_t>(i));  // a surrogate becomes U+FFFD
  return MakeString(std::move(out));
}

Value Ord(Thread&, Builtin& b, const CallArgs& a) {
  OneArgNoKeywords(b, a);
  const Value& x = a.pos[0];
  if (x.kind() == Kind::kBytes) {
    const std::string& s = StrOf(x);
    if (s.size() != 1) FailIn(b, "bytes has length " + std::to_string(s.size()) + ", want 1");
    // The unsigned cast keeps bytes from 0x80 up positive where char is signed: 0xFF gives 255,
    // not -1.
    return Value::Small(static_cast<unsigned char>(s[0]));
  }
  if (!IsString(x)) FailIn(b, "got " + TypeNameOf(x) + ", want string or bytes");
  const std::string& s = StrOf(x);
  uint32_t cp = 0;
  size_t n = 0;
  // Decodes the whole string to count its code points, so the error can state the number. cp holds
  // the last one decoded, which is the only one when n is 1; an empty string leaves n at 0 and is
  // refused.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeUtf8(s, i, &cp);
  if (n != 1) FailIn(b, "string encodes " + std::to_string(n) + " Unicode code points, want 1");
  return Value::Small(cp);
}

Value DictFn(Thread&, Builtin& b, const CallArgs& a) {
  Value d = MakeDict();
  // UpdateDict gets the call's arguments unexamined, so checking them is left to it.
  UpdateDict(b.name, d, a);
  return d;
}

Value Dir(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  std::vector<std::string> names = AttrNames(x);
  // Sorting makes the result independent of the order in which AttrNames lists the names.
  std::sort(names.begin(), names.end());
  std::vector<Value> out;
  for (auto& n : names) out.push_back(MakeString(n));
  return MakeList(std::move(out));
}

Value Enumerate(Thread&, Builtin& b, const CallArgs& a) {
  Value x, start;
  UnpackArgs(b.name, a, {"x", "start?"}, {&x, &start});
  // The counter is a Value advanced with IntAdd, so a start beyond 64 bits works too. With start
  // 5, two elements are paired with 5 and 6.
  Value i = start.unset() ? Value::Small(0) : start;
  if (!IsInt(i)) FailIn(b, "for parameter start: got " + TypeNameOf(i) + ", want int");
  std::vector<Value> out;
  for (auto& v : Elements(b.name, x)) {
    out.push_back(MakeTuple({i, v}));
    i = IntAdd(i, Value::Small(1));
  }
  return MakeList(std::move(out));
}

Value FailFn(Thread&, Builtin& b, const CallArgs& a) {
  std::string sep = " ";
  // Keywords are read before the message is built, since sep is needed between the arguments:
  // fail(1, 2, sep="-") gives "fail: 1-2".
  for (size_t k = 0; k < a.nkw; ++k) {
    if (StrOf(a.kw[2 * k]) != "sep") UnexpectedKeyword(b, a.kw[2 * k], {"sep"});
    sep = StrArg(b.name, "sep", a.kw[2 * k + 1]);
  }
  std::string msg = "fail: ";
  for (size_t i = 0; i < a.npos; ++i) {
    if (i) msg += sep;
    msg += ToStr(a.pos[i]);
  }
  Fail(msg);
}

// A float literal as float() reads it: decimal or hexadecimal (0x1p-2) syntax, or [+-]inf,
// [+-]infinity, [+-]nan in any case. Fails with the language's texts.
double ParseFloat(const std::string& s) {
  // Must come first, because the sign test below reads body[0].
  if (s.empty()) Fail("float: empty string");
  std::string l = s;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = l;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // These words are settled here, so an infinity that strtod returns further down can only mean
  // overflow, as with "1e400".
  if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  // The prefix alone is not enough for a hexadecimal literal: the check after the loop also
  // demands a 'p' exponent. So "0x1p-2" gives 0.25, while "0x1" is refused.
  bool hex = body.size() > 2 && body[0] == '0' && body[1] == 'x';
  bool digits = false;
  // This scan is stricter than strtod, which would also take leading white space and forms such as
  // "nan(1)". It looks at the characters up to the exponent letter and notes whether a digit
  // occurs, so "." and a lone sign fail.
  for (size_t i = hex ? 2 : 0; i < body.size(); ++i) {
    char c = body[i];
    bool digit = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digit) {
      digits = true;
      continue;
    }
    if (c != '.' && c != '+' && c != '-' && c != (hex ? 'p' : 'e')) Fail("invalid float literal: " + s);
    if (c == (hex ? 'p' : 'e')) break;  // the exponent's digits are decimal; strtod checks the rest
  }
  if (!digits || (hex && body.find('p') == std::string_view::npos)) Fail("invalid float literal: " + s);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so anything left over makes the literal
  // invalid: for "1e" it stops before the 'e'.
  if (end != s.c_str() + s.size()) Fail("invalid float literal: " + s);
  if (std::isinf(d)) Fail("floating-point number too large");
  return d;
}

Value FloatFn(Thread&, Builtin& b, const CallArgs& a) {
  if (a.nkw) Fail("float does not accept keyword arguments");
  if (a.npos > 1) Fail("float got " + std::to_string(a.npos) + " arguments, wants 1");
  // Has to precede the read of pos[0], which exists only when an argument was given.
  if (a.npos == 0) return MakeFloat(0);
  const Value& x = a.pos[0];
  switch (x.kind()) {
    case Kind::kBool: return MakeFloat(Truth(x) ? 1 : 0);
    case Kind::kFloat: return x;
    case Kind::kInt: return MakeFloat(IntToFloat(x));
    case Kind::kString: return MakeFloat(ParseFloat(StrOf(x)));
    default: Fail("float got " + TypeNameOf(x) + ", want number or string");
  }
}

Value Getattr(Thread& th, Builtin& b, const CallArgs& a) {
  Value x, name, d;
  UnpackPositional(b.name, a, 2, 3, {&x, &name, &d});
  const std::string& n = StrArg(b.name, "name", name);
  // Without a default, an error raised by the lookup passes to the caller and a missing attribute
  // becomes a failure. With one, both cases return the default.
  if (d.unset()) {
    Value v = GetAttrOrUnset(th, x, n);
    if (v.unset()) FailIn(b, TypeNameOf(x) + " has no ." + n + " field or method");  // no hint here
    return v;
  }
  try {
    Value v = GetAttrOrUnset(th, x, n);
    return v.unset() ? d : v;
  } catch (Error&) {
    return d;
  }
}

Value Hasattr(Thread& th, Builtin& b, const CallArgs& a) {
  Value x, name;
  UnpackPositional(b.name, a, 2, 2, {&x, &name});
  const std::string& n = StrArg(b.name, "name", name);
  // An attribute whose lookup raises an Error counts as absent, matching getattr with a default.
  try {
    return Bool(!GetAttrOrUnset(th, x, n).unset());
  } catch (Error&) {
    return False();
  }
}

Value HashFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  if (!IsString(x) && x.kind() != Kind::kBytes) FailIn(b, "got " + TypeNameOf(x) + ", want string or bytes");
  // The language fixes this hash: s[0]*31^(n-1) + ... + s[n-1] in 32-bit arithmetic, over the
  // UTF-16 code units of a string (the bytes of a bytes value).
  uint32_t h = 0;
  const std::string& s = StrOf(x);
  if (x.kind() == Kind::kBytes) {
    // Unsigned arithmetic wraps modulo 2^32, as the definition needs. For the bytes "ab" this
    // gives 31 * 97 + 98 = 3105.
    for (unsigned char c : s) h = 31 * h + c;
  } else {
    for (size_t i = 0; i < s.size();) {
      uint32_t cp;
      i += DecodeUtf8(s, i, &cp);
      // Code points above the 16-bit range count as two UTF-16 units. U+1F600 less 0x10000 is
      // 0xF600, which splits into 0xD83D and 0xDE00.
      if (cp >= 0x10000) {
        h = 31 * h + (0xD800 + ((cp - 0x10000) >> 10));
        h = 31 * h + (0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        h = 31 * h + cp;
      }
    }
  }
  // The cast makes the result signed, so a hash with its top bit set comes back negative.
  return MakeInt(static_cast<int32_t>(h));
}

// Expects base to be 0 or 2 to 36, which IntFn checks before calling.
Value IntFromString(Builtin& b, const std::string& text, int64_t base) {
  std::string s = text;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) { neg = s[i] == '-'; ++i; }
  auto bad = [&]() -> Value {
    FailIn(b, "invalid literal with base " + std::to_string(base) + ": " + text);
  };
  std::string digits = s.substr(i);
  auto prefix = [&](char c) {
    return digits.size() >= 2 && digits[0] == '0' && std::tolower(static_cast<unsigned char>(digits[1])) == c;
  };
  int eff = static_cast<int>(base);
  // Base 0 takes the base from the prefix: "0x1f" is 31 and "0b11" is 3. Without a prefix it is
  // decimal and a leading zero is refused, so "010" fails here but reads as 10 under an explicit
  // base 10.
  if (base == 0) {
    if (prefix('x')) { eff = 16; digits = digits.substr(2); }
    else if (prefix('o')) { eff = 8; digits = digits.substr(2); }
    else if (prefix('b')) { eff = 2; digits = digits.substr(2); }
    else {
      eff = 10;
      if (digits.size() > 1 && digits[0] == '0') return bad();
    }
  } else if ((base == 16 && prefix('x')) || (base == 8 && prefix('o')) || (base == 2 && prefix('b'))) {
    digits = digits.substr(2);
  }
  // Catches an empty text, a lone sign and a bare prefix such as "0x".
  if (digits.empty()) return bad();
  for (char c : digits) {
    // Letters of either case continue after 9, so 'f' is 15; 99 lies above every base and rejects
    // all other characters. This loop is the real validation: mpz_set_str skips white space, and
    // its return value is not looked at below.
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10 : 99;
    if (d >= eff) return bad();
  }
  mpz_t z;
  mpz_init(z);
  mpz_set_str(z, digits.c_str(), eff);
  if (neg) mpz_neg(z, z);
  Value v = MpzToInt(z);
  mpz_clear(z);
  return v;
}

Value IntFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x, basev;
  UnpackArgs(b.name, a, {"x", "base?"}, {&x, &basev});
  if (IsString(x)) {
    int64_t base = 10;
    if (!basev.unset() && (!IntToInt64(basev, &base) || base < INT32_MIN || base > INT32_MAX)) {
      FailIn(b, "for base, got " + TypeNameOf(basev) + ", want int");
    }
    // Zero is let through because IntFromString reads it as "take the base from the prefix".
    if (base != 0 && (base < 2 || base > 36)) FailIn(b, "base must be an integer >= 2 && <= 36");
    return IntFromString(b, StrOf(x), base);
  }
  // Strings have returned by now, so a base given with any other type is an error, even in int(3,
  // 10).
  if (!basev.unset()) FailIn(b, "can't convert non-string with explicit base");
  switch (x.kind()) {
    case Kind::kBool: return Value::Small(Truth(x) ? 1 : 0);
    case Kind::kInt: return x;
    case Kind::kFloat: {
      double d = As<Float>(x)->d;
      // Returns a message for a float that cannot be converted and null otherwise, so it has to
      // run before FloatToInt.
      if (const char* e = FloatToIntError(d)) FailIn(b, e);
      return FloatToInt(d);
    }
    default: FailIn(b, "cannot convert " + TypeNameOf(x) + " to int");
  }
}

Value LenFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  int64_t n = Len(x);
  // A negative length is how Len reports a value that has none.
  if (n < 0) FailIn(b, "value of type " + TypeNameOf(x) + " has no len");
  return MakeInt(n);
}

Value ListFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 0, 1, {&x});
  if (x.unset()) return MakeList();
  return MakeList(Elements(b.name, x));
}

Value TupleFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 0, 1, {&x});
  if (x.unset()) return Value::Adopt(Tuple::Make(0));
  // The tuple itself is returned rather than a copy; tuples are immutable in Starlark, so sharing
  // it cannot be noticed.
  if (x.kind() == Kind::kTuple) return x;
  return MakeTuple(Elements(b.name, x));
}

Value SetFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 0, 1, {&x});
  Value s = MakeSet();
  if (x.unset()) return s;
  // A set is a Dict object whose entries carry an unset Value; only the keys matter.
  auto& t = As<Dict>(s)->t;
  for (auto& v : Elements(b.name, x)) t.Insert(v, HashIn(b.name, v), Value());
  return s;
}

Value MinMax(Thread& th, Builtin& b, const CallArgs& a, bool max) {
  Value key, def;
  for (size_t k = 0; k < a.nkw; ++k) {
    const std::string& n = StrOf(a.kw[2 * k]);
    if (n == "key") key = a.kw[2 * k + 1];
    else if (n == "default") def = a.kw[2 * k + 1];
    else UnexpectedKeyword(b, a.kw[2 * k], {"key"});
  }
  if (a.npos == 0) Fail(b.name + " requires at least one positional argument");
  std::vector<Value> items;
  if (a.npos == 1) items = Elements(b.name, a.pos[0]);
  else {
    if (!def.unset()) FailIn(b, "cannot set default with multiple positional arguments");
    items.assign(a.pos, a.pos + a.npos);
  }
  // An empty input returns the default before key is looked at, so a key that is not callable goes
  // unreported in that case.
  if (items.empty()) {
    if (!def.unset()) return def;
    FailIn(b, "argument is an empty sequence");
  }
  if (!key.unset()) NeedCallable(b, "key", key, true);
  bool use_key = !key.unset();
  Value best = items[0];
  // The winner's key is kept beside it, so the key function runs once per item, in input order.
  // The CallArgs passes one positional argument by pointing into items, which stays unchanged
  // throughout.
  Value best_k = use_key ? th.Call(key, CallArgs{&items[0], 1, nullptr, 0}) : items[0];
  for (size_t i = 1; i < items.size(); ++i) {
    Value k = use_key ? th.Call(key, CallArgs{&items[i], 1, nullptr, 0}) : items[i];
    // The comparison is strict, so the earliest of equal items wins: max([1, -1], key=abs) returns
    // 1.
    if (CompareOp(max ? GT : LT, k, best_k)) {
      best = items[i];
      best_k = k;
    }
  }
  return best;
}
Value Max(Thread& th, Builtin& b, const CallArgs& a) { return MinMax(th, b, a, true); }
Value Min(Thread& th, Builtin& b, const CallArgs& a) { return MinMax(th, b, a, false); }

Value Print(Thread& th, Builtin& b, const CallArgs& a) {
  std::string sep = " ";
  for (size_t k = 0; k < a.nkw; ++k) {
    if (StrOf(a.kw[2 * k]) != "sep") UnexpectedKeyword(b, a.kw[2 * k], {"sep"});
    sep = StrArg(b.name, "sep", a.kw[2 * k + 1]);
  }
  std::string line;
  for (size_t i = 0; i < a.npos; ++i) {
    if (i) line += sep;
    line += ToStr(a.pos[i]);
  }
  // The line is dropped when the thread has no print hook, but the arguments have been checked and
  // formatted all the same.
  if (th.print) th.print(th, line);
  return None();
}

Value RangeFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x, y, z;
  UnpackPositional(b.name, a, 1, 3, {&x, &y, &z});
  int64_t start = 0, stop, step = 1;
  // Checks the type before the value and limits each bound to 32 bits, naming the parameter in
  // either message.
  auto get = [&](const Value& v, const char* what) {
    if (!IsInt(v)) FailIn(b, std::string("for parameter ") + what + ": got " + TypeNameOf(v) + ", want int");
    int64_t i;
    if (!IntToInt64(v, &i) || i < INT32_MIN || i > INT32_MAX) FailIn(b, std::string("for parameter ") + what + ": " + Repr(v) + " out of range (want value in signed 32-bit range)");
    return i;
  };
  // The number of arguments decides their meaning: a single one is the stop, so range(5) starts at
  // 0, while range(2, 5) starts at 2.
  if (a.npos == 1) stop = get(x, "stop");
  else {
    start = get(x, "start");
    stop = get(y, "stop");
    if (a.npos == 3) step = get(z, "step");
  }
  if (step == 0) FailIn(b, "step argument must not be zero");
  return Value::Adopt(new Range(start, stop, step));
}

Value ReprFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  return MakeString(Repr(x));
}

Value StrFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  if (IsString(x)) return x;
  if (x.is_small()) {
    // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
    // error code needs no test. It writes no terminator, hence the end pointer.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, x.small());
    return MakeString(std::string(buf, r.ptr));
  }
  if (x.kind() == Kind::kBytes) {
    // Bytes become text with invalid sequences replaced by U+FFFD.
    const std::string& s = StrOf(x);
    std::string out;
    for (size_t i = 0; i < s.size();) {
      uint32_t cp;
      size_t n = DecodeUtf8(s, i, &cp);
      if (cp == 0xFFFD && n == 1) AppendUtf8(out, cp); else out.append(s, i, n);
      i += n;
    }
    return MakeString(std::move(out));
  }
  return MakeString(ToStr(x));
}

Value Reversed(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  std::vector<Value> e = Elements(b.name, x);
  std::reverse(e.begin(), e.end());
  return MakeList(std::move(e));
}

Value Sorted(Thread& th, Builtin& b, const CallArgs& a) {
  Value x, key, rev;
  UnpackArgs(b.name, a, {"iterable", "key?", "reverse?"}, {&x, &key, &rev});
  // Fewer than two positional arguments means key, being set, came by keyword; that decides how
  // the error quotes its name.
  if (!key.unset()) NeedCallable(b, "key", key, a.npos < 2);
  if (!rev.unset() && rev.kind() != Kind::kBool) {
    FailIn(b, std::string("for parameter ") + (a.npos >= 3 ? "reverse" : "\"reverse\"") + ": got " + TypeNameOf(rev) + ", want bool");
  }
  std::vector<Value> items = Elements(b.name, x);
  bool use_key = !key.unset();
  std::vector<Value> keys;
  if (use_key) {
    // Keys are computed once per item, in input order, before sorting starts, so key runs n times
    // rather than once per comparison.
    for (auto& v : items) keys.push_back(th.Call(key, CallArgs{&v, 1, nullptr, 0}));
  } else {
    keys = items;
  }
  bool reverse = !rev.unset() && Truth(rev);
  // Small-int keys, the common case, sort as machine integers; the position breaks ties, which
  // keeps the sort stable.
  if (std::all_of(keys.begin(), keys.end(), [](const Value& k) { return k.is_small(); })) {
    std::vector<std::pair<int64_t, size_t>> kv(keys.size());
    for (size_t i = 0; i < kv.size(); ++i) kv[i] = {keys[i].small(), i};
    // Machine integers sort fast enough that only a check before the sort is needed.
    PollStop();
    if (reverse) {
      // Only the key order is flipped; positions still ascend, so equal items keep their input
      // order. Keys 2, 1, 2 give positions 0, 2, 1, whereas reversing an ascending sort would give
      // 2, 0, 1.
      std::sort(kv.begin(), kv.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
      });
    } else {
      std::sort(kv.begin(), kv.end());
    }
    std::vector<Value> out;
    out.reserve(items.size());
    for (const auto& e : kv) out.push_back(items[e.second]);
    return MakeList(std::move(out));
  }
  // Sorts positions rather than values, so keys[i] and items[i] stay matched while the comparator
  // reads them.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  StopPoll poll;
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    // Comparisons here can be slow, so the stop check sits inside the comparator, where it can end
    // a long sort.
    poll();
    // Reverse swaps the operands instead of negating the result. Negation would call equal keys
    // "less" both ways, which breaks the strict ordering std::stable_sort requires and the input
    // order of equal items.
    return reverse ? CompareOp(LT, keys[j], keys[i]) : CompareOp(LT, keys[i], keys[j]);
  });
  std::vector<Value> out;
  out.reserve(items.size());
  for (size_t i : order) out.push_back(items[i]);
  return MakeList(std::move(out));
}

Value TypeFn(Thread&, Builtin& b, const CallArgs& a) {
  Value x;
  UnpackPositional(b.name, a, 1, 1, {&x});
  return MakeString(TypeNameOf(x));
}

Value Zip(Thread&, Builtin& b, const CallArgs& a) {
  if (a.nkw) FailIn(b, "unexpected keyword arguments");
  std::vector<std::vector<Value>> cols;
  // Starts at the maximum so that the first column's length replaces it; columns of lengths 3 and
  // 2 give two tuples.
  size_t n = SIZE_MAX;
  for (size_t i = 0; i < a.npos; ++i) {
    cols.push_back(Elements(b.name, a.pos[i]));
    n = std::min(n, cols.back().size());
  }
  // Without arguments n would still be SIZE_MAX, and the loop below would go on appending empty
  // tuples.
  if (cols.empty()) n = 0;
  std::vector<Value> out;
  for (size_t r = 0; r < n; ++r) {
    Tuple* t = Tuple::Make(cols.size());
    for (size_t c = 0; c < cols.size(); ++c) t->at(c) = cols[c][r];
    out.push_back(Value::Adopt(t));
  }
  return MakeList(std::move(out));
}

// The constructor does the registration, so one static instance of this type is enough to fill the
// table. It must work through Add and Table: calling Universe0 from here would re-enter the
// initialisation of that same static.
struct Init {
  Init() {
    Add("None", None());
    Add("True", True());
    Add("False", False());
    AddFn("abs", Abs);
    AddFn("all", All);
    AddFn("any", Any);
    AddFn("bool", BoolFn);
    AddFn("bytes", BytesFn);
    AddFn("chr", Chr);
    AddFn("dict", DictFn);
    AddFn("dir", Dir);
    AddFn("enumerate", Enumerate);
    AddFn("fail", FailFn);
    AddFn("float", FloatFn);
    AddFn("getattr", Getattr);
    AddFn("hasattr", Hasattr);
    AddFn("hash", HashFn);
    AddFn("int", IntFn);
    AddFn("len", LenFn);
    AddFn("list", ListFn);
    AddFn("max", Max);
    AddFn("min", Min);
    AddFn("ord", Ord);
    AddFn("print", Print);
    AddFn("range", RangeFn);
    AddFn("repr", ReprFn);
    AddFn("reversed", Reversed);
    AddFn("set", SetFn);
    AddFn("sorted", Sorted);
    AddFn("str", StrFn);
    AddFn("tuple", TupleFn);
    AddFn("type", TypeFn);
    AddFn("zip", Zip);
    // Passing Add gives the values these two register the same immortal and frozen flags as the
    // ones above.
    RegisterJson(Add);
    RegisterMath(Add);
  }
};

std::map<std::string, Value, std::less<>>& Universe0() {
  // The language runs this initialisation exactly once, and threads arriving meanwhile wait until
  // the table is filled.
  static Init once;
  return Table();
}

}  // namespace

// Returns null for an unknown name. The pointer leads into the map, whose nodes do not move when
// others are inserted, so it outlasts later additions; replacing that name changes the Value it
// points to.
const Value* Universe(std::string_view name) {
  auto& t = Universe0();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

void SetUniversal(std::string name, Value v) {
  // Init has to run before the new value goes in. Otherwise the first lookup afterwards would run
  // it and overwrite a replacement for a built-in name such as "len".
  Universe0();
  Freeze(v);
  Add(std::move(name), std::move(v));
}

// The names are copies and come out in sorted order, as the map keeps them.
std::vector<std::string> UniverseNames() {
  std::vector<std::string> out;
  for (auto& [k, v] : Universe0()) out.push_back(k);
  return out;
}

}  // namespace quorbex::starlark
