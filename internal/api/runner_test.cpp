// Where script runs execute, per engine, on a node with one I/O thread that has its own db
// connections (fibers on): a real db node, each engine's bundle installed by the loader in turn.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "common/codec/json.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/varflag/serialization.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/api/engines.h"
#include "internal/api/node.h"
#include "internal/api/service/fiber/iofiber.h"
#include "internal/api/service/loader.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/server.h"
#include "internal/db/newdb/newdb.h"
#include "starlark/compile/compile.h"
#include "tests/support/process.h"

namespace quorbex::api {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
namespace sl = ::quorbex::starlark;

// Every bundle has "usr/cycle" (the caller's bag.gold += n, written back), "usr/spin" (rounds of
// k steps of pure computation, no db call) and "usr/deep" (recursion without end, as the body's
// "how" says).
const char* kLua = R"(define("json", {"exports"}, function(exports) exports.main = function(i) return {} end end)
define("public", {"exports"}, function(exports) exports.main = function(i) return {} end end)
define("bag", {"exports"}, function(exports)
  exports.read = function(i, sub)
    i.GetSubVal(i.UID, "bag", sub)
    i.GetAndLock()
    local r = i.GetResp
    local k = r and r.IDKey[i.UID]
    local s = k and k.KeySub.bag
    return s and s.SubVal[sub] or ""
  end
end)
define("usr/cycle", {"exports", "bag"}, function(exports, bag)
  exports.main = function(i)
    local g = (tonumber(bag.read(i, "gold")) or 0) + i.Requ.n
    i.PutSubVal(i.UID, "bag", "gold", tostring(g))
    i.PutAndUnlock()
    return {gold = g}
  end
end)
define("usr/spin", {"exports"}, function(exports)
  exports.main = function(i)
    local x = 0
    for round = 1, i.Requ.rounds do
      for j = 1, i.Requ.k do x = x + j end
    end
    return {rounds = i.Requ.rounds}
  end
end)
define("usr/deep", {"exports"}, function(exports)
  exports.main = function(i)
    if i.Requ.how == "calls" then
      local function f(n) return 1 + f(n + 1) end
      return {n = f(0)}
    elseif i.Requ.how == "pcall" then
      local function f(n) local ok, v = pcall(f, n + 1); if not ok then error(v, 0) end; return v end
      return {n = f(0)}
    elseif i.Requ.how == "metamethod" then
      local t = setmetatable({}, {})
      getmetatable(t).__index = function(t, k) return t[k .. "x"] end
      return {n = t.a}
    else
      local v = {}
      for j = 1, 100000 do v = {v} end
      return {v = v}
    end
  end
end)
)";

const char* kStarlark = R"(# skyc: -recursion
def read(i, sub):
    i.GetSubVal(i.UID, "bag", sub)
    i.GetAndLock()
    r = i.GetResp
    if not r or i.UID not in r.IDKey or "bag" not in r.IDKey[i.UID].KeySub:
        return ""
    s = r.IDKey[i.UID].KeySub["bag"].SubVal
    return s[sub] if sub in s else ""

def cycle(i):
    g = read(i, "gold")
    g = (int(g) if g != "" else 0) + i.Requ["n"]
    i.PutSubVal(i.UID, "bag", "gold", str(g))
    i.PutAndUnlock()
    return {"gold": g}

def spin(i):
    x = 0
    for round in range(i.Requ["rounds"]):
        for j in range(i.Requ["k"]):
            x += j
    return {"rounds": i.Requ["rounds"]}

def f(n):
    return 1 + f(n + 1)

def deep(i):
    if i.Requ["how"] == "calls":
        return {"n": f(0)}
    v = []
    for j in range(100000):
        v = [v]
    return {"v": v}

module2exports = {
    "json": {"main": lambda i: {}},
    "public": {"main": lambda i: {}},
    "usr/cycle": {"main": cycle},
    "usr/spin": {"main": spin},
    "usr/deep": {"main": deep},
}
)";

std::string BinaryDir() {
  const char* dir = std::getenv("QUORBEX_BINARY_DIR");
  return dir ? dir : "build";
}

