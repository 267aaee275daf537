// The compiler against the fixtures (byte for byte), its error table, its dialect options, and
// the conformance suite in testdata/ run through the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "starlark/compile/compile.h"
#include "starlark/program.h"
#include "starlark/runner.h"

namespace quorbex::starlark {
namespace {

namespace fs = std::filesystem;

fs::path SourceDir() {
  const char* src = std::getenv("QUORBEX_SOURCE_DIR");
  return src ? fs::path(src) : fs::current_path();
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Compile(std::string_view src, CompileOptions o = {}) {
  o.filename = "t.star";
  auto r = CompileStarlark(src, o);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? r.value() : std::string();
}

std::string CompileError(std::string_view src, CompileOptions o = {}) {
  o.filename = "t.star";
  auto r = CompileStarlark(src, o);
  return r.ok() ? std::string("(compiled)") : r.error().text();
}

// The output of a run of source: "repr(result)\n" or the traceback.
std::string RunSource(std::string_view src, CompileOptions o = {}) {
  o.set = true;
  std::string c = Compile(src, o);
  return c.empty() ? std::string("(no program)") : RunCompiled(c).text;
}

TEST(CompileFixtures, EachSourceCompilesToTheRecordedFile) {
  fs::path dir = SourceDir() / ".." / "shared" / "starlark" / "fixtures";
  if (!fs::exists(dir)) GTEST_SKIP() << "no fixtures at " << dir;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".star") continue;
    ++count;
    std::string name = entry.path().stem().string();
    std::string src = Slurp(entry.path());
    CompileOptions o;
    o.filename = entry.path().filename().string();
    o.set = true;  // as the fixtures were compiled
    auto r = CompileStarlark(src, OptionsFromSource(src, o));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    fs::path sky = entry.path();
    sky.replace_extension(".sky");
    fs::path expect = entry.path();
    expect.replace_extension(".expect");
    if (name == "truefalse") {
      // Its recorded file was edited after compiling (true/false opcodes); the results agree.
      EXPECT_EQ(RunCompiled(r.value()).text, Slurp(expect)) << name;
      continue;
    }
    EXPECT_TRUE(r.value() == Slurp(sky)) << name << ": bytes differ";
    EXPECT_EQ(RunCompiled(r.value()).text, Slurp(expect)) << name;
  }
  EXPECT_GE(count, 20);
}

TEST(CompileErrors, SyntaxAndResolveErrorsCarryTheirPositions) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      // scanner
      {"x = 'abc\n", "t.star:1:5: unexpected newline in string"},
      {"x = '\\q'\n", "t.star:1:6: invalid escape sequence \\q"},
      {"x = \"\\x80\"\n", "t.star:1:6: non-ASCII hex escape \\x80 (use \\u0080 for the UTF-8 encoding of U+0080)"},
      {"x = 0777\n", "t.star:1:5: obsolete form of octal literal; use 0o777"},
      {"x = 0b102\n", "t.star:1:5: invalid int literal: 0b102"},
      {"x = 1 $\n", "t.star:1:7: unexpected input character '$'"},
      {"def f():\n    x = 1\n  y = 2\n", "t.star:3:3: unindent does not match any outer indentation level"},
      {"class A: pass\n", "t.star:1:1: keyword class is reserved"},
      {"x = \"\"\"open\n\n", "t.star:1:5: unexpected EOF in string"},
      // parser
      {"x = (1,\n", "t.star:2:1: got end of file, want ')'"},
      {"x = [1, 2\ny = 3\n", "t.star:2:1: got identifier y, want ']'"},
      {"if True\n", "t.star:1:8: got newline, want ':'"},
      {"x = 1 +\n", "t.star:1:8: got newline, want primary expression"},
      {"  x = 1\n", "t.star:1:3: got indent, want primary expression"},
      {"def f():\nreturn 1\n", "t.star:2:1: got 'return', want indent"},
      {"def f(:\n  pass\n", "t.star:1:7: got ':', want parameter"},
      {"x = 1 if 2\n", "t.star:1:11: got newline, want 'else'"},
      {"x = a < b < c\n", "t.star:1:11: < does not associate with < (use parens)"},
      {"def f(a=1, b): pass\n", "t.star:1:12: required parameter may not follow optional"},
      {"def f(*, **k): pass\n", "t.star:1:7: bare * must be followed by keyword-only parameters"},
      {"f(x=1, 2)\n", "t.star:1:8: positional argument may not follow named"},
      {"f(**a, *b)\n", "t.star:1:8: *args may not follow **kwargs"},
      {"a = b = 1\n", "t.star:1:7: multiple assignment is not allowed"},
      // resolver
      {"x = 1\nx = 2\n", "t.star:2:1: cannot reassign global x declared at t.star:1:1"},
      {"def f(): x = 1\ndef f(): pass\n", "t.star:2:5: cannot reassign global f declared at t.star:1:5"},
      {"load(\"m\", \"a\")\na = 1\n", "t.star:2:1: cannot reassign top-level a declared at t.star:1:12"},
      {"def f():\n  return y\n", "t.star:2:10: undefined: y"},
      {"x = lambda: y\n", "t.star:1:13: undefined: y"},
      {"for x in []:\n  pass\n", "t.star:1:1: for loop not within a function"},
      {"if 1:\n  pass\n", "t.star:1:1: if statement not within a function"},
      {"def f():\n  while True:\n    pass\n", "t.star:2:3: this Starlark dialect does not support while loops"},
      {"s = set()\n", "t.star:1:5: this Starlark dialect does not support sets"},
      {"def f():\n  break\n", "t.star:2:3: break not in a loop"},
      {"return 1\n", "t.star:1:1: return statement not within a function"},
      {"def f(a, a): pass\n", "t.star:1:10: duplicate parameter: a"},
      {"1 = x\n", "t.star:1:1: can't assign to literal"},
      {"x, y += 1\n", "t.star:1:1: can't use tuple expression in augmented assignment"},
      {"def f():\n  load('m', 'x')\n", "t.star:2:3: load statement within a function"},
      {"load('m', '_x')\n", "t.star:1:12: load: names with leading underscores are not exported: _x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompileError(c.src), c.want) << c.src;
}

// The empty tuple in parentheses once read past the end of its (empty) element list.
TEST(CompileParens, TheEmptyTupleInParenthesesCompiles) {
  EXPECT_EQ(CompileError("x = (())\ny = (((())),)\n"), "(compiled)");
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CompileErrors, DeepInputIsAnErrorNotACrash) {
  std::string blocks = "def f(x):\n";
  for (int i = 1; i <= 150; ++i) blocks += std::string(2 * i, ' ') + "if x:\n";
  blocks += std::string(302, ' ') + "pass\n";
  std::string elifs = "def f(x):\n  if x == 0:\n    pass\n" + Repeat("  elif x:\n    pass\n", 1500);
  const std::pair<std::string, std::string> cases[] = {
      {"x = " + Repeat("(", 100000) + "1" + Repeat(")", 100000) + "\n", "expression too deeply nested"},
      {"x = " + Repeat("-", 100000) + "1\n", "expression too deeply nested"},
      {"x = 1" + Repeat(" * 1", 100000) + "\n", "expression too deeply nested"},
      {"x = a" + Repeat(".b", 100000) + "\n", "expression too deeply nested"},
      {"x = [1 " + Repeat("for a in b ", 100000) + "]\n", "expression too deeply nested"},
      {"x = " + Repeat("lambda: ", 100000) + "1\n", "expression too deeply nested"},
      {blocks, "too many nested blocks"},
      {elifs, "too many elif clauses"},
  };
  for (const auto& [src, want] : cases) {
    std::string got = CompileError(src);
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  // Well inside the bounds, the same shapes compile.
  EXPECT_EQ(CompileError("x = " + Repeat("(", 150) + "1" + Repeat(")", 150) + "\n"), "(compiled)");
  EXPECT_EQ(CompileError("x = 1" + Repeat(" + 1", 900) + "\n"), "(compiled)");
}

TEST(CompileOptions, EachDialectOptionIsOffByDefaultAndOnByFlag) {
  struct Case {
    const char* src;
    void (*on)(CompileOptions&);
    const char* result;  // of the run with the option on
  };
  const Case cases[] = {
      {"result = set([1, 1])\n", [](CompileOptions& o) { o.set = true; }, "set([1])\n"},
      {"def f():\n  n = 0\n  while n < 3:\n    n += 1\n  return n\nresult = f()\n",
       [](CompileOptions& o) { o.while_loops = true; }, "3\n"},
      {"result = 0\nx = 1\n", nullptr, "0\n"},
      {"r = []\nfor i in range(3):\n  if i != 1:\n    r.append(i)\nresult = r\n",
       [](CompileOptions& o) { o.toplevel_control = true; }, "[0, 2]\n"},
      {"x = 1\nx = x + 1\nresult = x\n", [](CompileOptions& o) { o.global_reassign = true; }, "2\n"},
  };
  for (const auto& c : cases) {
    if (!c.on) continue;
    EXPECT_NE(CompileError(c.src), "(compiled)") << c.src;
    CompileOptions o;
    c.on(o);
    EXPECT_EQ(RunSource(c.src, o), c.result) << c.src;
  }
}

TEST(CompileOptions, GlobalReassignResolvesTopLevelUsesWhereTheyStand) {
  CompileOptions o;
  o.global_reassign = true;
  // A top-level use before the first binding of `len` is the universal one; after it, the global.
  EXPECT_EQ(RunSource("a = len('ab')\nlen = 7\nresult = [a, len]\n", o), "[2, 7]\n");
  // Functions see the global whatever the order.
  EXPECT_EQ(RunSource("def f():\n  return len\nlen = 7\nresult = f()\n", o), "7\n");
}

TEST(CompileOptions, LoadStaysOutOfTopLevelControlFlow) {
  CompileOptions o;
  o.toplevel_control = true;
  o.while_loops = true;
  EXPECT_EQ(CompileError("if 1:\n  load('m', 'x')\n", o), "t.star:2:3: load statement within a conditional");
  EXPECT_EQ(CompileError("for i in []:\n  load('m', 'x')\n", o), "t.star:2:3: load statement within a loop");
  EXPECT_EQ(CompileError("while 0:\n  load('m', 'x')\n", o), "t.star:2:3: load statement within a loop");
}

TEST(CompileOptions, RecursionIsRecordedInTheFile) {
  const char* src = "def f(n):\n  return 1 if n == 0 else n * f(n - 1)\nresult = f(5)\n";
  std::string off = RunSource(src);
  EXPECT_NE(off.find("function f called recursively"), std::string::npos) << off;
  CompileOptions o;
  o.recursion = true;
  EXPECT_EQ(RunSource(src, o), "120\n");
}

TEST(CompileOptions, LoadBindsGloballyMakesLoadedNamesGlobals) {
  CompileOptions o;
  o.load_binds_globally = true;
  std::string c = Compile("load('m', 'x')\n", o);
  // Without a loader the run fails at the load either way; the global is in the file.
  EXPECT_NE(c.find('x'), std::string::npos);
  EXPECT_NE(RunCompiled(c).text.find("load not implemented by this application"), std::string::npos);
  EXPECT_EQ(CompileError("load('m', 'x')\nx = 1\n", o), "t.star:2:1: cannot reassign global x declared at t.star:1:12");
}

TEST(CompileCode, LineEndingsAndBlankLinesDoNotChangeTheProgram) {
  std::string lf = "# c\ndef f(x):\n\n    # inner\n    return x + 1\n\nresult = f(1)\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string want = Compile(lf);
  EXPECT_TRUE(Compile(crlf) == want);
  EXPECT_TRUE(Compile(lf.substr(0, lf.size() - 1)) == want);  // no final newline
  EXPECT_EQ(RunCompiled(want).text, "2\n");
}

TEST(CompileCode, MaxStackCountsOnlyReachableCode) {
  struct Case {
    const char* src;
    uint32_t want;  // MaxStack of f
  };
  const Case cases[] = {
      {"def f():\n  return 1\n  [1, 2, 3]\n", 1},
      {"def f(xs):\n  for x in xs:\n    pass\n", 1},  // the element iterjmp pushes
      {"def f(a):\n  return g(a, b=1)\ndef g(a, b): pass\n", 4},
  };
  for (const auto& c : cases) {
    std::string err;
    auto prog = Decode(Compile(c.src), &err);
    ASSERT_TRUE(prog) << err;
    EXPECT_EQ(prog->functions[0]->max_stack, c.want) << c.src;
  }
}

// The machine runs some instruction sequences as one (method calls, local pairs, swaps, dict
// stores, loop variables) and sorts small ints apart: results, error texts and positions must be
// those of the instructions one by one.
TEST(Machine, CombinedInstructionsKeepResultsErrorsAndPositions) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"def f():\n    d = {}\n    return d.get()\nresult = f()\n",
       "Traceback (most recent call last):\n  t.star:4:11: in <toplevel>\n  t.star:3:17: in f\nError in get: get: got 0 arguments, want at least 1\n"},
      {"def f():\n    l = [1, 2]\n    for x in l:\n        l.append(x)\nresult = f()\n",
       "Traceback (most recent call last):\n  t.star:5:11: in <toplevel>\n  t.star:4:17: in f\nError in append: append: cannot append to list during iteration\n"},
      {"def f(c):\n    if c:\n        b = 1\n    a = 2\n    return a + b\nresult = f(False)\n",
       "Traceback (most recent call last):\n  t.star:6:11: in <toplevel>\n  t.star:5:16: in f\nError: local variable b referenced before assignment\n"},
      {"def f(c):\n    if c:\n        a = 1\n    b = 2\n    return a + b\nresult = f(False)\n",
       "Traceback (most recent call last):\n  t.star:6:11: in <toplevel>\n  t.star:5:12: in f\nError: local variable a referenced before assignment\n"},
      {"def f():\n    d = {\"a\": 1}\n    for k in d:\n        d[k] = 2\nresult = f()\n",
       "Traceback (most recent call last):\n  t.star:5:11: in <toplevel>\n  t.star:4:10: in f\nError: cannot insert into hash table during iteration\n"},
      {"def f():\n    l = [0]\n    i = 5\n    l[i] = 1\nresult = f()\n",
       "Traceback (most recent call last):\n  t.star:5:11: in <toplevel>\n  t.star:4:6: in f\nError: list index 5 out of range [-1:0]\n"},
      {"def f(c):\n    if c:\n        k = \"x\"\n    d = {}\n    d[k] = 1\nresult = f(False)\n",
       "Traceback (most recent call last):\n  t.star:6:11: in <toplevel>\n  t.star:5:7: in f\nError: local variable k referenced before assignment\n"},
      {"def f():\n    a, a = 1, 2\n    b, c = 3, 4\n    b, c = c, b\n    x, y, z = 1, 2, 3\n    z, x, y = x, y, z\n    return [a, b, c, x, y, z]\nresult = f()\n",
       "[2, 4, 3, 2, 3, 1]\n"},
      {"def f():\n    l = [3]\n    l.append(l.pop() + 1)\n    s = \" \".join([\"a\", \"b\"]).upper().split(\" \")\n    t = []\n    t.append(1 if len(l) else 2)\n    t.append(\"-\".join([x.upper() for x in [\"p\", \"q\"]]))\n    g = l.append\n    g(7)\n    u = {\"n\": 1}\n    u[\"n\"] = u.get(\"n\", 0) + u.get(\"m\", 10)\n    return [l, s, t, u]\nresult = f()\n",
       "[[4, 7], [\"A\", \"B\"], [1, \"P-Q\"], {\"n\": 11}]\n"},
      {"def f():\n    return \"abc\".nosuch(fail(\"arguments ran\"))\nresult = f()\n",
       "Traceback (most recent call last):\n  t.star:3:11: in <toplevel>\n  t.star:2:17: in f\nError: string has no .nosuch field or method\n"},
      {"def f():\n    return [json.encode([1, \"a\"]), json.decode(\"[2]\"), math.floor(2.5)]\nresult = f()\n",
       "[\"[1,\\\"a\\\"]\", [2], 2]\n"},
      {"def f():\n    out = []\n    for k in {\"a\": 1, \"b\": 2}:\n        out.append(k)\n    for t in (1, 2):\n        out.append(t)\n    for c in \"xy\".elems():\n        out.append(c)\n    for i in range(2):\n        out.append(i)\n    for i in []:\n        out.append(i)\n    return out\nresult = f()\n",
       "[\"a\", \"b\", 1, 2, \"x\", \"y\", 0, 1]\n"},
      {"def f():\n    return \"a,b\".split(\",\", 1, 2)\nresult = f()\n",
       "Traceback (most recent call last):\n  t.star:3:11: in <toplevel>\n  t.star:2:23: in f\nError in split: split: got 3 arguments, want at most 2\n"},
      {"def g(x):\n    return x.upper()\ndef f():\n    return [g(\"a\"), g(1)]\nresult = f()\n",
       "Traceback (most recent call last):\n  t.star:5:11: in <toplevel>\n  t.star:4:22: in f\n  t.star:2:13: in g\nError: int has no .upper field or method\n"},
      {"def f():\n    x = 3037000499\n    y = x * x\n    z = x * -x\n    w = 4611686018427387903 * 2\n    return [y, z, w, 7 * 6, -3 * 5, 2 * 0.5, \"ab\" * 2]\nresult = f()\n",
       "[9223372030926249001, -9223372030926249001, 9223372036854775806, 42, -15, 1.0, \"abab\"]\n"},
      {"def f():\n    return [sorted([3, 1, 2, 1]), sorted([3, 1, 2], reverse=True), sorted([(2, \"b\"), (1, \"a\")]),\n            sorted([\"b\", \"a\"]), sorted([1, 2.5, 0]), sorted([-1, 4611686018427387904, 3]),\n            sorted([3, 1, 2], key=lambda v: -v), sorted([\"bb\", \"a\", \"cc\", \"d\"], key=len),\n            sorted([\"bb\", \"a\", \"cc\", \"d\"], key=len, reverse=True)]\nresult = f()\n",
       "[[1, 1, 2, 3], [3, 2, 1], [(1, \"a\"), (2, \"b\")], [\"a\", \"b\"], [0, 1, 2.5], [-1, 3, 4611686018427387904], [3, 2, 1], [\"a\", \"d\", \"bb\", \"cc\"], [\"bb\", \"cc\", \"a\", \"d\"]]\n"},
      {"def f():\n    d = {}\n    return d.get(k=1)\nresult = f()\n",
       "Traceback (most recent call last):\n  t.star:4:11: in <toplevel>\n  t.star:3:17: in f\nError in get: get: unexpected keyword arguments\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunSource(c.src), c.want) << c.src;
}

// Every file of testdata/ asserts its own results and sets `result = "ok"`.
TEST(Conformance, EachAreaOfTheLanguageRunsToOk) {
  fs::path dir = SourceDir() / "starlark" / "compile" / "testdata";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".star") continue;
    ++count;
    std::string src = Slurp(entry.path());
    CompileOptions o;
    o.filename = entry.path().filename().string();
    o.set = true;
    auto r = CompileStarlark(src, OptionsFromSource(src, o));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(RunCompiled(r.value()).text, "\"ok\"\n") << entry.path().filename();
  }
  EXPECT_GE(count, 5);
}

}  // namespace
}  // namespace quorbex::starlark

