/*
 * Tests the engine through small bundles written as string literals. Most helpers form one path:
 * Compile turns source into bytes, ProgramOf decodes them and adds a `globalThis`, and RunMain
 * builds an instance, looks up a module and calls it. The install tests enter through
 * InstallStarlark or an engine object instead, and the evaluation tests compare the log that
 * RunStarlark writes. Expected error texts and log lines are spelled out, so changing a message in
 * the engine means changing it here too.
 */
#include "internal/api/service/starlark/engine.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/api/db/dboperate.h"
#include "internal/api/service/starlark/register.h"
#include "starlark/compile/compile.h"
#include "tests/support/together.h"

namespace quorbex::api::starlark {
namespace {

using namespace std::chrono_literals;

std::string Compile(const std::string& src) {
  sl::CompileOptions o;
  o.filename = "bundle.star";
  auto r = sl::CompileStarlark(src, o);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? r.value() : std::string();
}

// The configuration is left null, so a `main` run from such a program sees an empty Json. Tests
// that need a configuration go through the install.
std::shared_ptr<Program> ProgramOf(const std::string& src, Env env = {}) {
  std::string bytes = Compile(src);
  auto code = CompileStarlark(&bytes);
  EXPECT_TRUE(code.ok()) << code.error().text();
  auto p = std::make_shared<Program>();
  p->code = code.value();
  p->globalThis = MakeGlobalThis(env);
  return p;
}

// Several expectations rest on these values: the uid "u1", the length 4, and the slice [0:4:2],
// which takes indexes 0 and 2 and so gives 10 and 30.
std::shared_ptr<modbridge::Input> SampleInput() {
  auto in = std::make_shared<modbridge::Input>();
  in->UID = "u1";
  in->Requ["items"] = codec::Value(codec::List{int64_t{10}, int64_t{20}, int64_t{30}, int64_t{40}});
  return in;
}

// Runs module "usr/t" of a bundle whose exports are {"usr/t": {"main": main}}: the result or the
// error text.
struct Outcome {
  codec::Value value;
  // Empty on success. The prefixes "build: " and "GetMain: " tell a failure before the call from
  // one inside `main`, which has no prefix.
  std::string error;
};
// The instance lives only inside this function, so a script callback that the host keeps from `in`
// has outlived its run by the time the Outcome is returned. The value itself is already a host
// value and stays usable.
Outcome RunMain(const std::string& body, std::shared_ptr<modbridge::Input> in = SampleInput(), Env env = {}) {
  auto inst = Instance::New(ProgramOf(body + "\nmodule2exports = {\"usr/t\": {\"main\": main}}\n", env));
  if (!inst.ok()) return {codec::Value(), "build: " + inst.error().text()};
  auto fn = inst.value()->GetMain("usr/t");
  if (!fn.ok()) return {codec::Value(), "GetMain: " + fn.error().text()};
  auto r = inst.value()->Main(*fn.value(), in, true);
  return {r.value, r.error ? r.error.text() : ""};
}

// Some expected values come from conversion rules: the entry with key 3 is dropped because its key
// is not text, and a tuple arrives as a list. The time case works out as 90 s * 2 + 1 s = 181 s,
// 90 s < 120 s, and 90 s // 4 = 22.5 s. The lambda has ten parameters, one above the limit of
// nine, so it converts to null.
TEST(StarlarkEngine, MainResultsAndErrors) {
  struct Case {
    const char* name;
    const char* src;
    codec::Value want;
    const char* error;  // a part of the error text; empty: success
  } cases[] = {
      {"result kinds",
       "def main(i):\n  return {'a': 1, 'b': [1, 2.5], 'u': i.UID, 3: 'dropped', 't': (True, None)}\n",
       codec::Value(codec::Map{{"a", int64_t{1}},
                               {"b", codec::List{int64_t{1}, 2.5}},
                               {"u", "u1"},
                               {"t", codec::List{true, nullptr}}}),
       ""},
      {"None", "def main(i):\n  return None\n", codec::Value(), ""},
      {"read result before a read", "def main(i):\n  return [type(i.GetResp), not i.GetResp, i.GetResp == None]\n",
       codec::Value(codec::List{"UserNone", true, false}), ""},
      {"lazy slice", "def main(i):\n  return i.Requ['items'][0:4:2]\n",
       codec::Value(codec::List{int64_t{10}, int64_t{30}}), ""},
      {"lazy len and iteration",
       "def main(i):\n  return [len(i.Requ['items']), [x for x in i.Requ], 'items' in i.Requ]\n",
       codec::Value(codec::List{int64_t{4}, codec::List{"items"}, true}), ""},
      {"universal modules",
       "def main(i):\n  return [json.encode({'a': [1]}), math.floor(2.5), time.parse_duration('90s').seconds]\n",
       codec::Value(codec::List{"{\"a\":[1]}", int64_t{2}, 90.0}), ""},
      {"time arithmetic and ordering",
       "def main(i):\n  d = time.parse_duration('90s')\n"
       "  t = time.from_timestamp(1600000000)\n"
       "  return [(d * 2 + time.second).seconds, d < time.minute * 2, str(d // 4), (t + d - t) == d]\n",
       codec::Value(codec::List{181.0, true, "22.5s", true}), ""},
      {"script functions of up to nine parameters become host functions",
       "def main(i):\n  return [type(lambda a, b, c, d, e, f, g, h, j, k: 1), (lambda a, b, c, d, e, f, g, h, j, k: 1)]\n",
       codec::Value(codec::List{"function", nullptr}), ""},
      {"frozen module-level list", "l = []\ndef main(i):\n  l.append(1)\n", codec::Value(), "frozen list"},
      {"lazy value as a key", "def main(i):\n  return {i.Requ: 1}\n", codec::Value(), "unhashable"},
      {"unknown attribute", "def main(i):\n  return i.Nope\n", codec::Value(), "Attr Nope not in Input"},
      {"missing request key", "def main(i):\n  return i.Requ['nope']\n", codec::Value(), "key \"nope\" not in"},
      {"cyclic result", "def main(i):\n  l = []\n  l.append(l)\n  return l\n", codec::Value(), "deeper than 32"},
      {"recursion", "def f(n):\n  return f(n)\ndef main(i):\n  return f(1)\n", codec::Value(),
       "function f called recursively"},
      {"shared globalThis is frozen", "def main(i):\n  globalThis.G['x'] = 1\n", codec::Value(), "frozen"},
      {"load has no loader", "load('x.star', 'y')\ndef main(i):\n  return y\n", codec::Value(), "build: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunMain(c.src);
    // Error cases match only a part of the text, while a success must have both an empty error and
    // exactly the wanted value.
    if (*c.error) {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    } else {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.value, c.want);
    }
  }
}

// After the one valid bundle, each case breaks the lookup for "usr/buy" one step later than the
// case before: no exports, exports of the wrong type, no such module, a module that is not a dict,
// no `main`, and a `main` that cannot be called.
TEST(StarlarkEngine, GetMainLooksUpModuleExports) {
  struct Case {
    const char* src;
    const char* error;
  } cases[] = {
      {"def f(i):\n  return 1\nmodule2exports = {'usr/buy': {'main': f}}\n", ""},
      {"def f(i):\n  return 1\nx = 1\n", "CodeNoFoundModuleusr/buy"},
      {"module2exports = [1]\n", "module2exports is not dict"},
      {"module2exports = {'usr/sell': {}}\n", "not found moduleName"},
      {"def f(i):\n  return 1\nmodule2exports = {'usr/buy': f}\n", "moduleName is not dict"},
      {"module2exports = {'usr/buy': {'other': 1}}\n", "CodeNotFoundMain"},
      {"module2exports = {'usr/buy': {'main': 'text'}}\n", "CodeMainIsntFunc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    // All these bundles build without error, since the shape of the exports is not looked at until
    // GetMain.
    auto inst = Instance::New(ProgramOf(c.src));
    ASSERT_TRUE(inst.ok()) << inst.error().text();
    auto fn = inst.value()->GetMain("usr/buy");
    EXPECT_EQ(fn.ok() ? "" : fn.error().text(), c.error);
    if (fn.ok()) {
      auto again = inst.value()->GetMain("usr/buy");
      ASSERT_TRUE(again.ok());
      // Equal pointers show that the second lookup returned the stored function and did not make a
      // new one.
      EXPECT_EQ(again.value(), fn.value());  // cached
    }
  }
}

// Covers script functions handed to the host, both during the run and after it. In the run a
// callback's failure must not fail `main`; after the run a call must not reach the script at all.
TEST(StarlarkEngine, ScriptCallbacksLiveOnlyAsLongAsTheirRun) {
  auto b = std::make_shared<hostbind::Builtin>();
  b->MapKeys = [](const codec::Value& m, const std::function<void(const codec::Value&)>& f) {
    for (const auto& [k, v] : m.as_map()) f(codec::Value(k));
  };
  std::vector<std::string> diag;
  // Collects the lines about failed callbacks, which have no other way out because the host's call
  // to them returns no error.
  SetDiag([&](const std::string& l) { diag.push_back(l); });
  auto in = SampleInput();
  std::vector<std::string> logged;
  std::shared_ptr<hostbind::Callable> kept;  // a script function the host keeps past the run
  // Tells the script's two uses of Log apart: a text is recorded, while a function is stored so
  // that it can be called after the run.
  in->Log = [&](const codec::Value& v) {
    if (v.is_function()) {
      kept = std::dynamic_pointer_cast<hostbind::Callable>(v.as_function());
      return;
    }
    logged.push_back(v.is_text() ? v.as_text() : "?");
  };
  // With `items` from SampleInput the request now has two keys, and the expected log lists "b"
  // before "items".
  in->Requ["b"] = codec::Value(int64_t{2});
  // The first MapKeys logs both keys, the second divides by zero once per key, and the third
  // statement hands over a lambda that would log "late x" if it ever ran. Reaching 'done' shows
  // that the failing callbacks did not stop `main`.
  Outcome o = RunMain(
      "def main(i):\n"
      "  globalThis.Builtin.MapKeys(i.Requ, lambda k: i.Log('key ' + k))\n"
      "  globalThis.Builtin.MapKeys(i.Requ, lambda k: 1 // 0)\n"
      "  i.Log(lambda k: i.Log('late ' + k))\n"
      "  return 'done'\n",
      in, Env{b, codec::Value(codec::Map{})});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.value, codec::Value("done"));
  EXPECT_EQ(logged, (std::vector<std::string>{"key b", "key items"}));
  // The failing callback is a diagnostic line, once per key, and not the run's error.
  ASSERT_EQ(diag.size(), 2u);
  EXPECT_EQ(diag[0], "MakeFunc.CallInternal err:floored division by zero");
  diag.clear();
  // After the run, from this thread and from another: refused, never run.
  ASSERT_NE(kept, nullptr);
  codec::Value arg("x");
  kept->Call(std::span<const codec::Value>(&arg, 1));
  // Joined at once, so `diag` is not read while the other thread may still be adding to it.
  std::thread([&] { kept->Call(std::span<const codec::Value>(&arg, 1)); }).join();
  ASSERT_EQ(diag.size(), 2u);
  for (const auto& l : diag) EXPECT_EQ(l.rfind("MakeFunc.CallInternal err:", 0), 0u) << l;
  // Still the two lines from the run: neither late call got as far as the lambda's own Log.
  EXPECT_EQ(logged.size(), 2u);
  // The sink refers to the local `diag`, so it has to be removed before that vector goes out of
  // scope.
  SetDiag(nullptr);
}

// The dispatch builds instances of one install on several request threads at once: each build
// runs the shared program's top level on an interpreter thread of its own, reading the shared
// `globalThis` (globals are frozen once the top level ran, so no script state is shared after).
TEST(StarlarkEngine, InstancesOfOneProgramBuildOnManyThreadsAtOnce) {
  constexpr int kThreads = 6;
  // Both globals are computed by the top level, so each build does real work: it fills a list of
  // its own and reads `Builtin` from the shared value.
  auto program = ProgramOf(
      "doubled = [x * 2 for x in range(3)]\n"
      "builtin = globalThis.Builtin\n"
      "def main(i):\n"
      "  return [doubled, builtin != None, i.UID]\n"
      "module2exports = {'usr/t': {'main': main}}\n");
  auto build = MakeBuilder(program);
  auto insts = testsupport::RunTogether(kThreads, build);
  const codec::Value want(codec::List{codec::Value(codec::List{int64_t{0}, int64_t{2}, int64_t{4}}), true, "u1"});
  // The builds overlap but the calls do not: the instances are used one after another on the
  // test's thread, which need not be the one that built them.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(insts[t].ok()) << insts[t].error().text();
    auto fn = (*insts[t])->GetMain("usr/t");
    ASSERT_TRUE(fn.ok()) << fn.error().text();
    auto r = (*insts[t])->Main(*fn.value(), SampleInput(), true);
    EXPECT_FALSE(r.error) << r.error.text();
    EXPECT_EQ(r.value, want) << t;
  }
}

// Follows one value through the install. The session's Json {n: 1.0} is what the "json" module
// sees; its result, with given 1.0 and limit 3, becomes the configuration. "public" then reads the
// limit as the text "3", and "usr/buy" returns [3, 1.0].
TEST(StarlarkEngine, InstallRunsJsonAndPublicAndSharesTheConfiguration) {
  const char* bundle =
      "def cfg(i):\n"
      "  return {'given': i.Json['n'], 'limit': 3, 'input': type(i)}\n"
      "def pub(i):\n"
      "  return {'player:': ['bag', str(i.Json['limit'])]}\n"
      "def buy(i):\n"
      "  return [i.Json['limit'], i.Json['given']]\n"
      "module2exports = {'json': {'main': cfg}, 'public': {'main': pub}, 'usr/buy': {'main': buy}}\n";
  auto session = db::DBOperate::DBOperateForInit({});
  session->Json = codec::Value(codec::Map{{"n", 1.0}});
  api::script::Installed next;
  codec::Value pub;
  std::vector<std::string> printed;
  auto print = [&](const std::string& l) { printed.push_back(l); };
  // `printed.at(0)` is evaluated only when the assertion fails, so an install that prints nothing
  // does not trip over the empty vector.
  ASSERT_TRUE(InstallStarlark(Env{}, Compile(bundle), session, next, pub, print)) << printed.at(0);
  EXPECT_EQ(pub, codec::Value(codec::Map{{"player:", codec::List{"bag", "3"}}}));
  // Instances of the install, the first and one the builder makes, on two threads at once.
  auto second = next.build();
  ASSERT_TRUE(second.ok());
  std::vector<std::unique_ptr<api::script::Instance>> insts;
  insts.push_back(std::move(next.first));
  insts.push_back(std::move(second).value());
  std::vector<std::thread> ts;
  for (auto& inst : insts) {
    // Capturing the element by reference works because `insts` is complete before the first thread
    // starts and does not change until the joins.
    ts.emplace_back([&inst] {
      auto fn = inst->GetMain("usr/buy");
      ASSERT_TRUE(fn.ok());
      // Repeated so that both threads read the shared configuration at the same time for a while,
      // each through its own instance.
      for (int k = 0; k < 200; ++k) {
        auto r = inst->Main(*fn.value(), SampleInput(), true);
        ASSERT_FALSE(r.error) << r.error.text();
        EXPECT_EQ(r.value, codec::Value(codec::List{int64_t{3}, 1.0}));
      }
    });
  }
  for (auto& t : ts) t.join();

  // Each bundle gets one step further through the install than the one before: decoding, top
  // level, lookup of "json", its call, lookup of "public", its call. The last one fails because
  // `i.Throw` is None on an install session, so calling it is a script error and raises nothing in
  // the host.
  struct Bad {
    std::string bytes;
    const char* line;
  } bad[] = {
      {"!sk", "compileStarlark err:not a compiled module: no magic number"},
      {Compile("x = 1 // 0\n"), "newStarlark err:floored division by zero"},
      {Compile("module2exports = {}\n"), "starlarkdata.GetMain json errnot found moduleName"},
      {Compile("def f(i):\n  return 1 // 0\nmodule2exports = {'json': {'main': f}}\n"),
       "protectStarlarkFunc json errfloored division by zero"},
      {Compile("def f(i):\n  return {}\nmodule2exports = {'json': {'main': f}}\n"),
       "starlarkdata.GetMain public errnot found moduleName"},
      {Compile("def f(i):\n  return {}\ndef p(i):\n  i.Throw(1, 'x')\n"
               "module2exports = {'json': {'main': f}, 'public': {'main': p}}\n"),
       "protectStarlarkFunc public errinvalid call of non-function (NoneType)"},
  };
  for (const auto& c : bad) {
    printed.clear();
    api::script::Installed n;
    EXPECT_FALSE(InstallStarlark(Env{}, c.bytes, db::DBOperate::DBOperateForInit({}), n, pub, print));
    // Exactly one line per failed install: the first failure ends it and later steps add nothing.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], c.line);
  }
}

// All four installs go through one engine object, since that object carries `globalThis` from one
// install to the next. What decides on reuse is the type already in service, not the bundle, which
// is the same each time.
TEST(StarlarkEngine, OneGlobalThisWhileStarlarkBundlesFollowOneAnother) {
  const char* bundle =
      "def f(i):\n  return {}\nmodule2exports = {'json': {'main': f}, 'public': {'main': f}}\n";
  const std::function<void(const std::string&)> print = [](const std::string& l) { ADD_FAILURE() << l; };
  const std::string bytes = Compile(bundle), dir = ".";
  auto engine = NewEngine(Env{});
  // An install with a bundle of type `installed` in service.
  auto install = [&](api::script::ScriptType installed) {
    api::script::Installed next;
    codec::Value pub;
    auto session = db::DBOperate::DBOperateForInit({});
    EXPECT_TRUE(engine->Install({bytes, session, installed, dir, print}, next, pub));
    // Installed holds the program without its Starlark type, so it is cast back to reach
    // `globalThis`.
    return std::static_pointer_cast<const Program>(next.program)->globalThis;
  };
  using api::script::ScriptType;
  auto first = install(ScriptType::scriptNone);
  auto second = install(ScriptType::scriptStarlark);
  auto third = install(ScriptType::scriptStarlark);
  // Compares identity, not content. `third` is still held when the last install runs, so a new
  // value cannot happen to get the same address.
  EXPECT_EQ(first, second);
  EXPECT_EQ(second, third);
  // Another type in between (here: none) starts a new one.
  EXPECT_NE(install(ScriptType::scriptNone), third);
}

// Runs the evaluation with a default environment and no fill function, and returns everything it
// logged as one string.
std::string Eval(const std::string& src, std::chrono::milliseconds timeout = 20s) {
  std::string log;
  EvalOptions opt;
  opt.timeout = timeout;
  RunStarlark(src, [&](std::string_view t) { log += t; }, SampleInput(), opt);
  return log;
}

// The log without the elapsed time of its cost line.
std::string Shape(std::string log) {
  // Cuts from the cost marker to the end and puts "COST" there. A log without the marker comes
  // back unchanged, so "not found main" also proves that no cost line was written.
  auto at = log.find("↑↑↑↑↑↑↑↑↑↑ script main cost: ");
  if (at != std::string::npos) log = log.substr(0, at) + "COST\n";
  return log;
}

// The lines show how far a run got. Without `main`, or with one that cannot be called, there is
// just the error; an error inside `main` sits between the run line and the cost line, with no
// return line. In the first case json.encode already returns text, so printing it as JSON quotes
// and escapes it again.
TEST(StarlarkEval, LinesOfTheRun) {
  struct Case {
    const char* src;
    const char* log;
  } cases[] = {
      {"def main(i):\n  return json.encode({'a': [1]})\n",
       "↓↓↓↓↓↓↓↓↓↓ run\n↓↓↓↓↓↓↓↓↓↓ return value\n\"{\\\"a\\\":[1]}\"\nCOST\n"},
      {"def main(i):\n  return {'uid': i.UID, 'n': [1]}\n",
       "↓↓↓↓↓↓↓↓↓↓ run\n↓↓↓↓↓↓↓↓↓↓ return value\n{\n  \"n\": [\n    1\n  ],\n  \"uid\": \"u1\"\n}\nCOST\n"},
      {"x = 1\n", "not found main\n"},
      {"main = 5\n", "main isn't callable\n"},
      {"if True:\n  x = 1\ndef main(i):\n  return 1\n", ""},  // compile error: checked below
      {"def main(i):\n  return 1 // 0\n", "↓↓↓↓↓↓↓↓↓↓ run\nfloored division by zero\nCOST\n"},
      {"def f(n):\n  return f(n)\ndef main(i):\n  return f(1)\n",
       "↓↓↓↓↓↓↓↓↓↓ run\nfunction f called recursively\nCOST\n"},
      {"def main(i):\n  return type(globalThis.Builtin) + type(CmdUidKsuidInfoWatchuidRequ)\n",
       "↓↓↓↓↓↓↓↓↓↓ run\n↓↓↓↓↓↓↓↓↓↓ return value\n\"modulebuiltin_function_or_method\"\nCOST\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string log = Eval(c.src);
    // An empty expected log marks the compile error, whose exact wording is left to the compiler.
    if (*c.log) {
      EXPECT_EQ(Shape(log), c.log);
    } else {
      // One line: the compiler's error for a top-level if, with no run lines.
      EXPECT_EQ(log.find("run"), std::string::npos) << log;
      EXPECT_NE(log.find("if"), std::string::npos) << log;
      // One newline means one line in total, so the run ended at the compile error without a cost
      // line.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

// The loops would take 1,000,000 * 1,000,000 = 10^12 steps, so the run can end within the 30 s
// bound only by being cancelled. That bound is far above the 300 ms limit, which leaves room for a
// slow machine.
TEST(StarlarkEval, TimeLimitCancelsTheRun) {
  auto start = std::chrono::steady_clock::now();
  std::string log = Eval(
      "def main(i):\n"
      "  for y in range(1000000):\n"
      "    for x in range(1000000):\n"
      "      pass\n",
      300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The cancellation arrives as a script error: the run line comes first, there is no return line,
  // and the cost line is still written.
  EXPECT_EQ(Shape(log), "↓↓↓↓↓↓↓↓↓↓ run\nStarlark computation cancelled: script timeout\nCOST\n");
}

}  // namespace
}  // namespace quorbex::api::starlark
