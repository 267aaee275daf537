/*
 * Drives the script engine from the host side: each test wraps a script body in a small module,
 * compiles it, builds an instance and checks what main returned, raised or left in memory. Most
 * module tests go through the same chain of helpers, where Module makes the source, Build compiles
 * it and creates the instance, and CallMain looks up main and runs it with an input. The log tests
 * take the other entry, RunJS and StartJS, which run a plain script with a main function and write
 * a text log. Host records are watched through weak pointers, so a test has to drop its own
 * references before it counts what is still alive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>
#include <stdexcept>

#include "common/codec/cbor.h"
#include "internal/api/service/hostbind/configview.h"

#include "internal/api/service/js/engine.h"
#include "internal/api/service/js/runtime.h"
#include "tests/support/together.h"

namespace quorbex::api::js {
namespace {

using codec::Value;

// What a raised script error looks like on the host side (the data session raises its own).
struct RaisedUserError : std::runtime_error {
  RaisedUserError(int64_t c, const std::string& m) : std::runtime_error(m), code(c) {}
  int64_t code;
};

// Two lower-case digits a byte, high half first, so byte 0xa3 becomes "a3". The loop variable is
// unsigned because a plain char of 0x80 or more may be negative, and its shifted value would then
// index before the digit table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// One module "usr/t" whose main is body (a function of i).
std::string Module(const std::string& body, const std::string& name = "usr/t") {
  // The body is pasted as text into a single-quoted, one-line wrapper. A line comment at its end
  // would swallow the closing braces, and a name holding a single quote would end the string
  // early. The body comes first inside main, so a directive such as "use strict" at its start
  // takes effect.
  return "define('" + name + "', ['exports'], function(exports){ exports.main = function(i){ " + body + " }; });\n";
}

// Joins the two stages that can fail: a syntax error comes from CompileJS, while a failing top
// level, dependency or factory shows up in Instance::New. Callers see either one as the same kind
// of error result.
Result<std::unique_ptr<Instance>> Build(const std::string& bundle, Env env = {}) {
  auto p = CompileJS(&bundle);
  if (!p.ok()) return p.error();
  return Instance::New(*p, std::move(env));
}

// Throw leaves as a C++ exception instead of returning an error, which is what lets the tests tell
// a host raise from a script error. Many expected values below rely on the UID "u1".
std::shared_ptr<modbridge::Input> NewInput() {
  auto in = std::make_shared<modbridge::Input>();
  in->UID = "u1";
  in->Throw = [](int64_t code, const std::string& msg) { throw RaisedUserError(code, msg); };
  return in;
}

// The default input is made anew at each call, so two calls without an explicit input do not share
// one. With haveRet false a main that returns nothing is no failure.
Result<Value> CallMain(Instance& inst, const std::string& module = "usr/t", bool haveRet = true,
                       std::shared_ptr<modbridge::Input> in = NewInput()) {
  auto f = inst.GetMain(module);
  if (!f.ok()) return f.error();
  return inst.Main(*f, in, haveRet);
}

// main's result for a body; the error text when it fails.
Result<Value> RunBody(const std::string& body) {
  // The instance is local and is destroyed on return, so this also relies on the exported value
  // standing on its own without the script heap.
  auto inst = Build(Module(body));
  if (!inst.ok()) return inst.error();
  return CallMain(**inst);
}

TEST(JsExport, NumbersKeepTheirKindOnTheWire) {
  auto r = RunBody("return {a:1, b:2.5, big:2**40};");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The first six bytes are a3 (a map of three), 61 61 (the one-letter text "a"), 01 (the value 1)
  // and 61 62 (the key "b").
  std::string hex = Hex(codec::cbor::Marshal(*r));
  // a: unsigned 1; big: unsigned 2^40 in eight bytes; b: a float between them.
  EXPECT_EQ(hex.substr(0, 12), "a36161016162");
  // The three CBOR float headers are f9, fa and fb for 16, 32 and 64 bits. 2.5 is exact in each
  // width, so the test leaves the width open and only rules out an integer.
  EXPECT_TRUE(hex.substr(12, 2) == "f9" || hex.substr(12, 2) == "fa" || hex.substr(12, 2) == "fb") << hex;
  // The last 26 digits are 13 bytes: 63 and the three letters of "big", then 1b for an eight-byte
  // unsigned integer, then 2^40 as 0000010000000000.
  EXPECT_EQ(hex.substr(hex.size() - 26), "636269671b0000010000000000");
}

TEST(JsExport, ValuesTable) {
  // The edges of the integer range matter here: 2**63 is one more than the largest int64 and is
  // expected as a float, while -(2**63) is exactly INT64_MIN and fits. Inside an object, a
  // function or an undefined member is exported as null and its key stays.
  struct Case {
    const char* body;
    Value want;
  } cases[] = {
      {"return [1, 'x', true, null, [2]];", Value(codec::List{1, "x", true, nullptr, Value(codec::List{2})})},
      {"return {n: {m: -3}, f: function(){}, u: undefined};", Value(codec::Map{{"n", Value(codec::Map{{"m", -3}})}, {"f", nullptr}, {"u", nullptr}})},
      {"return 2**63;", Value(9223372036854775808.0)},
      {"return -(2**63);", Value(INT64_MIN)},
      {"return 0.1 + 0.2;", Value(0.1 + 0.2)},
      {"return -0;", Value(0)},
      {"return 'ü' + `${1 + 1}`;", Value("ü2")},
      {"class A { constructor(){ this.v = 3; } get w(){ return this.v * 2; } }"
       "let f = (x) => x + 1; const a = new A(); return [f(a.v), a.w, typeof Promise];",
       Value(codec::List{4, 6, "function"})},
      {"return i.UID + ':' + typeof i.GetSubVal;", Value("u1:function")},
  };
  // A script that fails ends the whole test, since there is no result to compare; a wrong value is
  // reported and the remaining cases still run.
  for (const auto& c : cases) {
    auto r = RunBody(c.body);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.body;
  }
}

TEST(JsExport, HostWrappersComeBackAsThemselves) {
  auto inst = Build(Module("return {me: i, b: Builtin};"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto in = NewInput();
  auto r = CallMain(**inst, "usr/t", true, in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The comparison is between shared pointers, so the export must hand back the very input passed
  // in, not an equal copy.
  EXPECT_EQ(hostbind::UnwrapInput(*r->find("me")), in);
  EXPECT_TRUE(r->find("b")->is_host());
}

TEST(JsExport, SelfReferenceAndOverDeepResultsAreErrors) {
  // The first two results contain themselves and have no bottom; the third is finite but 40 levels
  // deep. All three must end in an error rather than in endless recursion during the export.
  for (const char* body : {"var o = {}; o.o = o; return o;", "var l = []; l.push(l); return l;",
                           "var o = {}; for (var k = 0; k < 40; k++) o = {o: o}; return o;"}) {
    auto r = RunBody(body);
    ASSERT_FALSE(r.ok()) << body;
    // rfind with position 0 can only match at the start, so this is a prefix test and whatever
    // follows the code is left open. The same idiom is used for the other error and log checks.
    EXPECT_EQ(r.error().text().rfind("CodeRespExportFail", 0), 0u) << r.error().text();
  }
  // 32 levels are what the codecs read back: still fine.
  EXPECT_TRUE(RunBody("var o = 1; for (var k = 0; k < 32; k++) o = {o: o}; return o;").ok());
}

TEST(JsMain, ResultRulesAndScriptErrors) {
  auto inst = Build(Module("if (i.UID == 'x') throw new Error('boom'); return undefined;"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto r = CallMain(**inst);
  // An undefined result as a whole is an error, although an undefined member inside an object is
  // exported as null.
  EXPECT_EQ(r.error().text(), "CodeRespExportFail");
  EXPECT_TRUE(CallMain(**inst, "usr/t", false).ok());  // a login call wants no result
  auto in = NewInput();
  in->UID = "x";
  // Wanting no result does not hide a failure: the thrown script error is still returned with
  // haveRet false.
  r = CallMain(**inst, "usr/t", false, in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Error: boom", 0), 0u) << r.error().text();
}

// The finally block returns a value on purpose. In plain script semantics that return would
// replace a pending exception, so the test covers both ways in which a script could lose the
// host's error.
TEST(JsMain, HostErrorsPassTheScriptUncaught) {
  // The script's catch cannot swallow a raised host error, and it reaches the caller as itself.
  auto inst = Build(Module("try { i.Throw(7, 'no gold'); } catch (e) { return {caught: true}; } finally { return {fin: 1}; }"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  try {
    (void)CallMain(**inst);
    // Reached only if the raise was lost. The exception must arrive with its own C++ type, code
    // and message, since the handler below catches nothing else.
    FAIL() << "no error raised";
  } catch (const RaisedUserError& e) {
    EXPECT_EQ(e.code, 7);
    EXPECT_STREQ(e.what(), "no gold");
  }
  // The instance serves the next call, and the loader's protected call reports the raise.
  auto f = (*inst)->GetMain("usr/t");
  // Protect turns the raise into an error result with the prefix "panic: ", where Main lets the
  // exception through.
  auto p = (*inst)->Protect(*f, NewInput());
  EXPECT_EQ(p.error().text(), "panic: no gold");
  // A bad argument is a script error the script can catch.
  auto r = RunBody("try { i.GetSubVal('u1', []); } catch (e) { return 'caught ' + (e instanceof Error); }");
  // The true at the end comes from the instanceof test, so the bad argument arrives as a real
  // script Error, in contrast to the host raise above.
  EXPECT_EQ(*r, Value("caught true"));
}

// The first call stores its input in a global and returns the UID. The second call, with a fresh
// input, finds the stored one, and reading its UID must throw. Both calls have to go to the same
// instance, because the global lives there.
TEST(JsMain, AnInputKeptBeyondItsRunIsDead) {
  auto inst = Build(Module("if (globalThis.kept) { try { return kept.UID; } catch (e) { return 'dead'; } }"
                           "globalThis.kept = i; return i.UID;"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  EXPECT_EQ(CallMain(**inst).value(), Value("u1"));
  EXPECT_EQ(CallMain(**inst).value(), Value("dead"));
}

// An input whose data operations work: GetSubVal and PutSubVal hand out builders of its pending
// requests (which keep the input; only the read's is made), GetAndLock answers gold/g = value
// for the caller.
std::shared_ptr<modbridge::Input> DataInput(std::string value = "12") {
  auto in = NewInput();
  modbridge::SetInputGet(*in, std::make_shared<modbridge::GetAndLockRequ>());
  modbridge::SetInputPut(*in, std::make_shared<modbridge::PutAndUnlockRequ>());
  // The closures are stored in the input itself, so they hold a raw pointer to it. A shared
  // pointer would make the input own itself, and the tests that wait for it to expire would fail
  // for that reason alone.
  in->GetSubVal = [p = in.get()](const std::string& id, const std::string& key, const std::vector<std::string>& subs) {
    // Indexing creates an empty slot for a new id, which is then filled. Asking again for the same
    // id and key reuses the existing request and only replaces its list of subs.
    auto& k = modbridge::InputGet(*p)->IDKey[id];
    if (!k) k = std::make_shared<modbridge::GetRequKey>();
    auto& s = k->KeySub[key];
    if (!s) s = std::make_shared<modbridge::GetRequSub>();
    s->SubVal = subs;
    return modbridge::NewGetOpt(*p, id, key);
  };
  // The subs are accepted but not recorded, as the tests only need a builder to come back.
  in->PutSubVal = [p = in.get()](const std::string& id, const std::string& key, const std::vector<std::string>&) {
    return modbridge::NewPutOpt(*p, id, key);
  };
  // Each call builds a fresh tree, IDKey[UID], then KeySub["gold"], then SubVal["g"], and replaces
  // the previous GetResp. The UID is read at the time of the call, so a UID changed after
  // DataInput is respected.
  in->GetAndLock = [p = in.get(), value = std::move(value)] {
    auto resp = std::make_shared<modbridge::GetAndLockResp>();
    auto key = std::make_shared<modbridge::GetRespKey>();
    auto sub = std::make_shared<modbridge::GetRespSub>();
    sub->SubVal["g"] = value;
    key->KeySub["gold"] = sub;
    resp->IDKey[p->UID] = key;
    p->GetResp = resp;
  };
  return in;
}

TEST(JsMain, WrappersOfAFinishedRunTable) {
  // What a script finds in the next run in a global it set to a host value of this one: the
  // input and its request builders belong to the run and are dead; a response record is data and
  // stays readable.
  struct Case {
    // Pasted after "globalThis.kept =". In the cases with a comma expression GetAndLock runs first
    // and only the second operand is kept, because GetResp is filled by that call.
    const char* keep;  // an expression of i
    const char* use;   // an expression of kept
    Value want;
  } cases[] = {
      {"i", "kept.UID", "UID called on something that is no host record (or one of a finished run)"},
      {"i.GetSubVal(i.UID, 'gold', 'g')", "kept.Max(1, 2)",
       "Max called on something that is no host record (or one of a finished run)"},
      {"i.PutSubVal(i.UID, 'gold', 'g', '1')", "kept.Clear()",
       "Clear called on something that is no host record (or one of a finished run)"},
      {"(i.GetAndLock(), i.GetResp)", "kept.IDKey.u1.KeySub.gold.SubVal.g", "12"},
      {"(i.GetAndLock(), i.GetResp.IDKey.u1.KeySub.gold)", "kept.SubVal.g", "12"},
  };
  for (const auto& c : cases) {
    // One script serves both runs: without the global it stores the value and returns 'kept', and
    // with it it evaluates the use expression and returns either the text or the error's message.
    auto inst = Build(Module(std::string("if (globalThis.kept) { try { return String(") + c.use +
                             "); } catch (e) { return e.message; } }"
                             "globalThis.kept = " + c.keep + "; return 'kept';"));
    ASSERT_TRUE(inst.ok()) << inst.error().text();
    auto first = DataInput();
    // The weak pointer watches the input without owning it. The shared pointer is then moved into
    // the call, so once the call returns only something inside the engine could still keep the
    // input alive.
    std::weak_ptr<modbridge::Input> gone = first;
    EXPECT_EQ(CallMain(**inst, "usr/t", true, std::move(first)).value(), Value("kept")) << c.keep;
    EXPECT_TRUE(gone.expired()) << c.keep << ": the finished run's input is still kept";
    // The second run gets an input of its own with working data operations, so an error here can
    // only concern the value kept from the first run.
    EXPECT_EQ(CallMain(**inst, "usr/t", true, DataInput()).value(), c.want) << c.keep;
  }
}

TEST(JsMemory, ManyRunsOnOneInstanceKeepTheirHostMemoryBounded) {
  // Each run builds requests and reads a large response, and keeps nothing. Neither the run's
  // input (held by its builders) nor the response (held by its record wrappers) may outlive
  // the run by more than the collector's allowance: the wrappers are a few bytes of script
  // heap each, so unless the collector is told what they hold, no collection comes in time.
  constexpr size_t kValue = size_t{128} << 10;
  constexpr int kRuns = 600;                // 75 MiB of responses, if none were freed
  constexpr int kMostKept = 400;            // 50 MiB
  auto inst = Build(Module("i.GetSubVal(i.UID, 'gold', 'g').Max(1, 2); i.GetAndLock();"
                           "i.PutSubVal(i.UID, 'gold', 'g', '1');"
                           "return i.GetResp.IDKey[i.UID].KeySub.gold.SubVal.g.length;"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  std::vector<std::weak_ptr<modbridge::Input>> inputs;
  std::vector<std::weak_ptr<modbridge::GetAndLockResp>> responses;
  // Counts the weak pointers whose object still exists; it works for inputs and responses alike.
  auto alive = [](const auto& v) {
    return std::count_if(v.begin(), v.end(), [](const auto& w) { return !w.expired(); });
  };
  std::vector<long> kept;  // responses alive after kRuns, 2 kRuns, 3 kRuns runs
  for (int n = 1; n <= 3 * kRuns; ++n) {
    auto in = DataInput(std::string(kValue, 'x'));
    inputs.push_back(in);
    auto r = CallMain(**inst, "usr/t", true, in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(*r, Value(static_cast<int64_t>(kValue)));
    responses.push_back(in->GetResp);
    // The test's own reference has to go before the count, or the current run's input would always
    // be seen as alive.
    in.reset();
    // Inputs are held to a stricter rule than responses: none may survive its run, checked after
    // each of the 1800 runs, while responses may wait for a collection.
    ASSERT_EQ(alive(inputs), 0) << "run " << n << ": a finished run's input is still kept";
    // Samples are taken after runs 600, 1200 and 1800.
    if (n % kRuns == 0) kept.push_back(alive(responses));
  }
  for (long k : kept) EXPECT_LE(k, kMostKept) << "responses still kept";
  // The absolute bound alone would miss a slow leak that is still under 400 at the last sample. So
  // the third sample may exceed the first by at most 200 responses.
  EXPECT_LE(kept[2], kept[0] + kMostKept / 2) << "growing";
}

TEST(JsMemory, AnIdleInstanceGivesBackWhatItsRunsLeft) {
  // Each run leaves about a megabyte of garbage, below the collector's allowance, so no
  // collection comes while the runs go on; once the instance has been idle a while it collects.
  auto inst = Build(Module("var a = []; for (var k = 0; k < 20000; k++) a.push({k: k, s: 'x' + k});"
                           "return a.length;"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  std::this_thread::sleep_for(2 * Instance::kIdleCollectAfter);  // the build's own garbage goes
  // The base is measured only after the wait above, so that garbage from building the instance is
  // not counted as growth and does not loosen the bound below.
  const size_t base = (*inst)->HeapBytes();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(CallMain(**inst).ok());
  const size_t used = (*inst)->HeapBytes();
  // A precondition of the test: with less than 1 MiB of growth, the later check for a shrunken
  // heap would prove little.
  ASSERT_GT(used, base + (size_t{1} << 20)) << "the runs left no garbage to collect";
  // Every look at the heap is a call on the instance's thread, which starts its idle time again.
  size_t idle = used;
  // Ends early once at most a quarter of the growth is left. With a base of 1 MiB and 5 MiB after
  // the runs, the limit is 1 + 4 / 4 = 2 MiB. Several tries allow for a collection that comes late
  // on a busy machine.
  for (int tries = 0; tries < 5 && idle > base + (used - base) / 4; ++tries) {
    std::this_thread::sleep_for(2 * Instance::kIdleCollectAfter);
    idle = (*inst)->HeapBytes();
  }
  EXPECT_LE(idle, base + (used - base) / 4) << "base " << base << ", after the runs " << used;
  EXPECT_TRUE(CallMain(**inst).ok()) << "a collected instance serves the next call";
}

TEST(JsMemory, PostedRunsFreeWhatTheirWrappersHeldWithinTheTidyAllowance) {
  // Each run reads a response through record wrappers. A wrapper keeps its host record until a
  // full collection finalizes it, and the records here are small, so at the collector's own pace
  // thousands of runs' records would be kept; after posted runs the instance collects in time.
  auto inst = Build(Module("i.GetSubVal(i.UID, 'gold', 'g'); i.GetAndLock(); i.PutSubVal(i.UID, 'gold', 'g', '1');"
                           "var k = i.GetResp.IDKey[i.UID].KeySub.gold; return k.SubVal.g + k.SubVal.g;"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  // Looked up once and reused for all 3000 runs, so the loop measures runs and not lookups.
  auto f = (*inst)->GetMain("usr/t");
  ASSERT_TRUE(f.ok());
  std::vector<std::weak_ptr<modbridge::GetAndLockResp>> responses;
  long most = 0;
  for (int n = 1; n <= 3000; ++n) {
    // The posted closure refers to the promise and the input on this stack frame. Waiting for the
    // future before the iteration ends is what keeps both alive for as long as the run needs them.
    std::promise<bool> done;
    auto in = DataInput();
    (*inst)->Post([&] {
      // The closure already runs on the instance's thread, so it calls Main directly. The script
      // adds the string "12" to itself, which gives "1212" and not 24.
      auto r = (*inst)->Main(*f, in, true);
      done.set_value(r.ok() && *r == Value("1212"));
    });
    ASSERT_TRUE(done.get_future().get());
    responses.push_back(in->GetResp);
    // The peak over all samples is kept rather than the last count, because the number of live
    // responses rises between collections and falls after each one.
    if (n % 100 == 0)
      most = std::max<long>(most, std::count_if(responses.begin(), responses.end(), [](const auto& w) { return !w.expired(); }));
  }
  // The bound is the tidy allowance in runs plus a margin of 100.
  EXPECT_LE(most, long{Runtime::kTidyRuns} + 100) << "responses still kept";
}

// Sets both sides of the limit: endless recursion must fail with an error that mentions recursion,
// and d(1000), which nests 1001 calls, must still work. The deep call comes second on the same
// instance, so it also shows that the overflow left the instance usable.
TEST(JsMain, RecursionLimit) {
  auto inst = Build(Module("function d(n){ return n == 0 ? 0 : 1 + d(n - 1); }"
                           "if (i.UID == 'deep') return d(1000); function f(){ return f() + 1; } return f();"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto r = CallMain(**inst);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("recursion"), std::string::npos) << r.error().text();
  auto in = NewInput();
  in->UID = "deep";
  r = CallMain(**inst, "usr/t", true, in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, Value(1000));
}

TEST(JsMain, APostedRunCallsTheInstanceOnItsOwnThread) {
  auto inst = Build(Module("return i.UID;"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  std::promise<std::string> got;
  (*inst)->Post([&] {
    auto r = CallMain(**inst);  // on the instance's thread: no hand-off, no deadlock
    got.set_value(r.ok() ? r->as_text() : r.error().text());
  });
  auto fut = got.get_future();
  // The wait is bounded, so a run that deadlocks is reported as a failed assertion instead of
  // blocking here without end.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "u1");
  // Read after the first posted run has delivered its result, so the differences below count only
  // what follows.
  const uint64_t before = (*inst)->HandOffs();
  std::promise<bool> again;
  (*inst)->Post([&] {
    auto r = CallMain(**inst);  // the lookup and the call: no hand-off of their own
    again.set_value(r.ok() && (*inst)->OnThread());
  });
  EXPECT_TRUE(again.get_future().get());
  EXPECT_EQ((*inst)->HandOffs(), before + 1) << "one hand-off a posted run";
  ASSERT_TRUE(CallMain(**inst).ok());
  // CallMain makes two calls on the instance, GetMain and Main, yet the total may rise by one
  // only. The module's main has already been looked up by the runs before.
  EXPECT_EQ((*inst)->HandOffs(), before + 2) << "a call from another thread is one too";
}

TEST(JsMain, BuildersAndResponseTreesThroughTheBridge) {
  auto in = DataInput();
  // Max and Sum are chained, and the script compares the end of the chain with o by identity. The
  // bridge must therefore give the same script object back for the same builder, not a new wrapper
  // around it.
  auto inst = Build(Module("var o = i.GetSubVal(i.UID, 'gold', 'g'); var same = o.Max(1, 5).Sum() === o;"
                           "i.GetAndLock(); return [same, i.GetResp.IDKey[i.UID].KeySub.gold.SubVal.g];"));
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto r = CallMain(**inst, "usr/t", true, in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, Value(codec::List{true, "12"}));
  // The test still holds the input, so its pending read request can be inspected after the run.
  // Max(1, 5) must have arrived as MaxNum 1 and MaxVal 5, and Sum as a flag.
  const auto& sub = *modbridge::InputGet(*in)->IDKey["u1"]->KeySub["gold"];
  EXPECT_EQ(sub.MaxNum, 1u);
  EXPECT_EQ(sub.MaxVal, 5);
  EXPECT_TRUE(sub.Sum);
}

TEST(JsMain, BuiltinAndGAreThereForMainsOnly) {
  auto b = std::make_shared<hostbind::Builtin>();
  b->MakeKSUID = [] { return std::string("K"); };
  // The host function calls back into the script once a key. An error thrown in that callback has
  // to travel out through this C++ frame and reach the script's own catch with its message intact,
  // which the "in cb" result checks.
  b->MapKeys = [](const Value& m, const std::function<void(const Value&)>& f) {
    for (const auto& [k, v] : m.as_map()) f(Value(k));
  };
  // The second member is what scripts see as G. Build takes the environment by value, so the same
  // one can be used again for the failing bundle below.
  Env env{b, Value(codec::Map{{"ext", 5}})};
  auto inst = Build(Module("var ks = []; Builtin.MapKeys({x: 1, y: 2}, function(k){ ks.push(k); });"
                           "var err = ''; try { Builtin.MapKeys({x: 1}, function(k){ throw new Error('in cb'); }); }"
                           "catch (e) { err = e.message; }"
                           "return [Builtin.MakeKSUID(), ks.join(','), G.ext, err, Math.random() < 1];"),
                    env);
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto r = CallMain(**inst);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, Value(codec::List{"K", "x,y", 5, "in cb", true}));
  // The top level runs before Builtin exists.
  auto bad = Build("Builtin.MakeKSUID();\n" + Module("return 1;"), env);
  // Here the failure belongs to the build: the bundle's first line uses Builtin at the top level,
  // so no instance comes out.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("Builtin"), std::string::npos) << bad.error().text();
}

TEST(JsBuild, ErrorTexts) {
  // Dependencies are resolved and factories run while the instance is built, so a cycle, an
  // unknown name or a throwing factory fails the build without any call to main. The first case is
  // the shortest cycle, a module that depends on itself.
  struct Case {
    std::string bundle;
    std::string want;  // the error begins with this
  } cases[] = {
      {"define('a', ['exports', 'a'], function(e){});", "cycle detected"},
      {"define('a', ['b'], function(){}); define('b', ['a'], function(){});", "cycle detected"},
      {"define('a', ['exports', 'x'], function(e){});", "can't require:x"},
      {"define('a', ['exports'], function(e){ throw new Error('factory'); });", "Error: factory"},
      {"throw new TypeError('top');", "TypeError: top"},
      {"define('a', 'exports', function(){});", "Error: define: the dependencies of a must be an array"},
      {"define('a', [], 7);", "Error: define: the factory of a must be a function"},
  };
  for (const auto& c : cases) {
    auto r = Build(c.bundle);
    ASSERT_FALSE(r.ok()) << c.bundle;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << c.bundle << " gave " << r.error().text();
  }
  // A syntax error is found by CompileJS itself, before any instance exists, so this case checks
  // that stage directly.
  std::string bad_syntax = "define('a', [, function(){";
  auto syntax = CompileJS(&bad_syntax);
  EXPECT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().text().find("SyntaxError"), std::string::npos) << syntax.error().text();
  // A null bundle is a defined input and gives an error result.
  EXPECT_EQ(CompileJS(nullptr).error().text(), "main bytes is nil");
}

TEST(JsBuild, ModulesFactoriesAndRequire) {
  // C is defined before A but depends on it, so the factories cannot simply run in the order of
  // definition. R uses the asynchronous require, whose outcomes are stored on its exports by
  // promise jobs and read later by main. Its last request throws inside the success callback, and
  // that error must not fail the build.
  std::string bundle = R"(
    var order = [];
    define('C', ['exports', 'A'], function(e, a){ order.push('C'); e.fromA = a.v; });
    define('A', ['exports'], function(e){ order.push('A'); e.v = 'a'; });
    define('R', ['require', 'exports', 'A'], function(req, e, a){
      e.kinds = [typeof req, a.v];
      new Promise(function(res, rej){ req(['A', 'C'], res, rej); }).catch(function(x){ e.two = x; });
      new Promise(function(res, rej){ req(['nope'], res, rej); }).catch(function(x){ e.missing = x; });
      new Promise(function(res, rej){ req(['A'], res, rej); }).then(function(a2){ e.c = a2.v; });
      req(['A'], function(){ throw new Error('dropped'); }, function(){});
    });
    define('usr/t', ['exports', 'R', 'C'], function(e, r, c){
      e.main = function(i){ return [order.join(''), r.kinds, r.two, r.missing, r.c]; };
    });
    define('usr/t2', ['exports'], function(e){ e.main = 1; });
    define('usr/t2', ['exports'], function(e){ e.main = function(){ return 'second'; }; e.other = 5; });
    define('usr/none', ['exports'], function(e){});
    define('usr/num', ['exports'], function(e){ e.main = 3; });
  )";
  auto inst = Build(bundle);
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto r = CallMain(**inst);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // C runs after A; the promise jobs ran before the build ended.
  const auto& l = r->as_list();
  ASSERT_EQ(l.size(), 5u);
  // Only the relative order is fixed: A has to come before C in the joined string.
  EXPECT_EQ(l[0].as_text().find('A') < l[0].as_text().find('C'), true) << l[0].as_text();
  EXPECT_EQ(l[1], Value(codec::List{"function", "a"}));
  EXPECT_EQ(l[2], Value("only support one module"));
  EXPECT_EQ(l[3], Value("not found module"));
  EXPECT_EQ(l[4], Value("a"));
  // A later define of a name replaces the earlier one.
  EXPECT_EQ(CallMain(**inst, "usr/t2").value(), Value("second"));
  // The module name follows the code directly, with no separator. A missing main or one that is
  // not a function does not fail the build; each is reported only when that module is looked up,
  // as the next two checks show.
  EXPECT_EQ(CallMain(**inst, "usr/x").error().text(), "CodeNoFoundModuleusr/x");
  EXPECT_EQ(CallMain(**inst, "usr/none").error().text(), "CodeNotFoundMain");
  EXPECT_EQ(CallMain(**inst, "usr/num").error().text(), "CodeMainIsntFunc");
}

TEST(JsBuild, MainIsLookedUpOncePerInstance) {
  // The first call replaces e.main with a function that returns 2. The second call must still give
  // 1, because the function found by the first lookup is the one that stays in use.
  auto inst = Build("define('usr/t', ['exports'], function(e){ e.main = function(){ e.main = function(){ return 2; }; return 1; }; });");
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  EXPECT_EQ(CallMain(**inst).value(), Value(1));
  EXPECT_EQ(CallMain(**inst).value(), Value(1));
}

// The dispatch builds instances of one install on several request threads at once: each build
// starts its own interpreter from the shared compiled bundle, and no script state is shared.
TEST(JsBuild, InstancesOfOneProgramBuildOnManyThreadsAtOnce) {
  constexpr int kThreads = 6;
  // The counter is a global of the bundle, so its value tells whether instances share state: with
  // one shared counter the calls below would climb from 1 to 6.
  std::string bundle = "var calls = 0;\n" + Module("calls++; return calls + ':' + i.Json.name;");
  auto program = CompileJS(&bundle);
  ASSERT_TRUE(program.ok()) << program.error().text();
  (*program)->SetConfig(hostbind::MakeConfigView(Value(codec::Map{{"name", "cfg"}})));
  // The config is set on the program before this point, so each instance can see it from its first
  // run on.
  auto insts = testsupport::RunTogether(kThreads, [&] { return Instance::New(*program, Env{}); });
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(insts[t].ok()) << insts[t].error().text();
    EXPECT_EQ(CallMain(**insts[t]).value(), Value("1:cfg")) << t;
  }
  // State does persist within one instance: its second call continues its own counter at 2.
  EXPECT_EQ(CallMain(**insts[0]).value(), Value("2:cfg"));
}

TEST(JsConfig, ReadOnlyView) {
  // The body starts with "use strict", where a refused assignment or delete would normally throw a
  // TypeError. The script has no catch, so the test passes only if each write to the view is
  // dropped without an error.
  auto bundle = Module(R"("use strict";
    var c = i.Json;
    c.name = 'changed'; delete c.list; c.added = 1; c.list.push(9); c.list.length = 0; c.list[0] = 7;
    c.nested.deep = 0; Object.freeze(c);
    var seen = []; for (var x of c.list) seen.push(x);
    return [c.name, c.list.length, c.list[-1], c.list[5], c.missing === undefined, 'name' in c,
            Object.keys(c).sort().join(','), JSON.stringify(c.nested), seen.join(','), Array.isArray(c.list),
            c.list.map(function(v){ return v * 2; }), c.added === undefined];)");
  auto p = CompileJS(&bundle);
  ASSERT_TRUE(p.ok()) << p.error().text();
  (*p)->SetConfig(hostbind::MakeConfigView(
      Value(codec::Map{{"name", "n"}, {"list", Value(codec::List{1.0, 2.0, 3.0})}, {"nested", Value(codec::Map{{"deep", 1.0}})}})));
  // Both instances come from one program with one config, so the second also shows that the write
  // attempts of the first changed nothing they share.
  auto a = Instance::New(*p, {});
  auto b = Instance::New(*p, {});
  ASSERT_TRUE(a.ok() && b.ok());
  // The second 3 is c.list[-1]: a negative index counts from the end and gives the last element.
  // c.list[5] is past the end, so it is undefined and is exported as null. map gives an ordinary
  // new array of doubled values.
  Value want(codec::List{"n", 3, 3, nullptr, true, true, "list,name,nested", "{\"deep\":1}", "1,2,3", true,
                         Value(codec::List{2, 4, 6}), true});
  for (auto* inst : {&*a, &*b}) {
    auto r = CallMain(**inst);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, want);
  }
}

TEST(JsEval, LogLines) {
  struct Case {
    // The run header appears only when main exists and can be called, so the two cases without a
    // usable main log a single line. In the last case "syntax" alone is a valid expression, so the
    // error points at the next word, which starts at column 8.
    const char* src;
    std::vector<std::string> want;  // lines; "COST" for the cost line
  } cases[] = {
      {"function main(i){ return {a: 1}; }",
       {"↓↓↓↓↓↓↓↓↓↓ run", "↓↓↓↓↓↓↓↓↓↓ return value", "{", "  \"a\": 1", "}", "COST"}},
      {"var x = 1;", {"not found main"}},
      {"var main = 3;", {"main isn't callable"}},
      {"function main(i){ }", {"↓↓↓↓↓↓↓↓↓↓ run", "↓↓↓↓↓↓↓↓↓↓ return value", "CodeRespExportFail", "COST"}},
      {"function main(i){ throw new Error('bad'); }", {"↓↓↓↓↓↓↓↓↓↓ run", "Error: bad at 1:26", "COST"}},
      {"syntax error here", {"SyntaxError: unexpected token: identifier at 1:8"}},
  };
  for (const auto& c : cases) {
    std::string log;
    RunJS(c.src, log, NewInput(), EvalOptions{});
    std::vector<std::string> lines;
    // Splits the log at line ends and insists on a newline after each line, the last one included;
    // text left without one fails the test.
    for (size_t at = 0; at < log.size();) {
      size_t nl = log.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << log;
      lines.push_back(log.substr(at, nl - at));
      at = nl + 1;
    }
    ASSERT_EQ(lines.size(), c.want.size()) << c.src << "\n" << log;
    for (size_t k = 0; k < lines.size(); ++k) {
      // The cost line ends in a measured time that differs from run to run, so only its fixed
      // beginning is compared.
      if (c.want[k] == "COST")
        EXPECT_EQ(lines[k].rfind("↑↑↑↑↑↑↑↑↑↑ script main cost: ", 0), 0u) << lines[k];
      else
        EXPECT_EQ(lines[k], c.want[k]) << c.src;
    }
  }
}

TEST(JsEval, TimeLimitStopsALoopThatCatchesEverything) {
  std::string log;
  EvalOptions opt;
  opt.timeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  RunJS("function main(i){ while (true) { try { while (true) {} } catch (e) {} } }", log, NewInput(), opt);
  // The lower bound shows that the run was stopped by the limit and not by an earlier failure; 900
  // ms leaves some slack for a limit of one second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The three lines must follow each other directly, so no return value may be logged after the
  // timeout.
  EXPECT_NE(log.find("↓↓↓↓↓↓↓↓↓↓ run\nscript timeout\n↑↑↑↑↑↑↑↑↑↑ script main cost: "), std::string::npos) << log;
}

TEST(JsEval, ARunOverItsHeapBoundFailsWithTheBound) {
  // Memory in the collected heap, owned by cells outside it (long strings, large arrays, array
  // buffers), and behind a handler that catches everything: each run ends with the bound's text,
  // well before its time limit.
  const char* cases[] = {
      "var a = []; while (true) a.push({n: a.length});",
      "var a = []; while (true) a.push('x'.repeat(1000) + a.length);",
      "var s = 'x'; while (true) { s = s + s; s.charCodeAt(s.length - 1); }",
      "var a = []; while (true) a.push(new Array(1000).fill(a.length));",
      "var a = []; while (true) a.push(new ArrayBuffer(1 << 20));",
      "var a = []; while (true) { try { for (;;) a.push([a.length]); } catch (e) {} }",
  };
  for (const char* c : cases) {
    std::string log;
    EvalOptions opt;
    opt.timeout = std::chrono::seconds(30);
    // 64 << 20 is 67108864 bytes, 64 MiB. The case with array buffers of 1 << 20 bytes reaches it
    // after about 64 of them.
    opt.env.memoryLimit = size_t{64} << 20;
    auto start = std::chrono::steady_clock::now();
    RunJS(std::string("function main(i){ ") + c + " }", log, NewInput(), opt);
    // The ceiling of 20 seconds lies below the time limit of 30, so a run that was in fact ended
    // by the clock cannot pass as one ended by the memory bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c;
    EXPECT_EQ(log.rfind("↓↓↓↓↓↓↓↓↓↓ run\nscript memory limit exceeded (64 MiB)\n↑↑↑↑↑↑↑↑↑↑ script main cost: ", 0), 0u)
        << c << "\n" << log;
  }
}

TEST(JsEval, RegularExpressionsStopAtTheTimeLimit) {
  // Backtracking without end inside one call of the expression engine.
  const char* cases[] = {
      "/(a+)+b/.test('a'.repeat(40))",
      "'a'.repeat(40).replace(/(a|aa)+c/g, '')",
      "'x'.repeat(30).match(/^(x*)*y$/)",
  };
  // In the first case the 40 letters can be split among the repeated groups in 2^39 ways, and
  // without a b each of them fails, so a backtracking matcher will not finish. The limit must act
  // inside that single call, as no script statement runs in the meantime.
  for (const char* c : cases) {
    std::string log;
    EvalOptions opt;
    opt.timeout = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    RunJS(std::string("function main(i){ try { return ") + c + "; } catch (e) { return 'caught'; } }", log, NewInput(),
          opt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c;
    // The script's catch would return 'caught', so this log also shows that the stop cannot be
    // caught.
    EXPECT_EQ(log.rfind("↓↓↓↓↓↓↓↓↓↓ run\nscript timeout\n↑↑↑↑↑↑↑↑↑↑ script main cost: ", 0), 0u) << c << "\n" << log;
  }
}

TEST(JsMain, AnInstanceOverItsHeapBoundIsSpent) {
  Env env;
  env.memoryLimit = size_t{32} << 20;
  auto inst = Build(Module("if (i.UID == 'hog') { var a = []; for (;;) a.push(new Array(100).fill(1)); } return 1;"),
                    env);
  ASSERT_TRUE(inst.ok()) << inst.error().text();
  auto r = CallMain(**inst);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // An ordinary run under the bound leaves the instance unspent, so the later true is due to the
  // hog run alone.
  EXPECT_FALSE((*inst)->Spent());
  auto hog = NewInput();
  hog->UID = "hog";
  r = CallMain(**inst, "usr/t", true, hog);
  ASSERT_FALSE(r.ok());
  // The bound is reported as an error result, not as a C++ exception, and its text gives the limit
  // set in the environment, 32 MiB.
  EXPECT_EQ(r.error().text(), "script memory limit exceeded (32 MiB)");
  EXPECT_TRUE((*inst)->Spent());
}

TEST(JsEval, StartedRunReportsItsRaiseToTheCallback) {
  auto log = std::make_shared<std::string>();
  std::promise<std::string> got;
  // The log sink holds the shared string by value, so the string lives as long as the sink does.
  // The completion callback refers to the promise on this stack, which is why the test waits for
  // it before leaving.
  StartJS("function main(i){ i.Throw(5, 'x'); }", [log](std::string_view t) { log->append(t); }, NewInput(),
          EvalOptions{}, [&](std::exception_ptr e) {
            try {
              // The raise arrives as an exception pointer and is rethrown here to recover its C++
              // type and code; a null pointer means that the run raised nothing.
              if (e) std::rethrow_exception(e);
              got.set_value("none");
            } catch (const RaisedUserError& u) {
              got.set_value("user " + std::to_string(u.code));
            }
          });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(f.get(), "user 5");
  // The log is read as soon as the callback has reported, so the cost line must be written before
  // the callback is called. The raise itself adds no line to the log.
  EXPECT_EQ(log->rfind("↓↓↓↓↓↓↓↓↓↓ run\n↑↑↑↑↑↑↑↑↑↑ script main cost: ", 0), 0u) << *log;
}

TEST(JsEval, FillsTheInputAndRaisesHostErrorsAfterTheCostLine) {
  std::string log;
  EvalOptions opt;
  std::string seen;
  // Joins the fields in the order they arrive, so one comparison checks that no two of them were
  // swapped on the way from the script.
  opt.fill = [&](const std::string& cmd, const std::string& uid, const std::string& ksuid, const std::string& info,
                 const std::string& watchuid, codec::Map requ, std::chrono::steady_clock::time_point) {
    seen = cmd + "|" + uid + "|" + ksuid + "|" + info + "|" + watchuid + "|" + requ.at("n").as_text();
  };
  auto in = NewInput();
  // The script calls the fill function at its top level, before main runs. RunJS raises the host
  // error to its caller, and the log, passed by reference, still has to hold the header and the
  // cost line afterwards.
  EXPECT_THROW(RunJS("CmdUidKsuidInfoWatchuidRequ('buy-gold_g', 'u9', 'k', 'inf', 'w', {n: 'v'});"
                     "function main(i){ i.Throw(3, 'late'); }",
                     log, in, opt),
               RaisedUserError);
  EXPECT_EQ(seen, "buy-gold_g|u9|k|inf|w|v");
  EXPECT_EQ(log.rfind("↓↓↓↓↓↓↓↓↓↓ run\n↑↑↑↑↑↑↑↑↑↑ script main cost: ", 0), 0u) << log;
}

}  // namespace
}  // namespace quorbex::api::js
