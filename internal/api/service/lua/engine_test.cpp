/*
 * Runs small Lua bundles through the engine and checks what comes back to the host. The usual path
 * is a body wrapped into a module, compiled, built into an instance and called with a fresh input
 * whose callbacks edit pending reads or raise a C++ exception. Covered are result conversion,
 * build order and failures, limits on memory and call depth, error passing, the libraries open to
 * scripts, and how long host values stay readable. Lookup and conversion failures arrive as error
 * results, while Lua and host errors arrive as exceptions. Expected line numbers count the prefix
 * that compiling puts in front of the bundle.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/codec/json.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/lua/engine.h"
#include "internal/api/service/lua/state.h"
#include "tests/support/together.h"

namespace quorbex::api::lua {
namespace {

using codec::List;
using codec::Map;
using codec::Value;

// What a raised script error looks like on the host side (the data session raises its own).
struct RaisedUserError : std::runtime_error {
  RaisedUserError(int64_t c, const std::string& m) : std::runtime_error(m), code(c) {}
  // Kept beside the message so that a test can tell which Throw arrived.
  int64_t code;
};

// One module "usr/t" whose main(i) has the body.
std::string Module(const std::string& body, const std::string& name = "usr/t") {
  return "define(\"" + name + "\", {\"exports\"}, function(exports) exports.main = function(i) " + body +
         " end end)\n";
}

// A compile error and a build error come back the same way, so a caller cannot tell from the
// result which step failed.
Result<std::unique_ptr<Instance>> Build(const std::string& bundle, Env env = {}) {
  auto p = CompileLua(&bundle);
  if (!p.ok()) return p.error();
  return Instance::New(*p, std::move(env));
}

std::shared_ptr<modbridge::Input> NewInput() {
  auto in = std::make_shared<modbridge::Input>();
  in->UID = "u1";
  in->Throw = [](int64_t code, const std::string& msg) { throw RaisedUserError(code, msg); };
  modbridge::SetInputGet(*in, std::make_shared<modbridge::GetAndLockRequ>());
  modbridge::SetInputPut(*in, std::make_shared<modbridge::PutAndUnlockRequ>());
  // The callback below is stored in the input itself. A shared pointer captured there would make
  // the input own itself and never be freed, so it captures a plain pointer, valid as long as the
  // input.
  modbridge::Input* p = in.get();
  // Entries are made on first use and found again later, so two calls for the same id and key
  // collect their subs in one pending read.
  in->GetSubVal = [p](const std::string& id, const std::string& key, const std::vector<std::string>& subs) {
    auto& gk = modbridge::InputGet(*p)->IDKey[id];
    if (!gk) gk = std::make_shared<modbridge::GetRequKey>();
    auto& gs = gk->KeySub[key];
    if (!gs) gs = std::make_shared<modbridge::GetRequSub>();
    for (const auto& s : subs) gs->SubVal.push_back(s);
    auto& pk = modbridge::InputPut(*p)->IDKey[id];
    if (!pk) pk = std::make_shared<modbridge::PutRequKey>();
    // The value is not used: operator[] alone inserts the empty entry for the key.
    pk->KeySub[key];
    return modbridge::NewGetOpt(*p, id, key);
  };
  return in;
}

// The default input is made anew for each call, so calls share only the script state of the
// instance. LuaError and host errors pass through as exceptions.
Result<Value> CallMain(Instance& inst, const std::string& module = "usr/t", bool haveRet = true,
                       std::shared_ptr<modbridge::Input> in = NewInput()) {
  auto f = inst.GetMain(module);
  if (!f.ok()) return f.error();
  return inst.Main(*f, in, haveRet);
}

// main's result for a body; the error text when it fails to build or convert.
Result<Value> RunBody(const std::string& body, Env env = {}) {
  // The instance is gone once this returns, so no global set by one body can reach the next.
  auto inst = Build(Module(body), std::move(env));
  if (!inst.ok()) return inst.error();
  return CallMain(**inst);
}

std::string Show(const Value& v) {
  std::string out;
  if (Error e = codec::json::Encode(out, v)) return "unencodable: " + e.text();
  // Cut at 200 characters, as the table below holds a list of 1000 entries.
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

// The cases fix how a table's keys choose its form. Positive whole keys make a list as long as the
// highest one, with nulls in the gaps, and other keys beside them are dropped: {1, 2, x=3} gives
// [1, 2]. An empty table, or one with keys such as 0 or 2.5 and no list part, becomes a map with
// the keys as text. A key as large as 67108864 no longer counts as a list position. Functions
// become null.
TEST(LuaResult, ConversionTable) {
  List thousand(1000);
  // Lua's index 1000 is position 999 here, and the 999 entries before it stay null.
  thousand[999] = 1.0;
  struct Case {
    const char* body;
    Value want;
  } cases[] = {
      {"return {a=1, b=\"x\"}", Value(Map{{"a", 1.0}, {"b", "x"}})},
      {"return {}", Value(Map{})},
      {"return {10, 20}", Value(List{10.0, 20.0})},
      {"return {1, 2, x=3}", Value(List{1.0, 2.0})},
      {"return {[true]=1}", Value(Map{{"true", 1.0}})},
      {"return {[1000]=1}", Value(thousand)},
      {"return {[0]=1, [2.5]=2}", Value(Map{{"0", 1.0}, {"2.5", 2.0}})},
      // Keys beyond the list range: shortest forms, exponents below -4 and from 6 on.
      {"return {[1e8]=1, [-1e6]=2, [-123456]=3, [0.00001]=4, [-0.5]=5, [1e300]=6, [0.0001]=7}",
       Value(Map{{"1e+08", 1.0}, {"-1e+06", 2.0}, {"-123456", 3.0}, {"1e-05", 4.0}, {"-0.5", 5.0},
                 {"1e+300", 6.0}, {"0.0001", 7.0}})},
      {"return {[67108864]=1, [1.5]=2}", Value(Map{{"6.7108864e+07", 1.0}, {"1.5", 2.0}})},
      {"return {[1]=nil, [3]=\"c\"}", Value(List{nullptr, nullptr, "c"})},
      {"return {n={m=-3, l={true, false}}, f=print}",
       Value(Map{{"n", Value(Map{{"m", -3.0}, {"l", Value(List{true, false})}})}, {"f", nullptr}})},
      {"return 3", Value(3.0)},
      {"return \"\\0bytes\\255\"", Value(std::string("\0bytes\xff", 7))},
      {"return nil", Value()},
      {"return", Value()},
      {"return i.UID .. \":\" .. type(i.GetSubVal)", Value("u1:function")},
  };
  for (const auto& c : cases) {
    auto r = RunBody(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.body << ": " << Show(*r);
  }
}

TEST(LuaResult, SelfReferenceAndOverDeepResultsAreErrors) {
  // The loop of the first two is closed once through a text key and once through a list index. The
  // third has no loop and fails by depth alone, 40 levels where 32 are allowed.
  for (const char* body : {"local t = {}; t.t = t; return t", "local t = {}; t[1] = t; return t",
                           "local t = 1; for k = 1, 40 do t = {t = t} end; return t"}) {
    auto r = RunBody(body);
    ASSERT_FALSE(r.ok()) << body;
    // rfind with position 0 matches only at the start, so this fixes the beginning of the message
    // and leaves its detail open.
    EXPECT_EQ(r.error().text().rfind("CodeRespExportFail", 0), 0u) << r.error().text();
  }
  // 32 levels are what the codecs read back: still fine.
  EXPECT_TRUE(RunBody("local t = 1; for k = 1, 32 do t = {t = t} end; return t").ok());
}

// A script's print reaches standard output at once: an api node's standard output is a pipe or a
// file, which the C library buffers fully. The child ends with _exit, which flushes nothing, so
// only what print itself flushed arrives.
TEST(LuaPrint, ReachesAPipeAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Output still buffered here would be copied into the child by fork, and print's flush there
  // would send it down the pipe ahead of the expected text.
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    // Static, because stdout goes on using the buffer after this block's locals would be gone.
    static char buf[8192];
    setvbuf(stdout, buf, _IOFBF, sizeof buf);
    auto r = RunBody("print('gold', 5, nil, true) return {}");
    // Code 3 tells the parent that the body failed, which missing output alone would not show.
    _exit(r.ok() ? 0 : 3);
  }
  // As long as the parent holds a write end, read never reports the end of the data and the loop
  // below would hang.
  close(fds[1]);
  std::string got;
  char chunk[256];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waited for only after the pipe is drained, so the child cannot be stuck writing to a full
  // pipe.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "gold\t5\tnil\ttrue\n");
}

TEST(LuaBuild, ModulesRunInDependencyOrderAndGetTheirArguments) {
  // a lists exports and b; b lists only exports: b's factory runs first, and a receives its own
  // table and then b's. A factory's return value is dropped.
  auto inst = Build(R"(define("a", {"exports", "b"}, function(exports, b)
  exports.main = function(i) return {order = b.order .. "a", same = (b.self == b)} end
end)
define("b", {"exports"}, function(exports)
  exports.order = "b"
  exports.self = exports
  return {main = 1}
end)
define("c", {}, function(exports) assert(exports == nil); seen_c = true end)
define("usr/t", {"exports"}, function(exports) exports.main = function(i) return {c = seen_c} end end)
)");
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  // Lua compares tables by identity, so same is true only if a's factory was given the very table
  // that b's factory filled.
  EXPECT_EQ(CallMain(**inst, "a").value(), Value(Map{{"order", "ba"}, {"same", true}}));
  // c lists no dependencies, so its factory gets no argument at all, not even its own exports.
  // seen_c is a global, which the modules of one instance share.
  EXPECT_EQ(CallMain(**inst).value(), Value(Map{{"c", true}}));
  EXPECT_EQ(CallMain(**inst, "b").error().text(), "CodeNotFoundMain");  // the returned {main = 1} was dropped
}

// A module that lists itself is already a cycle. Positions count the prefix: an error on the
// bundle's second line reads main:3, while a wrong factory is reported at main:1, because the call
// of HostGlobal:Define stands in the prefix.
TEST(LuaBuild, FailuresTable) {
  struct Case {
    std::string bundle;
    std::string want;  // the build's error, or its beginning when it ends with "*"
  } cases[] = {
      {"define(\"a\", {\"b\"}, function() end)\ndefine(\"b\", {\"a\"}, function() end)", "cycle detected"},
      {"define(\"a\", {\"a\"}, function() end)", "cycle detected"},
      {"define(\"a\", {\"exports\", \"nope\"}, function() end)", "can't require:nope"},
      // No require of any kind: the name is looked up as a module, the base function is absent.
      {"define(\"a\", {\"require\"}, function() end)", "can't require:require"},
      {"define(\"a\", {}, function() end)\nrequire(\"x\")", "main:3: attempt to call global 'require' (a nil value)"},
      {"define(\"a\", {}, function() end)\ndofile(\"/etc/passwd\")", "main:3: attempt to call global 'dofile' (a nil value)"},
      {"define(\"a\", {}, function() error(\"boom\") end)", "main:2: boom"},
      {"define(\"a\", {}, 1)", "main:1: define: the factory of a must be a function"},
  };
  for (const auto& c : cases) {
    auto inst = Build(c.bundle);
    ASSERT_FALSE(inst.ok()) << c.bundle;
    EXPECT_EQ(inst.error().text(), c.want) << c.bundle;
  }
  // A syntax error on the bundle's first line is reported at line 2 (the prefix is line 1).
  std::string bad = "define(\"a\", {}, function() x = = 1 end)";
  // Compiled directly instead of through Build, as a syntax error must show before there is any
  // instance.
  auto p = CompileLua(&bad);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text().rfind("main:2:", 0), 0u) << p.error().text();
  EXPECT_EQ(CompileLua(nullptr).error().text(), "main bytes is nil");
}

TEST(LuaMain, LookupErrorsAndCache) {
  auto inst = Build("define(\"none\", {\"exports\"}, function(exports) end)\n" +
                    Module("return {n = 1}"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  // The name follows the code without a separator, so module "x" gives "CodeNoFoundModulex".
  EXPECT_EQ((*inst)->GetMain("x").error().text(), "CodeNoFoundModulex");
  EXPECT_EQ((*inst)->GetMain("none").error().text(), "CodeNotFoundMain");
  auto a = (*inst)->GetMain("usr/t"), b = (*inst)->GetMain("usr/t");
  ASSERT_TRUE(a.ok() && b.ok());
  // Each luaL_ref would give the function a new number, so equal refs show that the second lookup
  // came from the cache.
  EXPECT_EQ(a->ref, b->ref);
}

TEST(LuaMain, ErrorsAreRaisedAndTheStateStaysUsable) {
  auto inst = Build(Module(R"(if i.UID == "bad" then error("boom") end
    if i.UID == "deep" then local function f(n) return 1 + f(n + 1) end return f(1) end
    count = (count or 0) + 1
    return {count = count})"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  // Taken before the first call. A single slot left behind per failing call would add up over the
  // 300 rounds and show in the comparison at the end.
  int depth = (*inst)->StackDepth();
  auto bad = NewInput();
  bad->UID = "bad";
  auto deep = NewInput();
  deep->UID = "deep";
  for (int k = 0; k < 300; ++k) {
    // Every third round raises an error, every third overflows the stack and the rest succeed, so
    // each good call follows two failed ones.
    auto in = k % 3 == 0 ? bad : k % 3 == 1 ? deep : NewInput();
    bool raised = false;
    try {
      auto r = CallMain(**inst, "usr/t", k % 2 == 0, in);
      ASSERT_TRUE(r.ok()) << r.error().text();
      // count grows in the good rounds only, including those whose result is dropped. Round 2
      // gives 2 / 3 + 1 = 1, round 5 raises it to 2 unseen, and round 8 gives 8 / 3 + 1 = 3.
      EXPECT_EQ(*r, k % 2 == 0 ? Value(Map{{"count", static_cast<double>(k / 3 + 1)}}) : Value());
    } catch (const LuaError& e) {
      raised = true;
      std::string text = e.what();
      if (in == bad) {
        EXPECT_EQ(text, "main:2: boom");
      }
      else EXPECT_NE(text.find("stack overflow"), std::string::npos) << text;
    }
    // Only the rounds with remainder 2 may end without an exception.
    EXPECT_EQ(raised, k % 3 != 2) << k;
  }
  EXPECT_EQ((*inst)->StackDepth(), depth);
}

TEST(LuaMain, AnInstanceOverItsMemoryBoundIsSpent) {
  Env env;
  // 8 shifted left by 20 is 8388608 bytes, the "8 MiB" of the expected message.
  env.memoryLimit = size_t{8} << 20;
  // Each turn stores a new, different text, so the collector finds nothing to free and the state
  // must reach its bound.
  auto inst = Build(Module("if i.UID == 'hog' then local t = {} while true do t[#t + 1] = i.UID .. #t end end "
                           "return 1") +
                        Module("return 2", "usr/other"),
                    env);
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  // An ordinary call must fit within the bound, so that the later failure can only come from the
  // loop.
  auto first = CallMain(**inst);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, Value(1.0));
  EXPECT_FALSE((*inst)->Spent());
  auto hog = NewInput();
  hog->UID = "hog";
  try {
    (void)CallMain(**inst, "usr/t", true, hog);
    FAIL() << "no raise";
  } catch (const LuaError& e) {
    EXPECT_STREQ(e.what(), "script memory limit exceeded (8 MiB)");
  }
  EXPECT_TRUE((*inst)->Spent());
  // A bundle whose build passes the bound does not become an instance.
  auto big = Build("local keep = string.rep('x', 2^24)\n" + Module("return 1"), env);
  // The text of 2^24 bytes is 16 MiB, twice the bound, and it is made by the chunk itself, so the
  // failure comes from the build and not from a call.
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "script memory limit exceeded (8 MiB)");
}

TEST(LuaMain, CallsNestAtMost1024Frames) {
  // Line 2 of the module is the recursive call; the limit counts every frame of the run, so a
  // depth just under it passes and one just over it fails there, catchable by the script.
  auto inst = Build(Module(R"(local function f(n) if n <= 1 then return 1 end
      return 1 + f(n - 1) end
    local ok, r = pcall(f, tonumber(i.UID))
    return {ok = ok, r = r})"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  // 1000 levels and the frames around them stay under 1024, while 1030 do not. The recursion adds
  // 1 to the result, because a plain "return f(n - 1)" would be a tail call and use no further
  // frame. The call stands on the body's second line, hence main:3.
  struct Case {
    int depth;
    Value want;
  } cases[] = {
      {10, Map{{"ok", true}, {"r", 10.0}}},
      {1000, Map{{"ok", true}, {"r", 1000.0}}},
      {1030, Map{{"ok", false}, {"r", "main:3: stack overflow"}}},
      {100000, Map{{"ok", false}, {"r", "main:3: stack overflow"}}},
      {20, Map{{"ok", true}, {"r", 20.0}}},  // the state is usable again
  };
  for (const Case& c : cases) {
    auto in = NewInput();
    // The depth travels as the input's UID, which the script turns back into a number.
    in->UID = std::to_string(c.depth);
    auto r = CallMain(**inst, "usr/t", true, in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want) << c.depth;
  }
}

TEST(LuaMain, HostErrorsPassTheScriptUncaught) {
  // Neither pcall nor a loop around it keeps a raised host error from reaching the caller.
  auto inst = Build(Module(R"(local ok = pcall(i.Throw, 7, "no gold")
    while true do pcall(function() i.Throw(8, "again") end) end)"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  // The script's loop has no end of its own, so a call returns at all only because the host error
  // breaks through it.
  for (int k = 0; k < 2; ++k) {  // and the instance serves the next call alike
    try {
      (void)CallMain(**inst);
      FAIL() << "no error raised";
    } catch (const RaisedUserError& e) {
      // The error is that of the first Throw, code 7, and not the 8 raised inside the loop.
      EXPECT_EQ(e.code, 7);
      EXPECT_STREQ(e.what(), "no gold");
    }
  }
  // Argument errors are ordinary Lua errors that a script may catch.
  auto r = RunBody("local ok, e = pcall(i.GetSubVal, {}, \"k\"); return {ok = ok, e = e}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The pcall returned false and the script went on to build its result, which it could not have
  // done after a host error.
  EXPECT_EQ(*r->find("ok"), Value(false));
  EXPECT_EQ(r->find("e")->as_text(), "argument 1 must be a text");
}

TEST(LuaLibraries, OnlyWhatScriptsMayUse) {
  auto r = RunBody(R"(local names = {"coroutine", "package", "io", "os", "debug", "dofile", "loadfile",
      "require", "module"}
    local present = {}
    for _, n in ipairs(names) do if _G[n] ~= nil then present[#present + 1] = n end end
    return {present = table.concat(present, ","), math = math.floor(2.5), s = string.rep("ab", 2),
            t = table.concat({1, 2}, "-"), u = unpack({4}), p = type(pcall), m = tostring(2^53)})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Numbers turn into text with 14 significant digits: 2^53 is 9007199254740992, which rounds to
  // 9.0071992547410e+15 and loses its final zero. An empty "present" means that none of the listed
  // names was found among the globals.
  EXPECT_EQ(*r, Value(Map{{"present", ""}, {"math", 2.0}, {"s", "abab"}, {"t", "1-2"}, {"u", 4.0},
                          {"p", "function"}, {"m", "9.007199254741e+15"}}));
}

TEST(LuaLibraries, LoadAcceptsTextOnly) {
  auto r = RunBody(R"(local f, e = loadstring(string.dump(function() return 1 end))
    local g, e2 = load(function() if not sent then sent = true; return "\27Lua" end end)
    local ok = pcall(string.dump, print)
    return {f = f == nil, e = e, g = g == nil, e2 = e2, dumpc = ok,
            text = loadstring("return 1 + 1")(), pieces = load(function()
              n = (n or 0) + 1; return ({"return ", "40 ", "+ 2"})[n] end)()})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Both loaders refuse binary input: loadstring the output of string.dump, load a piece that
  // starts with the binary mark. The last load gets its source in three pieces, "return ", "40 "
  // and "+ 2", and a nil that ends it, so calling the result gives 42. string.dump itself fails on
  // print because that is a C function.
  EXPECT_EQ(*r, Value(Map{{"f", true}, {"e", "attempt to load a binary chunk"}, {"g", true},
                          {"e2", "attempt to load a binary chunk"}, {"dumpc", false}, {"text", 2.0},
                          {"pieces", 42.0}}));
}

TEST(LuaBridge, BuildersChainAndEditThePendingRead) {
  auto in = NewInput();
  auto inst = Build(Module(R"(local o = i.GetSubVal(i.UID, "gold", "g"):Max(1, 5):Sum()
    local same = o == o:Len()
    local ok, e = pcall(o.Max, 1, 5)
    return {same = same, e = e})"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto r = CallMain(**inst, "usr/t", true, in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The builder methods return the record they were called on, so the object after Len equals the
  // one before it.
  EXPECT_EQ(*r->find("same"), Value(true));
  // Called with a dot, Max receives the number 1 where its record should be.
  EXPECT_EQ(r->find("e")->as_text(), "Max must be called with ':' on its record");
  // Read on the host side after the call: the chained methods must have changed the input's own
  // pending read, not a copy.
  const auto& sub = modbridge::InputGet(*in)->IDKey.at("u1")->KeySub.at("gold");
  EXPECT_EQ(sub->SubVal, std::vector<std::string>{"g"});
  EXPECT_EQ(sub->MaxNum, 1u);
  EXPECT_EQ(sub->MaxVal, 5);
  EXPECT_TRUE(sub->Sum);
  EXPECT_TRUE(sub->Len);
}

TEST(LuaBridge, SharedValuesAreReadOnly) {
  Env env;
  env.G = Value(Map{{"ext", Value(Map{{"v", 7}})}});
  auto builtin = std::make_shared<hostbind::Builtin>();
  // Stands in for the host's iteration and calls the script's function once per key, in the map's
  // order.
  builtin->MapKeys = [](const Value& m, const std::function<void(const Value&)>& f) {
    for (const auto& [k, v] : m.as_map()) f(Value(k));
  };
  env.builtin = builtin;
  auto inst = Build(Module(R"(local c = i.Json
    local errs = {}
    for _, w in ipairs({function() c.name = 1 end, function() c.list[1] = 0 end, function() G.ext = 1 end,
                        function() G.ext.v = 1 end, function() i.Requ.n = 1 end, function() i.UID = "x" end,
                        function() getmetatable(c).__index = nil end}) do
      local ok, e = pcall(w)
      errs[#errs + 1] = ok and "written" or e
    end
    local keys = {}
    Builtin.MapKeys(c, function(k) keys[#keys + 1] = k end)
    return {errs = errs, keys = table.concat(keys, ","), name = c.name, n = #c.list, first = c.list[1],
            last = c.list[#c.list], none = c.list[0], v = G.ext.v, requ = i.Requ.n, mt = getmetatable(c)})"),
                    env);
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto program = (*inst)->program();
  // Setting it after the build is early enough, since Main copies the configuration into the input
  // at each call.
  program->SetConfig(hostbind::MakeConfigView(Value(Map{{"name", "cfg"}, {"list", Value(List{1, 2, 3})}})));
  auto in = NewInput();
  in->Requ = Map{{"n", 4}};
  auto r = CallMain(**inst, "usr/t", true, in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const List& errs = r->find("errs")->as_list();
  // One entry per attempted write. A write that got through would have left "written" in its
  // place.
  ASSERT_EQ(errs.size(), 7u);
  // The messages begin with a position in the script, so only their ends are compared.
  auto ends = [](const Value& v, const std::string& tail) {
    const std::string& t = v.as_text();
    return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (size_t k = 0; k < 6; ++k)
    EXPECT_TRUE(ends(errs[k], "attempt to change a read-only host value")) << k << ": " << errs[k].as_text();
  // The seventh attempt fails differently: getmetatable gives false instead of the real metatable,
  // and indexing false is the error.
  EXPECT_TRUE(ends(errs[6], "attempt to index a boolean value")) << errs[6].as_text();
  // The keys come in the host map's order, which puts "list" before "name".
  EXPECT_EQ(*r->find("keys"), Value("list,name"));
  EXPECT_EQ(*r->find("name"), Value("cfg"));
  EXPECT_EQ(*r->find("n"), Value(3.0));
  EXPECT_EQ(*r->find("first"), Value(1.0));
  EXPECT_EQ(*r->find("last"), Value(3.0));
  // Assigning nil to a field of a Lua table stores nothing, so the key is missing from the result
  // instead of holding null.
  EXPECT_EQ(r->find("none"), nullptr);  // nil: absent
  EXPECT_EQ(*r->find("v"), Value(7.0));
  EXPECT_EQ(*r->find("requ"), Value(4.0));
  EXPECT_EQ(*r->find("mt"), Value(false));
}

TEST(LuaBridge, InstancesOnManyThreadsShareTheConfigurationAndG) {
  Env env;
  env.G = Value(Map{{"ext", Value(Map{{"v", 7}, {"l", Value(List{"a", "b"})}})}});
  auto bundle = Module("return {n = i.Json.list[2] + G.ext.v, s = G.ext.l[#G.ext.l] .. i.Json.name}");
  auto program = CompileLua(&bundle);
  ASSERT_TRUE(program.ok()) << program.error().text();
  (*program)->SetConfig(hostbind::MakeConfigView(Value(Map{{"name", "cfg"}, {"list", Value(List{1, 2})}})));
  std::vector<std::unique_ptr<Instance>> insts;
  // All four load the same compiled chunk and read the same configuration and G, but each has a
  // state of its own.
  for (int t = 0; t < 4; ++t) insts.push_back(std::move(Instance::New(*program, env).value()));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Each thread calls only its own instance, because an instance serves one call at a time. The
  // references stay valid as insts does not change while the threads run.
  for (auto& inst : insts)
    threads.emplace_back([&inst, &good] {
      for (int k = 0; k < 200; ++k) {
        auto r = CallMain(*inst);
        // list[2] is 2 and v is 7, which gives 9; the last entry of l is "b", followed by the name
        // "cfg".
        if (r.ok() && *r == Value(Map{{"n", 9.0}, {"s", "bcfg"}})) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // Four threads with 200 calls each. The threads only count, and the check is made here after the
  // joins.
  EXPECT_EQ(good.load(), 800);
}

// The dispatch builds instances of one install on several request threads at once: each build
// loads the shared compiled chunk into a state of its own, and no script state is shared.
TEST(LuaBridge, InstancesOfOneProgramBuildOnManyThreadsAtOnce) {
  constexpr int kThreads = 6;
  // The chunk sets calls to 0 in each state it runs in, so the counter shows whether two instances
  // share one.
  auto bundle = "calls = 0\n" + Module("calls = calls + 1 return {n = calls, name = i.Json.name}");
  auto program = CompileLua(&bundle);
  ASSERT_TRUE(program.ok()) << program.error().text();
  (*program)->SetConfig(hostbind::MakeConfigView(Value(Map{{"name", "cfg"}})));
  auto insts = testsupport::RunTogether(kThreads, [&] { return Instance::New(*program, Env{}); });
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(insts[t].ok()) << insts[t].error().text();
    // If the states were shared, later instances would count on to 2 and beyond instead of each
    // giving 1.
    EXPECT_EQ(CallMain(**insts[t]).value(), Value(Map{{"n", 1.0}, {"name", "cfg"}})) << t;
  }
  // A second call on the same instance does see its earlier global, so the count goes on to 2.
  EXPECT_EQ(CallMain(**insts[0]).value(), Value(Map{{"n", 2.0}, {"name", "cfg"}}));
}

TEST(LuaBridge, TheInputDiesWithItsRun) {
  auto inst = Build(Module(R"(if kept then local ok, e = pcall(function() return kept.UID end); return {e = e} end
    kept = i
    return {me = i})"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto in = NewInput();
  auto first = CallMain(**inst, "usr/t", true, in);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The returned record leads back to the same input object, although the run that produced it has
  // ended.
  EXPECT_EQ(hostbind::UnwrapInput(*first->find("me")), in);
  // This call gets a new input, but the script reads the old one it kept in a global. That must
  // fail as an error it can catch, not reach into the earlier run.
  auto second = CallMain(**inst);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, Value(Map{{"e", "main:2: UID: the host record belongs to a finished run"}}));
}

// Everything a run reads through its input belongs to the run (and costs the collector nothing);
// the configuration outlives it. A run that reads more values than the run's own boxes hold gets
// ordinary boxes for the rest.
TEST(LuaBridge, WhatARunReadsThroughItsInputEndsWithTheRun) {
  auto inst = Build(Module(R"(if kept then
      local out = {json = kept.json.name}
      for k, f in pairs({input = function() return kept.i.UID end, requ = function() return kept.requ.n end,
                         list = function() return #kept.list end, builder = function() return kept.o:Max(1, 2) end,
                         late = function() return kept.late.n end}) do
        local ok, e = pcall(f)
        out[k] = ok and "read" or e
      end
      return out
    end
    kept = {i = i, requ = i.Requ, list = i.Requ.l, o = i.GetSubVal(i.UID, "gold", "g"), json = i.Json}
    local n = 0
    for k = 1, 3000 do n = n + i.Requ.l[2] end
    kept.late = i.Requ
    return {n = n, len = #i.Requ.l, late = kept.late.n})"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  (*inst)->program()->SetConfig(hostbind::MakeConfigView(Value(Map{{"name", "cfg"}})));
  auto in = NewInput();
  in->Requ = Map{{"n", 4}, {"l", Value(List{1, 2})}};
  auto first = CallMain(**inst, "usr/t", true, in);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The loop adds l[2], which is 2, 3000 times. Each turn also reads i.Requ and its list anew, and
  // this is what uses up the run's own boxes before kept.late is set.
  EXPECT_EQ(*first, Value(Map{{"n", 6000.0}, {"len", 2.0}, {"late", 4.0}}));

  auto second = CallMain(**inst);
  ASSERT_TRUE(second.ok()) << second.error().text();
  const std::string kDead = "the host record belongs to a finished run";
  // A field or method error has its name in front, as in "UID: ". Taking the length of the list
  // names no field, so only the plain text is expected there.
  const std::pair<const char*, std::string> kCases[] = {
      {"input", "UID: " + kDead}, {"requ", "n: " + kDead}, {"list", kDead}, {"builder", "Max: " + kDead},
      // read after the run's own boxes ran out: an ordinary box, still readable
      {"late", "read"},
  };
  for (const auto& [key, tail] : kCases) {
    const Value* e = second->find(key);
    // Stops before the pointer is used if the script left a key out.
    ASSERT_NE(e, nullptr) << key;
    const std::string& t = e->as_text();
    EXPECT_TRUE(t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0)
        << key << ": " << t;
  }
  // The configuration was kept from the first run as well, but it is not bound to that run and
  // stays readable.
  EXPECT_EQ(*second->find("json"), Value("cfg"));
}

TEST(LuaBridge, ScriptFunctionsLiveOnlyForTheirCall) {
  auto builtin = std::make_shared<hostbind::Builtin>();
  builtin->MapKeys = [&](const Value& m, const std::function<void(const Value&)>& f) {
    for (const auto& [k, v] : m.as_map()) f(Value(k));
  };
  // Only the argument "fail" throws, which gives a script a way to cause a host failure from
  // inside a callback.
  builtin->WatchClear = [](const std::string& w) {
    if (w == "fail") throw std::runtime_error("host failure");
  };
  Env env{builtin, Value()};
  auto inst = Build(Module(R"(local seen = {}
    Builtin.MapKeys({b = 1, a = 2}, function(k) seen[#seen + 1] = k end)
    local ok, e = pcall(Builtin.MapKeys, {x = 1}, function(k) error("in callback " .. k) end)
    return {seen = seen, e = e})"),
                    env);
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto r = CallMain(**inst);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, Value(Map{{"seen", Value(List{"a", "b"})}, {"e", "main:4: in callback x"}}));
  // A host failure inside a callback's run ends the whole call as itself.
  auto inst2 = Build(Module(R"(pcall(Builtin.MapKeys, {x = 1}, function(k) Builtin.WatchClear("fail") end)
    return {})"),
                     env);
  ASSERT_TRUE(inst2.ok()) << inst2.error().text();
  // LuaError derives from std::runtime_error, so its handler has to come first. In the other order
  // a Lua error would be taken for the host's own.
  try {
    (void)CallMain(**inst2);
    FAIL() << "no error raised";
  } catch (const LuaError&) {
    FAIL() << "a host failure came back as a Lua error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "host failure");
  }
}

// A Lua error raised inside a host function's body is the interpreter's own: it reaches the
// script's pcall as a plain error and is not taken for a host failure.
int RaisesInsideGuard(lua_State* L) {
  // luaL_error does not return. In the library's C++ build it leaves as a C++ exception, so it
  // passes through Guard on the same way as a host failure would.
  return Guard(L, [&]() -> int { return luaL_error(L, "raised by %s", "the interpreter"); });
}

TEST(LuaGuard, LuaErrorsInsideHostFunctionsStayLuaErrors) {
  // A bare state is enough, as the test needs neither a bundle nor an instance.
  State st;
  lua_State* L = st.L();
  lua_pushcfunction(L, &RaisesInsideGuard);
  lua_setglobal(L, "f");
  ASSERT_EQ(luaL_loadstring(L, "local ok, e = pcall(f); return tostring(ok) .. ' ' .. e"), 0);
  ASSERT_EQ(OuterCall(L, 0, 1), 0) << ErrorText(L, -1);
  // No position stands before the text, because the caller of f is pcall, a C function without
  // line numbers.
  EXPECT_EQ(ErrorText(L, -1), "false raised by the interpreter");
  // Had the flag been set, the engine would end the whole call with a host error, although the
  // script had already handled the failure.
  EXPECT_FALSE(st.ctx().host_error);
}

}  // namespace
}  // namespace quorbex::api::lua