class Runner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(serialization::Select("cbor"));
    dir_ = new testsupport::TempDir;
    db_addr_ = new std::string("127.0.0.1:" + std::to_string(testsupport::FreePort()));
    api_addr_ = new std::string("127.0.0.1:" + std::to_string(testsupport::FreePort()));
    std::ostringstream out;
    ASSERT_FALSE(newdb::Reshard("", *db_addr_, false, out, dir_->path())) << out.str();
    Process::Options po;
    po.cwd = dir_->path();
    db_ = new Process({BinaryDir() + "/bin/db", "-serviceAddr", *db_addr_}, po);
    ASSERT_TRUE(db_->wait_output("svr start " + *db_addr_, 20s)) << db_->output();
    db_pool_ = new rpc::IoPool(1);
    api_pool_ = new rpc::IoPool(1);  // one I/O thread: a run that kept it would stop every other
    client_pool_ = new rpc::IoPool(1);
    // As the api program does: the I/O thread has db connections of its own, so runs go on fibers.
    node_ = new ApiNode();
    node_->fleet().Dial(*db_addr_, db_pool_->executors(), api_pool_->executors());
    AddEngines(*node_);
    NodeOptions o{*api_addr_, "pwd", api_pool_->executors(), nullptr, 1};
    o.scriptInstances = kInstances;
    ASSERT_FALSE(node_->Configure(std::move(o)));
    service::ServeGRPC(*node_);
    for (auto*& c : clients_) c = new rpc::ClientPtr(rpc::ARPCDial(client_pool_->at(0).get_executor(), *api_addr_));
  }
  static void TearDownTestSuite() {
    for (auto* c : clients_) (*c)->Stop();
    service::StopGRPC(*node_);
    if (auto n = node_->fleet().Nodes())
      for (auto& c : n->AllClients()) c->Stop();
    client_pool_->Stop();
    api_pool_->Stop();
    db_pool_->Stop();
    delete node_;
    delete db_;
    delete dir_;
  }

  struct Engine {
    const char* name;
    std::string bytes;
    script::ScriptType type;
  };
  static std::vector<Engine> Engines(bool scripts_only = false) {
    std::vector<Engine> out;
    out.push_back({"lua", kLua, script::ScriptType::scriptLua});
    sl::CompileOptions o;
    o.filename = "main.star";
    auto star = sl::CompileStarlark(kStarlark, sl::OptionsFromSource(kStarlark, o));
    EXPECT_TRUE(star.ok()) << star.error().text();
    out.push_back({"starlark", star.ok() ? star.value() : "", script::ScriptType::scriptStarlark});
    if (!scripts_only) out.push_back({"native", testsupport::ReadFile(TESTPLUGIN_bundle), script::ScriptType::scriptNative});
    return out;
  }
  static void Install(const Engine& e) {
    service::LoaderOptions o;
    std::string printed;
    o.print = [&](const std::string& l) { printed += l + "\n"; };
    o.nativeDir = dir_->path();
    service::Loader loader(*node_, o);
    ASSERT_TRUE(loader.Install(e.bytes, nullptr, -1, std::string("md5-") + e.name)) << printed;
    ASSERT_EQ(node_->dispatch().mainType(), e.type);
  }

  static proto::CallRequ Requ(const std::string& cmd, const std::string& uid, const codec::Map& body) {
    proto::CallRequ req;
    req.UID = uid;
    req.Cmd = cmd;
    req.Body.assign(serialization::Marshal(body).value());
    return req;
  }
  static std::string Text(const proto::CallResp& resp) {
    codec::Value v;
    if (Error e = serialization::Unmarshal(std::string(resp.Body.str()), v)) return "undecodable: " + e.text();
    std::string out;
    codec::json::Encode(out, v);
    return out;
  }
  // "/call" over client c: the reply body as JSON text.
  static std::string Call(int c, const std::string& cmd, const std::string& uid, const codec::Map& body,
                          std::chrono::seconds limit = 20s) {
    proto::CallResp resp;
    if (Error e = rpc::CallBlocking(*clients_[c], "/call", Requ(cmd, uid, body), resp, limit))
      return "call failed: " + e.text();
    return Text(resp);
  }
  static void SetBag(const std::string& uid, const std::string& sub, const std::string& v) {
    auto s = db::DBOperate::DBOperateForInflux(node_->links());
    s->GetSubValAll(uid, "bag");
    s->GetAndLock();
    s->PutSubVal(uid, "bag", {sub, v});
    ASSERT_NE(s->PutAndUnlock(), nullptr);
  }
  static std::string NewID() {
    static int n = 0;
    return "player:run" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  }

  static constexpr int kInstances = 3;  // Lua and Starlark instances in use at most
  static testsupport::TempDir* dir_;
  static std::string *db_addr_, *api_addr_;
  static Process* db_;
  static rpc::IoPool *db_pool_, *api_pool_, *client_pool_;
  static ApiNode* node_;
  static std::array<rpc::ClientPtr*, 2> clients_;
};

testsupport::TempDir* Runner::dir_;
std::string *Runner::db_addr_, *Runner::api_addr_;
Process* Runner::db_;
rpc::IoPool *Runner::db_pool_, *Runner::api_pool_, *Runner::client_pool_;
ApiNode* Runner::node_;
std::array<rpc::ClientPtr*, 2> Runner::clients_;

#define SKIP_WITHOUT_FIBERS() \
  if (!fiber::FibersAvailable()) GTEST_SKIP() << "this build keeps every run on the script threads"

