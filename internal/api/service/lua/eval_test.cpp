// Evaluation runs on their own: the log lines of each way a run ends, and the time limit.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "internal/api/service/lua/engine.h"

namespace quorbex::api::lua {
namespace {

using namespace std::chrono_literals;

const std::string kRun = "↓↓↓↓↓↓↓↓↓↓ run\n";
const std::string kReturn = "↓↓↓↓↓↓↓↓↓↓ return value\n";
const std::string kCost = "↑↑↑↑↑↑↑↑↑↑ script main cost: T\n";

// The log with every elapsed time written as T.
std::string Normal(const std::string& log) {
  static const std::regex span("script main cost: [^\n]+\n");
  return std::regex_replace(log, span, "script main cost: T\n");
}

struct Outcome {
  std::string log;
  std::string raised;  // what the run raised (a Lua error's text), empty when it raised nothing
};

Outcome Eval(const std::string& src, std::chrono::milliseconds timeout = 5s, hostbind::FillInput fill = nullptr,
             size_t memory = hostbind::kDefaultScriptMemory) {
  Outcome out;
  EvalOptions opt;
  opt.timeout = timeout;
  opt.env.memoryLimit = memory;
  opt.env.builtin = std::make_shared<hostbind::Builtin>();
  opt.fill = std::move(fill);
  auto in = std::make_shared<modbridge::Input>();
  in->UID = "u1";
  try {
    RunLua(src, [&](std::string_view t) { out.log.append(t); }, in, opt);
  } catch (const LuaError& e) {
    out.raised = e.what();
  }
  out.log = Normal(out.log);
  return out;
}

TEST(LuaEval, LogOfEachEnding) {
  struct Case {
    std::string src;
    std::string log;
    std::string raised;
  } cases[] = {
      {"x = 1", "not found main\n", ""},
      {"main = {}", "main isn't callable\n", ""},
      {"function main(i) return 1 +", "eval:1: unexpected symbol near '<eof>'\n", ""},
      {"error('top')", "eval:1: top\n", ""},
      {"\x1bLua\x51", "attempt to load a binary chunk\n", ""},
      // Builtin and G are set only after the top level ran.
      {"local top = Builtin\nfunction main(i) return {top = top == nil, inner = Builtin ~= nil, uid = i.UID} end",
       kRun + kReturn + "{\n  \"inner\": true,\n  \"top\": true,\n  \"uid\": \"u1\"\n}\n" + kCost, ""},
      {"function main(i) return {1, 2.5} end", kRun + kReturn + "[\n  1,\n  2.5\n]\n" + kCost, ""},
      {"function main(i) end", kRun + kReturn + "null\n" + kCost, ""},
      {"function main(i) local t = {} t.t = t return t end",
       kRun + kReturn + "CodeRespExportFail: the value refers to itself or nests deeper than 32 levels\n" + kCost, ""},
      {"function main(i)\n  error('in main')\nend", kRun + kCost, "eval:2: in main"},
  };
  for (const auto& c : cases) {
    Outcome o = Eval(c.src);
    EXPECT_EQ(o.log, c.log) << c.src;
    EXPECT_EQ(o.raised, c.raised) << c.src;
  }
}

TEST(LuaEval, TheTimeLimitCannotBeCaught) {
  // A main that swallows every error in a loop still stops, with the position of the loop.
  Outcome o = Eval("function main(i)\n  while true do pcall(function() while true do end end) end\nend", 300ms);
  EXPECT_EQ(o.log, kRun + kCost);
  EXPECT_EQ(o.raised, "eval:2: context deadline exceeded");
  // At the top level the limit's error is the run's line.
  o = Eval("while true do end", 200ms);
  EXPECT_EQ(o.log, "eval:1: context deadline exceeded\n");
  EXPECT_EQ(o.raised, "");
}

TEST(LuaEval, WorkInsideLibraryFunctionsStopsAtTheTimeLimit) {
  // Each backtracks for far longer than the limit inside one call of the string library; the
  // script's pcall does not keep it going.
  const char* cases[] = {
      "string.find(string.rep('a', 60), string.rep('a-', 30) .. 'b')",
      "string.match(string.rep('a', 60), string.rep('a*', 30) .. 'b')",
      "string.gsub(string.rep('a', 60), string.rep('a?', 60) .. 'b', '')",
      "for w in string.gmatch(string.rep('a', 60), string.rep('a*', 30) .. 'b') do end",
      "pcall(string.find, string.rep('ab', 40), string.rep('%w-', 40) .. '%d')",
  };
  for (const char* c : cases) {
    auto start = std::chrono::steady_clock::now();
    Outcome o = Eval(std::string("function main(i)\n  ") + c + "\nend", 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c;
    EXPECT_EQ(o.log, kRun + kCost) << c;
    EXPECT_EQ(o.raised, "eval:2: context deadline exceeded") << c;
  }
}

TEST(LuaEval, ARunOverItsMemoryBoundFailsWithTheBound) {
  // Growth by many small blocks, by doubling, in one block, and behind a pcall that swallows the
  // refusal: each ends with the bound's text, well before the time limit.
  const char* cases[] = {
      "local t = {} while true do t[#t + 1] = {i = #t} end",
      "local s = 'x' while true do s = s .. s end",
      "local s = string.rep('x', 2^40)",
      "local s = string.rep('abc', 2^20) local t = {} for k = 1, 1e9 do t[k] = s .. k end",
      "local t = {} while true do pcall(function() for k = 1, 1e9 do t[#t + 1] = k end end) end",
  };
  for (const char* c : cases) {
    auto start = std::chrono::steady_clock::now();
    Outcome o = Eval(std::string("function main(i)\n  ") + c + "\nend", 20s, nullptr, size_t{16} << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c;
    EXPECT_EQ(o.log, kRun + kCost) << c;
    EXPECT_EQ(o.raised, "script memory limit exceeded (16 MiB)") << c;
  }
  // Within the bound the same kinds of work succeed.
  Outcome o = Eval("function main(i) local t = {} for k = 1, 1000 do t[k] = string.rep('x', 1000) end return #t end",
                   5s, nullptr, size_t{16} << 20);
  EXPECT_EQ(o.log, kRun + kReturn + "1000\n" + kCost);
}

TEST(LuaEval, FillFailuresAreRaisedAsThemselves) {
  struct FillError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  std::string seen;
  auto fill = [&](const std::string& cmd, const std::string& uid, const std::string&, const std::string&,
                  const std::string&, codec::Map requ, std::chrono::steady_clock::time_point) {
    seen = cmd + "/" + uid + "/" + std::to_string(requ.size());
    if (cmd == "bad") throw FillError("bad Cmd cookie param:x");
  };
  Outcome o = Eval("CmdUidKsuidInfoWatchuidRequ('buy', 'p1', '', '', '', {a = 1})\nfunction main(i) end", 5s, fill);
  EXPECT_EQ(seen, "buy/p1/1");
  EXPECT_EQ(o.log, kRun + kReturn + "null\n" + kCost);
  try {
    (void)Eval("pcall(CmdUidKsuidInfoWatchuidRequ, 'bad', 'p1', '', '', '', {})\nfunction main(i) end", 5s, fill);
    FAIL() << "no raise";
  } catch (const FillError& e) {
    EXPECT_STREQ(e.what(), "bad Cmd cookie param:x");
  }
  // requ must be a table of named values.
  o = Eval("local ok, e = pcall(CmdUidKsuidInfoWatchuidRequ, 'buy', 'p1', '', '', '', {1, 2})\nerror(e)", 5s, fill);
  EXPECT_EQ(o.log, "eval:2: requ must be a table of named values\n");
}

}  // namespace
}  // namespace quorbex::api::lua
