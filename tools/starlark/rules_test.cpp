// The language's built-ins and rules, as tables of Starlark source run through the starlark tool.
// A case is one expression (the program `result = EXPR`) or a whole program that sets result;
// it expects the repr of the result, or "error: " and the text of the error it ends with.
#include <string>
#include <vector>

#include "tools/starlark/testing_tool.h"

namespace {

using quorbex::starlark::testing::RunTool;

struct Case {
  const char* src;
  const char* want;
};

class Rules : public quorbex::starlark::testing::ToolTest {
 protected:
  // repr(result), or "error: MSG" from the last line of a traceback ("Error: MSG" or
  // "Error in FN: MSG").
  std::string Outcome(const std::string& src) {
    std::string text = src.find("result") == std::string::npos ? "result = " + src + "\n" : src;
    std::string out = RunTool("run -set " + Program(text)).out;
    if (out.rfind("Traceback", 0) != 0) return out;
    std::string last = out.substr(out.rfind('\n') + 1);
    size_t colon = last.find(": ");
    return "error: " + (colon == std::string::npos ? last : last.substr(colon + 2));
  }
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(Outcome(c.src), c.want) << c.src;
  }
};

TEST_F(Rules, ChrAndOrd) {
  Run({
      {"chr(65) + chr(1049) + chr(0x1F63F)", "\"AЙ😿\""},
      {"chr(0xD800)", "\"\xEF\xBF\xBD\""},  // a surrogate encodes U+FFFD
      {"chr(-1)", "error: chr: Unicode code point -1 out of range (<0)"},
      {"chr(0x110000)", "error: chr: Unicode code point U+110000 out of range (>0x10FFFF)"},
      {"chr(1 << 40)", "error: chr: 1099511627776 out of range"},
      {"chr('a')", "error: chr: got string, want int"},
      {"chr(i=1)", "error: chr does not accept keyword arguments"},
      {"[ord('A'), ord('Й'), ord('😿'), ord('Й'[1:]), ord(b'\\xff')]", "[65, 1049, 128575, 65533, 255]"},
      {"ord('ab')", "error: ord: string encodes 2 Unicode code points, want 1"},
      {"ord(b'')", "error: ord: bytes has length 0, want 1"},
      {"ord(1)", "error: ord: got int, want string or bytes"},
      {"ord()", "error: ord: got 0 arguments, want 1"},
  });
}

TEST_F(Rules, SetUpdateAndComparisons) {
  Run({
      {"def f():\n    s = set([1])\n    s.update([2, 1], (3,), {4: 0})\n    s.update()\n    return s\nresult = f()",
       "set([1, 2, 3, 4])"},
      {"def f():\n    s, t, u = set([1, 2, 3]), set([1, 2, 3]), set([1, 2])\n    s.difference_update([1], [2])\n"
       "    t.intersection_update([2, 3], (3,))\n    u.symmetric_difference_update([2, 4])\n    return [s, t, u]\nresult = f()",
       "[set([3]), set([3]), set([1, 4])]"},
      {"set([1]).update(1)", "error: update: argument #1 is not iterable: int"},
      {"set([1]).update([[2]])", "error: update: unhashable type: list"},
      {"set().update(x=[1])", "error: update: does not accept keyword arguments"},
      {"set([1]).union(2)", "error: union: argument #1 is not iterable: int"},
      {"s = set([1])\ndef after_freeze():\n    s.update([])\n    return s.update([1])\nresult = 0",
       "0\nafter_freeze: Traceback (most recent call last):\n  case.star:4:20: in after_freeze\n"
       "Error in update: update: cannot insert into frozen hash table"},
      {"[set([1]) < set([1, 2]), set([1, 2]) < set([1, 2]), set([1, 2]) <= set([1, 2]), set([2]) <= set([1])]",
       "[True, False, True, False]"},
      {"[set([1, 2]) > set([2]), set([1]) > set([1]), set([1]) >= set([1]), set() >= set([0])]",
       "[True, False, True, False]"},
      {"sorted([set([1, 2]), set([1]), set()])", "[set([]), set([1]), set([1, 2])]"},
  });
}

