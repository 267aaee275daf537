// The script's pattern functions against the interpreter's own library, in the same process: the
// same results and error texts for every case of the table, and limits the library lacks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/api/service/lua/patterns.h"
#include "internal/api/service/lua/state.h"

namespace quorbex::api::lua {
namespace {

// Runs `return EXPR` as a chunk and writes every result (or the error) as text, with the types,
// so that 1 and "1" differ.
std::string Results(lua_State* L, const std::string& expr) {
  // The chunk has seven lines with expr on the last, which is where the "t:7:" in the expected
  // errors comes from, so a line added here changes them. show counts with select('#'), so nil
  // results are listed too: string.gsub('hello world', 'o', '0', 1) gives "string:hell0 world
  // number:1". all runs an iterator to its end and keeps two values a round, so a match with one
  // value reads "one/nil".
  std::string src =
      "local function show(...)\n"
      "  local out = {}\n"
      "  for i = 1, select('#', ...) do local v = select(i, ...) out[i] = type(v) .. ':' .. tostring(v) end\n"
      "  return table.concat(out, ' ')\n"
      "end\n"
      "local function all(f, ...) local t = {} for a, b in f(...) do t[#t + 1] = tostring(a) .. '/' .. tostring(b) end "
      "return table.concat(t, ',') end\n"
      "return show(" + expr + ")";
  if (luaL_loadbuffer(L, src.data(), src.size(), "=t") != 0) return "load: " + ErrorText(L, -1);
  // With one result asked for, either the text of show or the error message is on top afterwards,
  // and ErrorText reads both.
  int status = lua_pcall(L, 0, 1, 0);
  std::string out = (status ? "error: " : "") + ErrorText(L, -1);
  // Callers reuse a state for many expressions, so each must leave the stack empty.
  lua_settop(L, 0);
  return out;
}

// The stock interpreter with all its libraries. It has no StateCtx behind its allocator, so Ctx,
// and with it CheckClock or OuterCall, must not be used on it; Results keeps to calls that work on
// both kinds of state.
struct Reference {
  Reference() : L(luaL_newstate()) { luaL_openlibs(L); }
  ~Reference() { lua_close(L); }
  lua_State* L;
};

TEST(LuaPatterns, SameResultsAndErrorsAsTheLibrary) {
  // Each entry goes into show(...) as it stands. No result may be a table or function, whose
  // printed address differs between two states; gmatch therefore goes through all. Backslashes are
  // doubled so that Lua reads the escape: a real zero byte would end the C string early.
  const char* cases[] = {
      // find: plain, init, specials, anchors, captures
      "string.find('hello world', 'o w')", "string.find('hello', 'l', -2)", "string.find('hello', 'l', -100)",
      "string.find('abc', '', 10)", "string.find('abc', 'b', 10)", "string.find('a.c', '.', 1, true)",
      "string.find('a+b', '+', 1, true)", "string.find('abc', '')", "string.find('', '')",
      "string.find('abc', '^b')", "string.find('abc', '^a')", "string.find('abc', 'c$')", "string.find('a$c', '$c')",
      "string.find('key = value', '(%w+)%s*=%s*(%w+)')", "string.find('abc', '()b()')",
      // match: classes, sets, ranges, complements, quantifiers
      "string.match('  x12 ', '%s*(%a%d+)')", "string.match('2024-01-05', '(%d+)-(%d+)-(%d+)')",
      "string.match('hello', '[aeiou]+')", "string.match('hello', '[^aeiou]+')", "string.match('x-y', '[%-]')",
      "string.match('a]b', '[]]')", "string.match('abc', '[a-b]*')", "string.match('ABCdef', '%u+')",
      "string.match('ABCdef', '%U+')", "string.match('a,b;c', '%p')", "string.match('a\\0b', '%z')",
      "string.match('<<a>>', '<(.-)>')", "string.match('<<a>>', '<(.*)>')", "string.match('aaa', 'a-$')",
      "string.match('color colour', 'colou?r', 2)", "string.match('xyz', '()')", "string.match('abab', '(ab)%1')",
      "string.match('f(a(b)c)d', '%b()')", "string.match('THE (quick) fox', '%f[%a]%a+', 5)",
      "string.match('x', 'x?x?x')", "string.match('ab', '^(a)(b)$')", "string.match('a\\nb', '.+')",
      "string.match('x=1, y=2', '(%w)=(%d)', 4)", "string.match('hello', '^(h)(e)(l)(l)(o)$')",
      // gmatch, including empty matches and a literal ^
      "all(string.gmatch, 'one two  three', '%a+')", "all(string.gmatch, 'k1=v1, k2=v2', '(%w+)=(%w+)')",
      "all(string.gmatch, 'abc', 'x*')", "all(string.gmatch, '^a^b', '^.')",
      // gsub with each kind of replacement
      "string.gsub('hello world', 'o', '0')", "string.gsub('hello world', 'o', '0', 1)",
      "string.gsub('hello', '', '-')", "string.gsub('abc', '%w', '%0%0')", "string.gsub('abc', '(%w)', '[%1]')",
      "string.gsub('abc', 'b', '%%')", "string.gsub('abc', 'b', '%x')", "string.gsub('hello world', '^h', 'H')",
      "string.gsub('$x and $y', '%$(%w+)', {x = 'one', y = false})",
      "string.gsub('a b', '%a', function(c) return c:upper() end)", "string.gsub('a b', '%a', function() end)",
      "string.gsub('abc', '()', '%1')", "string.gsub('a1b2', '%d', 7)", "string.gsub('abc', '.', {a = 1})",
      "('x'):rep(3)", "string.rep('ab', 0)", "string.rep('', 5)", "string.rep('ab', -1)", "('hi'):find('i')",
      // errors
      "string.find('a', '%')", "string.find('a', '[a')", "string.find('a', '[a%')", "string.match('a', '%1')",
      "string.match('a', '(a)%2')", "string.match('a', 'a)')", "string.match('a', '(()')",
      "string.find('a', '%f')", "string.find('a', '%b')", "string.find('a', '%bx')",
      "string.gsub('abc', '(b)', '%2')", "string.gsub('abc', 'b', {b = {}})", "string.gsub('abc', 'b')",
      "string.gsub('abc', 'b', true)", "string.find(nil, 'a')", "string.match('a')", "string.rep('a')",
      "string.gsub('abc', '(', 'x')", "string.match('abc', '(.')",
  };
  // Two states serve the whole table, so a case must not assign globals or change a library that
  // later cases use.
  Reference ref;
  State ours;
  for (const char* c : cases) {
    EXPECT_EQ(Results(ours.L(), c), Results(ref.L, c)) << c;
  }
}

TEST(LuaPatterns, DeepPatternsAndCaptureCountsAreBounded) {
  State st;
  std::string deep;
  // The nesting grows with the items that match, not with the pattern's length: of these 5000, 150
  // characters use 150 and stay below kMaxMatchDepth (200), while 300 go past it.
  for (int i = 0; i < 5000; ++i) deep += "a?";
  lua_pushstring(st.L(), deep.c_str());
  lua_setglobal(st.L(), "deep");
  std::string many;
  // 40 position captures exceed the 32 that stock Lua 5.1 allows.
  for (int i = 0; i < 40; ++i) many += "()";
  lua_pushstring(st.L(), many.c_str());
  lua_setglobal(st.L(), "many");
  EXPECT_EQ(Results(st.L(), "string.find(string.rep('a', 300), deep)"), "error: t:7: pattern too complex");
  EXPECT_EQ(Results(st.L(), "string.find(string.rep('a', 150), deep)"), "number:1 number:150");
  EXPECT_EQ(Results(st.L(), "string.find('aaa', many)"), "error: t:7: too many captures");
}

TEST(LuaPatterns, BacktrackingStopsAtTheDeadlineUncatchably) {
  State st;
  // An expired state stays stopped for good, so this test needs a State of its own.
  SetDeadline(st.L(), std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // Without a 'b' in the subject, every way to share up to 40 characters among 40 items has to
  // fail first, about 10^23 of them. All of that happens inside one host function, where the count
  // hook does not fire, so only the matcher's own CheckClock can end it.
  std::string r = Results(st.L(),
                          "pcall(string.find, string.rep('a', 40), string.rep('a-', 40) .. 'b'), "
                          "pcall(string.gsub, string.rep('a', 40), string.rep('a*', 40) .. 'b', '')");
  auto took = std::chrono::steady_clock::now() - start;
  // string.find and pcall have no position, so CheckClock walks up to the chunk and finds "t:7:".
  // The script's pcall does catch the error, but the next instruction raises it again, so the text
  // arrives as a failure of the whole chunk instead of "boolean:false".
  EXPECT_EQ(r, "error: t:7: context deadline exceeded");
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quorbex::api::lua