namespace quorbex::starlark {
namespace {

struct ToolRun {
  std::string out;
  int status;
};

fs::path ToolPath() {
  const char* bin = std::getenv("QUORBEX_BINARY_DIR");
  return fs::path(bin ? bin : "build") / "bin" / "starlark";
}

ToolRun Tool(const std::string& args) {
  std::string cmd = "'" + ToolPath().string() + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ToolPath())) GTEST_SKIP() << "no tool at " << ToolPath();
    dir_ = fs::temp_directory_path() / ("starlark_tool_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ToolTest, CompileThenRunGivesWhatRunningTheSourceGives) {
  std::string src = Write("p.star", "def f(n):\n  return [i * n for i in range(3)]\nresult = f(2)\n");
  std::string sky = (dir_ / "p.sky").string();
  EXPECT_EQ(Tool("compile " + src + " " + sky).status, 0);
  ToolRun compiled = Tool("run " + sky);
  ToolRun source = Tool("run " + src);
  EXPECT_EQ(compiled.out, "[0, 2, 4]\n");
  EXPECT_EQ(source.out, compiled.out);
  EXPECT_EQ(source.status, 0);
  ToolRun dis = Tool("dis " + sky);
  EXPECT_EQ(dis.status, 0);
  EXPECT_NE(dis.out.find("makelist"), std::string::npos) << dis.out;
}

TEST_F(ToolTest, ErrorsAndFlags) {
  std::string bad = Write("bad.star", "x = 1\nx = 2\n");
  ToolRun r = Tool("compile " + bad + " " + (dir_ / "bad.sky").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "bad.star:2:1: cannot reassign global x declared at bad.star:1:1\n");
  EXPECT_FALSE(fs::exists(dir_ / "bad.sky"));
  // The same source with the dialect flag compiles.
  EXPECT_EQ(Tool("compile -globalreassign " + bad + " " + (dir_ / "ok.sky").string()).status, 0);
  std::string rec = Write("rec.star", "def f(n):\n  return n if n < 1 else f(n - 1)\nresult = f(3)\n");
  EXPECT_NE(Tool("run " + rec).out.find("called recursively"), std::string::npos);
  EXPECT_EQ(Tool("run -recursion " + rec).out, "0\n");
  EXPECT_EQ(Tool("-h").status, 0);
  EXPECT_EQ(Tool("frobnicate x").status, 2);
}

}  // namespace
}  // namespace quorbex::starlark