TEST_F(Rules, Json) {
  Run({
      {"[json.decode('[1,', None), json.decode('x', default=7), json.decode('[2]', 0), json.decode('{', default='d')]",
       "[None, 7, [2], \"d\"]"},
      {"json.decode(x='1')", "error: json.decode: unexpected keyword argument x"},
      {"json.decode('1.2.3')", "error: json.decode: at offset 5, invalid number: 1.2.3"},
      {"json.decode('[-01]')", "error: json.decode: at offset 4, invalid number: -01"},
      {"json.decode('1e400')", "error: json.decode: at offset 5, invalid number: 1e400"},
      {"[json.decode('1e-400'), json.decode('-.5'), json.decode('1.')]", "[0.0, -0.5, 1.0]"},
      {"json.decode('[1,]')", "error: json.decode: at offset 3, unexpected character ']'"},
      {"json.decode('[1, ')", "error: json.decode: at offset 4, unexpected end of file"},
      {"json.decode('[1 2]')", "error: json.decode: at offset 3, got '2', want ',' or ']'"},
      {"json.decode('{\"a\" 1}')", "error: json.decode: at offset 5, after object key, got '1', want ':' "},
      {"json.decode('{\"a\": 1 \"b\"}')", "error: json.decode: at offset 8, in object, got '\"', want ',' or '}'"},
      {"json.decode('{1: 2}')", "error: json.decode: at offset 2, got int for object key, want string"},
      {"json.decode('\"ab')", "error: json.decode: at offset 0, unclosed string literal"},
      {"json.decode('\"a\\\\q\"')", "error: json.decode: at offset 5, invalid character 'q' in string escape code"},
      {"json.decode('\"\\\\u12g4\"')", "error: json.decode: at offset 8, invalid character 'g' in \\u hexadecimal character escape"},
      {"json.decode('\"\\n\\\\n\"')", "error: json.decode: at offset 5, invalid character '\\n' in string literal"},
      {"json.decode('1 2')", "error: json.decode: at offset 2, unexpected character '2' after value"},
      {"json.decode('nul')", "error: json.decode: at offset 0, unexpected character 'n'"},
      {"[json.encode(range(3)), json.encode(set(['a'])), json.encode('ab'.elems()), json.encode((1, [2.0]))]",
       "[\"[0,1,2]\", \"[\\\"a\\\"]\", \"[\\\"a\\\",\\\"b\\\"]\", \"[1,[2.0]]\"]"},
      {"d = {}\nd['r'] = d\nresult = json.encode(d)", "error: json.encode: in dict key \"r\": cycle in JSON structure"},
      {"l = []\nl.append([l])\nresult = json.encode(l)",
       "error: json.encode: at list index 0: at list index 0: cycle in JSON structure"},
      {"json.encode([[len]])", "error: json.encode: at list index 0: at list index 0: cannot encode builtin_function_or_method as JSON"},
      {"json.encode({'a': (1, float('inf'))})", "error: json.encode: in dict key \"a\": at tuple index 1: cannot encode non-finite float +inf"},
      {"json.encode(b'x')", "error: json.encode: in field .elems: cannot encode builtin_function_or_method as JSON"},
      {"[json.encode('a<b'), json.encode('a<b\\n'), json.encode('\\u2028é')]",
       "[\"\\\"a<b\\\"\", \"\\\"a\\\\u003cb\\\\n\\\"\", \"\\\"\\\\u2028é\\\"\"]"},
      {"json.encode_indent('x', 'y')", "error: json.encode_indent: got 2 arguments, want 1"},
      {"json.indent('[]', '  ')", "error: json.indent: got 2 arguments, want 1"},
      {"json.encode_indent([1], indent=' ', prefx='')", "error: json.encode_indent: unexpected keyword argument \"prefx\" (did you mean prefix?)"},
  });
}

TEST_F(Rules, MembershipSplitStrip) {
  Run({
      {"[[] in {}, ([],) in {'a': 1}, 'a' in {'a': 1}]", "[False, False, True]"},
      {"'  aa  bb  cc  '.split(None, 0)", "[\"aa  bb  cc  \"]"},
      {"'  aa  bb  cc  '.split(None, 1)", "[\"aa\", \"bb  cc  \"]"},
      {"'  aa  bb  cc  '.rsplit(None, 0)", "[\"  aa  bb  cc\"]"},
      {"'  aa  bb  cc  '.rsplit(None, 1)", "[\"  aa  bb\", \"cc\"]"},
      {"['a\\u00a0b\\u2003 c'.split(), 'a\\u3000b'.rsplit(None, 1)]", "[[\"a\", \"b\", \"c\"], [\"a\", \"b\"]]"},
      {"[' x '.strip(''), ' x '.lstrip(''), ' x '.rstrip(''), '\\u3000x\\u2003'.strip()]", "[\"x\", \"x \", \" x\", \"x\"]"},
      {"['ã'.strip('é'), 'éa'.lstrip('é')]", "[\"ã\", \"a\"]"},  // code points, not bytes
      {"'x'.strip(None)", "error: strip: for parameter 1: got NoneType, want string"},
  });
}

