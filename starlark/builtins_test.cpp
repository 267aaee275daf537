// The universe's functions and the methods of the built-in types, as tables of calls.
#include <gtest/gtest.h>

#include "starlark/builtins.h"
#include "starlark/ops.h"
#include "starlark/vm.h"

namespace quorbex::starlark {
namespace {

Value I(int64_t i) { return MakeInt(i); }
Value F(double d) { return MakeFloat(d); }
Value S(const char* s) { return MakeString(s); }
Value L(std::vector<Value> e) { return MakeList(std::move(e)); }
Value T(std::vector<Value> e) { return MakeTuple(std::move(e)); }
Value D(std::vector<std::pair<Value, Value>> kv) {
  Value d = MakeDict();
  for (auto& [k, v] : kv) DictSet(d, k, v);
  return d;
}
Value Set(std::vector<Value> e) {
  Value s = MakeSet();
  for (auto& v : e) As<Dict>(s)->t.Insert(v, Hash(v), Value());
  return s;
}

struct Call {
  const char* fn;  // a universe name, or a method name when recv is set
  std::vector<Value> pos;
  std::vector<std::pair<std::string, Value>> kw;
  std::string want;  // repr of the result, or "error: " and the message
  Value recv = Value();
};

std::string Outcome(Thread& th, const Call& c) {
  try {
    Value f = c.recv.unset() ? *Universe(c.fn) : GetAttr(th, c.recv, c.fn);
    return Repr(th.Call(f, c.pos, c.kw));
  } catch (const Error& e) {
    return "error: " + e.msg;
  }
}

void RunTable(const std::vector<Call>& calls) {
  Thread th;
  std::string printed;
  th.print = [&](Thread&, std::string_view s) { printed += std::string(s) + "\n"; };
  for (const auto& c : calls) {
    EXPECT_EQ(Outcome(th, c), c.want) << (c.recv.unset() ? "" : Repr(c.recv) + ".") << c.fn;
  }
}

TEST(Universe, Functions) {
  Value big = I(INT64_MAX);
  RunTable({
      {"abs", {I(-3)}, {}, "3"},
      {"abs", {F(-2.5)}, {}, "2.5"},
      {"abs", {S("x")}, {}, "error: got string, want int or float"},
      {"any", {L({I(0), S("")})}, {}, "False"},
      {"any", {L({I(0), I(2)})}, {}, "True"},
      {"all", {L({})}, {}, "True"},
      {"all", {I(3)}, {}, "error: all: got int, want iterable"},
      {"bool", {}, {}, "False"},
      {"bool", {L({I(0)})}, {}, "True"},
      {"bytes", {S("ab")}, {}, "b\"ab\""},
      {"bytes", {L({I(1), I(255)})}, {}, "b\"\\x01\\xff\""},
      {"bytes", {L({I(256)})}, {}, "error: bytes: at index 0, 256 out of range (want value in unsigned 8-bit range)"},
      {"dict", {L({T({S("a"), I(1)})})}, {{"b", I(2)}}, "{\"a\": 1, \"b\": 2}"},
      {"dict", {L({I(1)})}, {}, "error: dict: dictionary update sequence element #0 is not iterable (int)"},
      {"dict", {L({T({I(1)})})}, {}, "error: dict: dictionary update sequence element #0 has length 1, want 2"},
      {"dir", {L({})}, {}, "[\"append\", \"clear\", \"extend\", \"index\", \"insert\", \"pop\", \"remove\"]"},
      {"enumerate", {L({S("p"), S("q")})}, {{"start", I(1)}}, "[(1, \"p\"), (2, \"q\")]"},
      {"fail", {S("bad"), I(3)}, {}, "error: fail: bad 3"},
      {"fail", {S("a"), S("b")}, {{"sep", S("-")}}, "error: fail: a-b"},
      {"float", {S("1.5")}, {}, "1.5"},
      {"float", {S("-inf")}, {}, "-inf"},
      {"float", {I(3)}, {}, "3.0"},
      {"float", {S("x1")}, {}, "error: invalid float literal: x1"},
      {"float", {}, {}, "0.0"},
      {"getattr", {L({}), S("nope"), I(7)}, {}, "7"},
      {"getattr", {L({}), S("nope")}, {}, "error: getattr: list has no .nope field or method"},
      {"getattr", {D({}), S("kes")}, {}, "error: getattr: dict has no .kes field or method"},  // no hint
      {"hasattr", {S(""), S("split")}, {}, "True"},
      {"hasattr", {S(""), S("nope")}, {}, "False"},
      {"hash", {S("a")}, {}, "97"},
      {"hash", {S("ab")}, {}, "3105"},
      {"hash", {S("\xc3\xa9")}, {}, "233"},           // one UTF-16 unit
      {"hash", {S("\xf0\x9f\x98\x80")}, {}, "1772899"},  // a surrogate pair
      {"hash", {S("hello world, how are you")}, {}, "-468584885"},
      {"hash", {L({})}, {}, "error: hash: got list, want string or bytes"},
      {"int", {S("ff")}, {{"base", I(16)}}, "255"},
      {"int", {S("0x1F")}, {{"base", I(0)}}, "31"},
      {"int", {S("-0b101")}, {{"base", I(0)}}, "-5"},
      {"int", {S("123456789012345678901234567890")}, {}, "123456789012345678901234567890"},
      {"int", {S("012")}, {{"base", I(0)}}, "error: int: invalid literal with base 0: 012"},
      {"int", {S("12a")}, {}, "error: int: invalid literal with base 10: 12a"},
      {"int", {F(-2.9)}, {}, "-2"},
      {"int", {F(1e20)}, {}, "100000000000000000000"},
      {"int", {True()}, {}, "1"},
      {"int", {I(1)}, {{"base", I(2)}}, "error: int: can't convert non-string with explicit base"},
      {"int", {S("1")}, {{"base", I(1)}}, "error: int: base must be an integer >= 2 && <= 36"},
      {"len", {S("\xc3\xa9")}, {}, "2"},
      {"len", {D({{I(1), I(2)}})}, {}, "1"},
      {"len", {I(1)}, {}, "error: len: value of type int has no len"},
      {"len", {}, {}, "error: len: got 0 arguments, want 1"},
      {"list", {T({I(1), I(2)})}, {}, "[1, 2]"},
      {"list", {D({{S("k"), I(1)}})}, {}, "[\"k\"]"},
      {"list", {S("ab")}, {}, "error: list: got string, want iterable"},
      {"max", {I(3), I(1), I(2)}, {}, "3"},
      {"max", {L({F(1.5), I(2)})}, {}, "2"},
      {"max", {L({S("aa"), S("b")})}, {{"key", *Universe("len")}}, "\"aa\""},
      {"min", {L({})}, {}, "error: min: argument is an empty sequence"},
      {"min", {L({})}, {{"default", I(0)}}, "0"},
      {"min", {L({I(1), S("a")})}, {}, "error: string < int not implemented"},
      {"print", {S("a"), I(1)}, {}, "None"},
      {"range", {I(3)}, {}, "range(3)"},
      {"range", {I(1), I(3)}, {}, "range(1, 3)"},
      {"range", {I(10), I(0), I(-3)}, {}, "range(10, 0, -3)"},
      {"range", {I(1), I(2), I(0)}, {}, "error: range: step argument must not be zero"},
      {"list", {Value::Adopt(new Range(10, 0, -3))}, {}, "[10, 7, 4, 1]"},
      {"repr", {S("q\"")}, {}, "\"\\\"q\\\\\\\"\\\"\""},
      {"reversed", {L({I(1), I(2)})}, {}, "[2, 1]"},
      {"set", {L({I(1), I(1), I(2)})}, {}, "set([1, 2])"},
      {"set", {L({L({})})}, {}, "error: set: unhashable type: list"},
      {"sorted", {L({S("b"), S("A"), S("a")})}, {}, "[\"A\", \"a\", \"b\"]"},
      {"sorted", {L({I(2), I(3), I(1)})}, {{"reverse", True()}}, "[3, 2, 1]"},
      {"sorted", {L({S("bb"), S("a"), S("cc")})}, {{"key", *Universe("len")}}, "[\"a\", \"bb\", \"cc\"]"},
      {"sorted", {L({I(1), S("a")})}, {}, "error: string < int not implemented"},
      {"str", {S("x")}, {}, "\"x\""},
      {"str", {L({S("x")})}, {}, "\"[\\\"x\\\"]\""},
      {"str", {big}, {}, "\"9223372036854775807\""},
      {"tuple", {L({I(1)})}, {}, "(1,)"},
      {"type", {D({})}, {}, "\"dict\""},
      {"type", {None()}, {}, "\"NoneType\""},
      {"type", {*Universe("len")}, {}, "\"builtin_function_or_method\""},
      {"zip", {L({I(1), I(2)}), S("ab")}, {}, "error: zip: got string, want iterable"},
      {"zip", {L({I(1), I(2)}), T({S("x")})}, {}, "[(1, \"x\")]"},
      {"zip", {}, {}, "[]"},
  });
}

TEST(Universe, StringMethods) {
  Value s = S("Hello, World");
  RunTable({
      {"upper", {}, {}, "\"HELLO, WORLD\"", s},
      {"lower", {}, {}, "\"hello, world\"", s},
      {"capitalize", {}, {}, "\"Hello, world\"", s},
      {"title", {}, {}, "\"Hello World\"", S("hello wORLD")},
      {"upper", {}, {}, "\"\xc3\x89T\xc3\x89 \xce\xa3 \xd0\x96 \xc5\x81\"", S("\xc3\xa9t\xc3\xa9 \xcf\x83 \xd0\xb6 \xc5\x82")},
      {"lower", {}, {}, "\"\xc3\xa9 \xcf\x83 \xd0\xb6 \xc5\x82 \\xff\"", S("\xc3\x89 \xce\xa3 \xd0\x96 \xc5\x81 \xff")},
      {"find", {S("o")}, {}, "4", s},
      {"find", {S("o"), I(5)}, {}, "8", s},
      {"find", {S("z")}, {}, "-1", s},
      {"rfind", {S("o")}, {}, "8", s},
      {"index", {S("z")}, {}, "error: index: substring not found", s},
      {"count", {S("l")}, {}, "3", s},
      {"count", {S("")}, {}, "13", s},
      {"startswith", {T({S("x"), S("He")})}, {}, "True", s},
      {"endswith", {S("ld")}, {}, "True", s},
      {"endswith", {I(1)}, {}, "error: endswith: got int, want string or tuple of strings", s},
      {"replace", {S("l"), S("L"), I(2)}, {}, "\"HeLLo, World\"", s},
      {"replace", {S(""), S("-")}, {}, "\"-a-b-\"", S("ab")},
      {"split", {}, {}, "[\"x\", \"y\", \"z\"]", S(" x y  z ")},
      {"split", {S(",")}, {}, "[\"a\", \"b\", \"\", \"c\"]", S("a,b,,c")},
      {"split", {S(",")}, {{"maxsplit", I(1)}}, "[\"a\", \"b,,c\"]", S("a,b,,c")},
      {"split", {S("")}, {}, "error: split: empty separator", s},
      {"rsplit", {S(",")}, {{"maxsplit", I(1)}}, "[\"a,b,\", \"c\"]", S("a,b,,c")},
      {"rsplit", {None(), I(1)}, {}, "[\" a b\", \"c\"]", S(" a b c ")},
      {"splitlines", {}, {}, "[\"a\", \"\", \"b\"]", S("a\n\r\nb")},
      {"splitlines", {True()}, {}, "[\"a\\n\", \"b\"]", S("a\nb")},
      {"strip", {}, {}, "\"pad\"", S("  pad \n")},
      {"lstrip", {S("xy")}, {}, "\"ax\"", S("yxax")},
      {"rstrip", {}, {}, "\" a\"", S(" a  ")},
      {"join", {L({S("a"), S("b")})}, {}, "\"a-b\"", S("-")},
      {"join", {L({S("a"), I(1)})}, {}, "error: join: in list, want string, got int", S("-")},
      {"partition", {S("=")}, {}, "(\"k\", \"=\", \"v=w\")", S("k=v=w")},
      {"rpartition", {S("=")}, {}, "(\"k=v\", \"=\", \"w\")", S("k=v=w")},
      {"partition", {S(":")}, {}, "(\"kv\", \"\", \"\")", S("kv")},
      {"removeprefix", {S("He")}, {}, "\"llo, World\"", s},
      {"removesuffix", {S("x")}, {}, "\"Hello, World\"", s},
      {"isdigit", {}, {}, "True", S("123")},
      {"isalpha", {}, {}, "False", S("a1")},
      {"isspace", {}, {}, "False", S("")},
      {"islower", {}, {}, "True", S("ab1")},
      {"isupper", {}, {}, "False", S("123")},
      {"istitle", {}, {}, "True", S("Hello World")},
      {"istitle", {}, {}, "False", S("HeLLo")},
      {"isupper", {}, {}, "True", S("\xc3\x89T\xc3\x89 1")},
      {"islower", {}, {}, "False", S("\xc3\xa9T")},
      {"istitle", {}, {}, "True", S("\xc3\x89t\xc3\xa9 \xd0\x96\xd0\xb6")},
      {"elems", {}, {}, "\"\xc3\xa9\".elems()", S("\xc3\xa9")},
      {"codepoints", {}, {}, "\"\xc3\xa9x\".codepoints()", S("\xc3\xa9x")},
      {"codepoint_ords", {}, {}, "\"\xc3\xa9\".codepoint_ords()", S("\xc3\xa9")},
      {"elem_ords", {}, {}, "\"\xc3\xa9\".elem_ords()", S("\xc3\xa9")},
      {"format", {I(1)}, {{"name", S("n")}}, "\"1-n-{}\"", S("{}-{name}-{{}}")},
      {"format", {I(1), I(2)}, {{"x", S("x")}}, "\"2 1 \\\"x\\\"\"", S("{1} {0} {x!r}")},
      {"format", {S("x")}, {}, "error: format: keyword x not found", S("{x}")},
      {"format", {I(1)}, {}, "error: format: cannot switch from automatic field numbering to manual field numbering", S("{} {0}")},
      {"format", {}, {}, "error: format: single '}' in format", S("a}")},
      {"format", {}, {}, "error: format: tuple index out of range", S("{}")},
      {"nope", {}, {}, "error: string has no .nope field or method", s},
      {"elems", {}, {}, "b\"\\x00a\".elems()", MakeBytes(std::string("\0a", 2))},
  });
}

TEST(Universe, PercentFormatting) {
  auto fmt = [](const char* f, Value args) {
    try {
      return Repr(Binary(PERCENT, S(f), args));
    } catch (const Error& e) {
      return "error: " + e.msg;
    }
  };
  struct Case {
    const char* f;
    Value args;
    const char* want;
  } cases[] = {
      {"%s=%d (%r) %e %f %g %% %x", T({S("k"), I(42), S("v"), F(3.14159), F(2.5), F(1e20), I(255)}),
       "\"k=42 (\\\"v\\\") 3.141590e+00 2.500000 1e+20 % ff\""},
      {"%o %X %c %c", T({I(8), I(255), I(233), S("z")}), "\"10 FF \xc3\xa9 z\""},
      {"%(a)s-%(b)r", D({{S("a"), I(1)}, {S("b"), S("x")}}), "\"1-\\\"x\\\"\""},
      {"%d", F(2.9), "\"2\""},
      {"%s", L({I(1)}), "\"[1]\""},
      {"%s %s", T({I(1)}), "error: not enough arguments for format string"},
      {"%s", T({I(1), I(2)}), "error: too many arguments for format string"},
      {"%d", S("x"), "error: %d format requires integer: cannot convert string to int"},
      {"%q", I(1), "error: unknown conversion %q"},
      {"%", I(1), "error: incomplete format"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.f, c.args), c.want) << c.f;
}

TEST(Universe, ListDictAndSetMethods) {
  Value l = L({I(1), I(2), I(3)});
  Value d = D({{S("a"), I(1)}, {S("b"), I(2)}});
  Value st = Set({I(1), I(2)});
  RunTable({
      {"append", {I(4)}, {}, "None", l},
      {"extend", {T({I(5)})}, {}, "None", l},
      {"insert", {I(-100), I(0)}, {}, "None", l},
      {"index", {I(3)}, {}, "3", l},
      {"index", {I(9)}, {}, "error: index: value not in list", l},
      {"pop", {}, {}, "5", l},
      {"pop", {I(0)}, {}, "0", l},
      {"pop", {I(9)}, {}, "error: pop: index 9 out of range [-4:3]", l},
      {"remove", {I(2)}, {}, "None", l},
      {"remove", {I(2)}, {}, "error: remove: element not found", l},
      {"pop", {}, {}, "error: pop: index -1 out of range: empty list", L({})},
      {"append", {}, {}, "error: append: got 0 arguments, want 1", l},
      {"get", {S("a")}, {}, "1", d},
      {"get", {S("z"), I(0)}, {}, "0", d},
      {"get", {S("z")}, {}, "None", d},
      {"get", {L({})}, {}, "error: get: unhashable type: list", d},
      {"items", {}, {}, "[(\"a\", 1), (\"b\", 2)]", d},
      {"setdefault", {S("c"), I(3)}, {}, "3", d},
      {"pop", {S("a")}, {}, "1", d},
      {"pop", {S("a")}, {}, "error: pop: missing key \"a\"", d},
      {"pop", {S("a"), S("none")}, {}, "\"none\"", d},
      {"update", {D({{S("z"), I(26)}})}, {{"y", I(25)}}, "None", d},
      {"keys", {}, {}, "[\"b\", \"c\", \"z\", \"y\"]", d},
      {"values", {}, {}, "[2, 3, 26, 25]", d},
      {"popitem", {}, {}, "(\"b\", 2)", d},
      {"popitem", {}, {}, "error: popitem: empty dict", D({})},
      {"clear", {}, {}, "None", d},
      {"add", {I(3)}, {}, "None", st},
      {"union", {L({I(4)})}, {}, "set([1, 2, 3, 4])", st},
      {"intersection", {L({I(2), I(3), I(9)})}, {}, "set([2, 3])", st},
      {"difference", {L({I(1)})}, {}, "set([2, 3])", st},
      {"symmetric_difference", {L({I(1), I(7)})}, {}, "set([2, 3, 7])", st},
      {"issubset", {L({I(1), I(2), I(3), I(4)})}, {}, "True", st},
      {"issuperset", {L({I(1), I(5)})}, {}, "False", st},
      {"discard", {I(9)}, {}, "None", st},
      {"remove", {I(9)}, {}, "error: remove: missing key 9", st},
      {"pop", {}, {}, "1", st},
  });
  EXPECT_EQ(Repr(l), "[1, 3, 4]");
  EXPECT_EQ(Repr(d), "{}");
  EXPECT_EQ(Repr(st), "set([2, 3])");
}

TEST(Universe, JsonAndMathModules) {
  Thread th;
  auto call = [&](const char* mod, const char* fn, std::vector<Value> args) {
    try {
      return Repr(th.Call(GetAttr(th, *Universe(mod), fn), std::move(args)));
    } catch (const Error& e) {
      return "error: " + e.msg;
    }
  };
  EXPECT_EQ(call("json", "encode", {D({{S("b"), L({I(1), F(2.5), None(), True()})}, {S("a"), S("x\n\"")}})}),
            "\"{\\\"a\\\":\\\"x\\\\n\\\\\\\"\\\",\\\"b\\\":[1,2.5,null,true]}\"");
  EXPECT_EQ(call("json", "encode", {D({{I(1), I(2)}})}), "error: json.encode: dict has int key, want string");
  EXPECT_EQ(call("json", "decode", {S("{\"k\": [1, 2.5e0, \"\\u00e9\", null, false], \"big\": 123456789012345678901234567890}")}),
            "{\"k\": [1, 2.5, \"\xc3\xa9\", None, False], \"big\": 123456789012345678901234567890}");
  EXPECT_EQ(call("json", "decode", {S("[1,")}), "error: json.decode: at offset 3, unexpected end of file");
  EXPECT_EQ(call("json", "decode", {S(std::string(1000, '[').c_str())}), "error: json.decode: at offset 201, nesting too deep");
  EXPECT_EQ(call("json", "indent", {S("{\"k\":[1],\"e\":{}}")}), "\"{\\n\\t\\\"k\\\": [\\n\\t\\t1\\n\\t],\\n\\t\\\"e\\\": {}\\n}\"");
  EXPECT_EQ(call("math", "floor", {F(2.7)}), "2");
  EXPECT_EQ(call("math", "ceil", {F(-2.7)}), "-2");
  EXPECT_EQ(call("math", "sqrt", {F(16.0)}), "4.0");
  EXPECT_EQ(call("math", "sqrt", {F(-1.0)}), "nan");
  EXPECT_EQ(call("math", "pow", {I(2), I(10)}), "1024.0");
  EXPECT_EQ(call("math", "log", {F(8.0), I(2)}), "3.0");
  EXPECT_EQ(call("math", "floor", {F(1e300 * 1e10)}), "error: cannot convert float infinity to integer");
}

}  // namespace
}  // namespace quorbex::starlark