// With the node's only script thread held, every engine's commands still run: they lock, read,
// write and release over the db while suspended on their fiber, many at once on the one I/O
// thread, each resumed by its own replies.
TEST_F(Runner, RunsSuspendOnTheirDbCallsAndGoOnWithoutAScriptThread) {
  SKIP_WITHOUT_FIBERS();
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  node_->ScriptThreads().Post([held] { held.wait(); });
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } on_exit{release};
  for (const Engine& e : Engines()) {
    SCOPED_TRACE(e.name);
    Install(e);
    constexpr int kUsers = 8;
    std::vector<std::string> ids;
    std::vector<proto::CallResp> resps(kUsers * 2);
    std::vector<rpc::Pending> waits;
    for (int u = 0; u < kUsers; ++u) {
      ids.push_back(NewID());
      SetBag(ids.back(), "gold", "0");  // the native command reads a number there
    }
    // Two calls per user: the second waits at the db for the first one's lock.
    for (int round = 0; round < 2; ++round)
      for (int u = 0; u < kUsers; ++u)
        waits.push_back(rpc::Start(*clients_[u % 2], "/call", Requ("cycle", ids[u], {{"n", 3}}),
                                   &resps[round * kUsers + u], std::optional<rpc::Duration>(20s)));
    std::vector<std::string> got;
    for (size_t i = 0; i < waits.size(); ++i) {
      ASSERT_FALSE(waits[i].Wait());
      got.push_back(Text(resps[i]));
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> want(kUsers, R"({"Resp":{"gold":3}})");
    want.insert(want.end(), kUsers, R"({"Resp":{"gold":6}})");
    EXPECT_EQ(got, want);
    EXPECT_EQ(node_->dispatch().mainInuse(), 0);
    // Sixteen runs in flight, each keeping its instance while it waits at the db, were served by
    // at most the node's bound of instances.
    if (e.type != script::ScriptType::scriptNative) {
      EXPECT_LE(node_->dispatch().FreeCount(e.type), size_t{kInstances});
    }
  }
}

// A script that computes for long shares the only I/O thread: while it runs, another
// connection's calls are answered, each in less time than one round of it takes (a round is pure
// computation, with no db call that would suspend it), long before the run itself ends. The
// rounds are timed while those calls go on, so that a loaded machine slows both alike.
TEST_F(Runner, ALongRunLeavesTheThreadToOtherConnections) {
  SKIP_WITHOUT_FIBERS();
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (const Engine& e : Engines(true)) {
    SCOPED_TRACE(e.name);
    Install(e);
    const std::string spinner = NewID(), other = NewID();
    // One round long enough that waiting for it would show.
    int64_t k = 1 << 20;
    for (;; k *= 2) {
      auto t0 = Clock::now();
      ASSERT_EQ(Call(0, "spin", spinner, {{"rounds", 1}, {"k", k}}), R"({"Resp":{"rounds":1}})");
      if (Clock::now() - t0 >= 400ms || k > (int64_t{1} << 36)) break;
    }
    constexpr int kRounds = 8;
    proto::CallResp spun;
    const auto started = Clock::now();
    rpc::Pending spinning = rpc::Start(*clients_[0], "/call", Requ("spin", spinner, {{"rounds", kRounds}, {"k", k}}),
                                       &spun, std::optional<rpc::Duration>(300s));
    std::this_thread::sleep_for(50ms);
    Clock::duration slowest{};
    for (int n = 1; n <= 5; ++n) {
      auto t0 = Clock::now();
      EXPECT_EQ(Call(1, "cycle", other, {{"n", 1}}), R"({"Resp":{"gold":)" + std::to_string(n) + "}}");
      slowest = std::max(slowest, Clock::now() - t0);
    }
    const auto answered = Clock::now();
    ASSERT_FALSE(spinning.Wait());
    const auto ended = Clock::now();
    EXPECT_EQ(Text(spun), R"({"Resp":{"rounds":)" + std::to_string(kRounds) + "}}");
    const auto round = (ended - started) / kRounds;
    EXPECT_LT(slowest, round) << "one round " << ms(round) << " ms";
    EXPECT_GT(ended - answered, round * (kRounds / 2))
        << "the calls were answered " << ms(answered - started) << " ms into a run of " << ms(ended - started) << " ms";
  }
}

// Recursion without end fails with the engine's own error on a fiber's stack, as on a script
// thread's, and the node serves the next call: Lua's frame limit, its C-call limit through pcall
// and metamethods, Starlark's stack budget, and values too deep to convert.
TEST_F(Runner, ARecursionWithoutEndFailsWithTheEnginesError) {
  SKIP_WITHOUT_FIBERS();
  struct Case {
    const char* engine;
    const char* how;
    const char* want;  // in the reply
  } cases[] = {
      {"lua", "calls", "CodePanic:"},          {"lua", "pcall", "CodePanic:"},
      {"lua", "metamethod", "CodePanic:"},
      {"lua", "value", "nests deeper than 32 levels"},
      {"starlark", "calls", "Starlark stack overflow"},
      {"starlark", "value", "value nested deeper than 32 levels"},
  };
  for (const Engine& e : Engines(true)) {
    Install(e);
    for (const Case& c : cases) {
      if (std::string(c.engine) != e.name) continue;
      SCOPED_TRACE(std::string(c.engine) + " " + c.how);
      std::string id = NewID();
      std::string got = Call(0, "deep", id, {{"how", c.how}});
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
      EXPECT_EQ(Call(1, "cycle", id, {{"n", 2}}), R"({"Resp":{"gold":2}})");
    }
    EXPECT_EQ(node_->dispatch().mainInuse(), 0);
  }
}

}  // namespace
}  // namespace quorbex::api