TEST_F(Rules, KeywordsGivenTwice) {
  Run({
      {"def f(x):\n    return x\nresult = f(x=1, **dict(x=2))", "error: function f got multiple values for parameter \"x\""},
      {"def g(**kw):\n    return kw\nresult = g(a=1, **{'a': 2})", "error: function g got multiple values for parameter \"a\""},
      {"def f(x):\n    return x\nresult = f(y=1)", "error: function f got an unexpected keyword argument \"y\""},
      {"dict({}, a=4, **dict(a=5))", "error: dict: duplicate keyword arg: \"a\""},
      {"{}.update(b=1, **{'b': 2})", "error: update: duplicate keyword arg: \"b\""},
      {"sorted([2, 1], key=len, **{'key': len})", "error: sorted: got multiple values for keyword argument \"key\""},
  });
}

TEST_F(Rules, MutationWhileIterating) {
  Run({
      {"def f():\n    s = set([1])\n    for x in s:\n        s.add(1)\nresult = f()",
       "error: add: cannot insert into hash table during iteration"},
      {"def f():\n    s = set([1])\n    for x in s:\n        s.discard(5)\nresult = f()",
       "error: discard: cannot delete from hash table during iteration"},
      {"def f():\n    s = set([1])\n    for x in s:\n        s.update([1])\nresult = f()",
       "error: update: cannot insert into hash table during iteration"},
      {"s = set([1])\ndef after_freeze():\n    return s.add(1)\nresult = 0",
       "0\nafter_freeze: Traceback (most recent call last):\n  case.star:3:17: in after_freeze\n"
       "Error in add: add: cannot insert into frozen hash table"},
  });
}

TEST_F(Rules, SelfHoldingListsAndText) {
  Run({
      {"l = [1]\nl.append(l)\nresult = l == l", "error: comparison exceeded maximum recursion depth"},
      {"l = [1]\nl.append(l)\nresult = l < l", "error: comparison exceeded maximum recursion depth"},
      {"d = {}\nd['d'] = d\nresult = d == d", "error: comparison exceeded maximum recursion depth"},
      {"[list('é'[:1].codepoints()), list('é'[1:].codepoint_ords()), '%c' % 0xD800]", "[[\"\xEF\xBF\xBD\"], [65533], \"\xEF\xBF\xBD\"]"},
      {"'%c' % 0x110000", "error: %c format requires a valid Unicode code point, got 1114112"},
      {"[repr(b'\\xc3\\xa9'), repr(b'\\xff\\xc3!'), repr(b'\\xf0\\x9f\\x98\\x80')]", "[\"b\\\"é\\\"\", \"b\\\"\\\\xff\\\\xc3!\\\"\", \"b\\\"😀\\\"\"]"},
      {"[repr('\\u00a0\\u200b'), repr('\\U000e0001'), repr(b'\\x7f')]", "[\"\\\"\\\\u00a0\\\\u200b\\\"\", \"\\\"\\\\U000e0001\\\"\", \"b\\\"\\\\x7f\\\"\"]"},
  });
}

TEST_F(Rules, ArgumentChecks) {
  Run({
      {"int()", "error: int: missing argument for x"},
      {"sorted([1], key=None)", "error: sorted: for parameter \"key\": got NoneType, want callable"},
      {"sorted([1], None)", "error: sorted: for parameter key: got NoneType, want callable"},
      {"sorted([1], reverse=1)", "error: sorted: for parameter \"reverse\": got int, want bool"},
      {"max([1], key=None)", "error: max: for parameter \"key\": got NoneType, want callable"},
      {"''.splitlines(1)", "error: splitlines: for parameter 1: got int, want bool"},
      {"'a'.splitlines(keepends=True)", "error: splitlines: unexpected keyword arguments"},
      {"sorted([1], keys=len)", "error: sorted: unexpected keyword argument \"keys\" (did you mean key?)"},
      {"sorted([1], revers=True)", "error: sorted: unexpected keyword argument \"revers\""},  // reverse: not a candidate
      {"print(1, sepp='')", "error: print: unexpected keyword argument \"sepp\" (did you mean sep?)"},
      {"max(1, 2, kee=len)", "error: max: unexpected keyword argument \"kee\" (did you mean key?)"},
      {"int('1', bsae=10)", "error: int: unexpected keyword argument \"bsae\""},
      {"max(key=len)", "error: max requires at least one positional argument"},
      {"getattr([], 'apend')", "error: getattr: list has no .apend field or method"},
      {"{}.kes", "error: dict has no .kes field or method (did you mean .keys?)"},  // the attribute's hint stays
  });
}

TEST_F(Rules, Unhashable) {
  Run({
      {"{range(1): 1}", "error: unhashable: range"},
      {"set([1]).add([1])", "error: add: unhashable type: list"},
      {"{}.get([])", "error: get: unhashable type: list"},
      {"set([range(2)])", "error: set: unhashable: range"},
      {"dict([([], 1)])", "error: dict: unhashable type: list"},
      {"{'a'.elems(): 1}", "error: unhashable: string.elems"},
  });
}

TEST_F(Rules, StringViews) {
  Run({
      {"['abc'.elems(), 'ab'.elem_ords(), 'ab'.codepoints(), 'é'.codepoint_ords(), b'a'.elems()]",
       "[\"abc\".elems(), \"ab\".elem_ords(), \"ab\".codepoints(), \"é\".codepoint_ords(), b\"a\".elems()]"},
      {"[type('a'.elems()), type('a'.elem_ords()), type('a'.codepoints()), type('a'.codepoint_ords()), type(b'a'.elems())]",
       "[\"string.elems\", \"string.elems\", \"string.codepoints\", \"string.codepoints\", \"bytes.elems\"]"},
      {"[len('abé'.elems()), len('abé'.elem_ords()), str('x'.codepoints())]", "[4, 4, \"\\\"x\\\".codepoints()\"]"},
      {"len('ab'.codepoints())", "error: len: value of type string.codepoints has no len"},
      {"len(b'ab'.elems())", "error: len: value of type bytes.elems has no len"},
      {"'abc'.elems()[0]", "error: unhandled index operation string.elems[int]"},
      {"'a' in 'abc'.codepoints()", "error: unknown binary op: string in string.codepoints"},
      {"def f():\n    v = 'hé'.codepoints()\n    return [type(v), list(v), list('hé'.elem_ords()), list(b'\\x00a'.elems()), reversed(v),\n"
       "            [c + '!' for c in 'xy'.elems()], sorted('ba'.codepoints())]\nresult = f()",
       "[\"string.codepoints\", [\"h\", \"é\"], [104, 195, 169], [0, 97], [\"é\", \"h\"], [\"x!\", \"y!\"], [\"a\", \"b\"]]"},
      {"def f():\n    l = ['x']\n    l += 'ab'.elems()\n    return [bool(''.elems()), '-'.join('abc'.codepoints()), l, type(l)]\nresult = f()",
       "[True, \"a-b-c\", [\"x\", \"a\", \"b\"], \"list\"]"},
  });
}

TEST_F(Rules, UnicodeCase) {
  Run({
      {"['ǇUBOVIĆ'.lower(), 'ǉubović'.upper(), 'ǆenan'.title(), 'ǆenan'.capitalize()]",
       "[\"ǉubović\", \"ǇUBOVIĆ\", \"ǅenan\", \"ǅenan\"]"},
      {"['ḁẞ'.upper(), 'Ḁẞ'.lower(), 'ß'.upper(), 'ԱԲ'.lower(), 'Ꭰ'.lower(), '𐐀'.lower()]",
       "[\"Ḁẞ\", \"ḁß\", \"ß\", \"աբ\", \"ꭰ\", \"𐐨\"]"},
      {"['ǅenan'.istitle(), 'Ǆenan'.istitle(), 'Hello, World'.istitle(), 'HAL-9000'.istitle(), 'Ⴀbc'.istitle()]",
       "[True, False, True, False, True]"},
      {"['ǅ'.isupper(), 'ǅ'.islower(), 'ΔΈ'.isupper(), 'ꭰ'.islower(), 'ɐ'.islower(), '١٢٣'.isdigit(), '①'.isdigit()]",
       "[False, False, True, True, True, True, False]"},
      {"['中文'.isalpha(), 'Ω9'.isalnum(), '€'.isalpha(), '\\u2003\\u3000'.isspace(), '\\u200b'.isspace()]",
       "[True, True, False, True, False]"},
  });
}

}  // namespace
