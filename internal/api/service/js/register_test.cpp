// The JavaScript engine inside the api: the loader installs a bundle fetched from a real
// update-file server, "/call" runs its commands over RPC against a real db node, a bundle that
// fails to install leaves the installed one in service, and "/eval" runs JavaScript sources.
#include "internal/api/service/js/register.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/baseservice/updatefile/updatefile.h"
#include "common/codec/json.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/rpc/server.h"
#include "common/varflag/serialization.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/api/global/publickeys.h"
#include "internal/api/node.h"
#include "internal/api/service/hostbind/evallog.h"
#include "internal/api/service/builtins.h"
#include "internal/api/service/loader.h"
#include "internal/api/service/native/extensions.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/server.h"
#include "internal/db/newdb/newdb.h"
#include "tests/support/process.h"

namespace quorbex::api::js {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// The installed bundle's MD5 and the public keys of an ID by its table.
std::string InstalledMD5(api::ApiNode& node) { return node.dispatch().Current()->md5; }
std::vector<std::string> InstalledKeys(api::ApiNode& node, std::string_view id) {
  return global::PublicKeysOf(*node.dispatch().Current()->publicKeys, id);
}


std::string Binary(const std::string& name) {
  const char* dir = std::getenv("QUORBEX_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/bin/" + name;
}

// The configuration comes from "main.json" through the "json" module; "public" sees the view the
// loader made of it (its greeting becomes a key name under "view:"). A bundle's type is told by
// its first bytes: nothing comes before the first define.
const char* kBundle = R"(define("json", ["exports"], function (e) {
  e.main = function (i) { return { greeting: i.Json.greeting + "!", start: 10 }; };
});
define("public", ["exports"], function (e) {
  e.main = function (i) { return { "player:": ["gold"], "view:": [i.Json.greeting] }; };
});
define("gold", ["exports"], function (e) {
  e.read = function (i, dflt) {
    var k = i.GetResp && i.GetResp.IDKey[i.UID];
    var s = k && k.KeySub.gold;
    return s && s.SubVal.g ? Number(s.SubVal.g) : dflt;  // absent or empty: never written
  };
});
define("usr/hello", ["exports"], function (e) {
  e.main = function (i) { return { greeting: i.Json.greeting }; };
});
define("usr/add", ["exports", "gold"], function (e, gold) {
  e.main = function (i) {
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    var g = gold.read(i, i.Json.start) + i.Requ.n;
    if (g < 0) i.Throw(7, "no gold");
    i.PutSubVal(i.UID, "gold", "g", String(g));
    i.PutAndUnlock();
    return { gold: g };
  };
});
define("usr/peek", ["exports", "gold"], function (e, gold) {
  e.main = function (i) {
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    return { gold: gold.read(i, i.Json.start) };
  };
});
define("usr/putthrow", ["exports"], function (e) {
  e.main = function (i) {
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    i.PutSubVal(i.UID, "gold", "g", "1");
    i.PutAndUnlock();
    i.Throw(3, "after the put");
  };
});
define("usr/putread", ["exports"], function (e) {
  e.main = function (i) {
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    i.PutSubVal(i.UID, "gold", "g", "1");
    var r = i.PutAndUnlock();
    return { index: r.IDKey[i.UID].KeySub.gold.Index };
  };
});
define("usr/spin", ["exports", "gold"], function (e, gold) {
  e.main = function (i) {
    for (var until = Date.now() + i.Requ.ms; Date.now() < until;) {}
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    var g = gold.read(i, 0) + 1;
    i.PutSubVal(i.UID, "gold", "g", String(g));
    i.PutAndUnlock();
    return { gold: g };
  };
});
)";

// The node's bound on JavaScript instances.
constexpr int kInstances = 2;

class JsInApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(serialization::Select("cbor"));
    db_dir_ = new testsupport::TempDir;
    db_addr_ = new std::string("127.0.0.1:" + std::to_string(testsupport::FreePort()));
    std::ostringstream out;
    ASSERT_FALSE(newdb::Reshard("", *db_addr_, false, out, db_dir_->path())) << out.str();
    Process::Options po;
    po.cwd = db_dir_->path();
    db_ = new Process({Binary("db"), "-serviceAddr", *db_addr_}, po);
    ASSERT_TRUE(db_->wait_output("svr start " + *db_addr_, 20s)) << db_->output();
    db_pool_ = new rpc::IoPool(1);
    api_pool_ = new rpc::IoPool(2);
    client_pool_ = new rpc::IoPool(1);
    api_addr_ = new std::string("127.0.0.1:" + std::to_string(testsupport::FreePort()));
    node_ = new api::ApiNode();
    node_->fleet().Dial(*db_addr_, db_pool_->executors());
    ASSERT_FALSE(node_->Configure({.addr = *api_addr_,
                                      .enterPwd = "pwd",
                                      .io = api_pool_->executors(),
                                      .scriptThreads = 4,
                                      .jsInstances = kInstances}));
    service::ServeGRPC(*node_);
    node_->engines().Add(
        NewEngine({service::ScriptBuiltin(&node_->gateways()), api::native::PluginName2StructInterfaceHost()},
                  node_->dispatch()));
    updatefile::SetPrinter([](std::string_view) {});
  }
  static void TearDownTestSuite() {
    service::StopGRPC(*node_);
    // The bundle stays installed: the engine lets its interpreters go at exit, and a crash on the
    // way out fails this binary.
    if (auto n = node_->fleet().Nodes())
      for (auto& [a, c] : n->clients) c->Stop();
    client_pool_->Stop();
    api_pool_->Stop();
    db_pool_->Stop();
    updatefile::SetPrinter(nullptr);
    // The pools stay (stopped): a stopped client may still end its work there.
    delete node_;
    delete db_;
    delete db_dir_;
    delete db_addr_;
    delete api_addr_;
  }

  void SetUp() override {
    port_ = testsupport::FreePort();
    upd_.emplace(std::vector<std::string>{Binary("updatefile"), "-addr", "127.0.0.1:" + std::to_string(port_), "-dir",
                                          files_.path(), "-pwd", "pwd"});
    ASSERT_TRUE(upd_->wait_output("updatefile serving", 10s)) << upd_->output();
    service::LoaderOptions o;
    auto cli = std::make_shared<http::Client>();
    std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
    o.main = std::make_shared<updatefile::Updatefile>(base, "main", "pwd", cli);
    o.json = std::make_shared<updatefile::Updatefile>(base, "main.json", "pwd", cli);
    o.poll = 100ms;
    o.print = [this](const std::string& l) {
      std::lock_guard lk(mu_);
      printed_ += l + "\n";
    };
    o.stop = [this] {
      std::lock_guard lk(mu_);
      stops_++;
    };
    o.serve = [] {};
    loader_ = std::make_unique<service::Loader>(*node_, std::move(o));
    conn_ = rpc::ARPCDial(client_pool_->at(0).get_executor(), *api_addr_);
  }
  void TearDown() override {
    conn_->Stop();
    loader_.reset();
  }

  void Put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(testsupport::WriteFile(files_.file(".new"), content));
    ASSERT_EQ(std::rename(files_.file(".new").c_str(), files_.file(name).c_str()), 0);
  }
  std::string Printed() {
    std::lock_guard lk(mu_);
    return printed_;
  }
  bool WaitPrinted(const std::string& text, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Printed().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Installs kBundle with the greeting "hi" as an uncoordinated install would.
  void InstallGood(const std::string& md5 = "good") {
    std::string json = R"({"greeting":"hi"})";
    ASSERT_TRUE(loader_->Install(kBundle, &json, -1, md5)) << Printed();
  }

  // "/call" over RPC; the reply body as JSON text.
  std::string Call(const std::string& cmd, const codec::Map& body = {}, const std::string& uid = "player:c") {
    proto::CallRequ req;
    req.UID = uid;
    req.Cmd = cmd;
    auto b = serialization::Marshal(body);
    EXPECT_TRUE(b.ok());
    req.Body.assign(b.value());
    proto::CallResp resp;
    if (Error e = rpc::CallBlocking(conn_, "/call", req, resp, 20s)) return "rpc: " + e.text();
    return BodyText(resp);
  }
  // The answer of an asynchronous call as JSON text, once it is in.
  static std::string Answer(std::future<Error>& call, const proto::CallResp& resp) {
    if (call.wait_for(20s) != std::future_status::ready) return "no answer";
    if (Error e = call.get()) return "rpc: " + e.text();
    return BodyText(resp);
  }
  static std::string BodyText(const proto::CallResp& resp) {
    codec::Value v;
    if (Error e = serialization::Unmarshal(resp.Body, v)) return "undecodable: " + e.text();
    std::string text;
    codec::json::Encode(text, v);
    return text;
  }
  std::string Eval(const std::string& js) {
    proto::EvalRequ req;
    req.JS = js;
    proto::EvalResp resp;
    if (Error e = rpc::CallBlocking(conn_, "/eval", req, resp, 30s)) return "rpc: " + e.text();
    return resp.Log;
  }
  static std::string NewID() {
    static int n = 0;
    return "player:" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  }

  static testsupport::TempDir* db_dir_;
  static std::string *db_addr_, *api_addr_;
  static Process* db_;
  static rpc::IoPool *db_pool_, *api_pool_, *client_pool_;
  static api::ApiNode* node_;

  testsupport::TempDir files_;
  uint16_t port_ = 0;
  std::optional<Process> upd_;
  std::mutex mu_;
  std::string printed_;
  int stops_ = 0;
  std::unique_ptr<service::Loader> loader_;
  rpc::ClientPtr conn_;
};
testsupport::TempDir* JsInApi::db_dir_;
std::string* JsInApi::db_addr_;
std::string* JsInApi::api_addr_;
Process* JsInApi::db_;
rpc::IoPool* JsInApi::db_pool_;
rpc::IoPool* JsInApi::api_pool_;
rpc::IoPool* JsInApi::client_pool_;
api::ApiNode* JsInApi::node_;

TEST_F(JsInApi, TheLoaderInstallsABundleFromTheServerAndCallsRunIt) {
  Put("main.json", R"({"greeting":"hi"})");
  Put("main", kBundle);
  loader_->Start();
  ASSERT_TRUE(WaitPrinted("player:")) << Printed();
  EXPECT_EQ(node_->dispatch().mainType(), api::script::ScriptType::scriptJS);
  EXPECT_EQ(InstalledMD5(*node_), updatefile::Md5Hex(kBundle));
  EXPECT_EQ(InstalledKeys(*node_, "player:1"), std::vector<std::string>{"gold"});
  // "public" ran with the configuration view the "json" module's result became.
  EXPECT_EQ(InstalledKeys(*node_, "view:1"), std::vector<std::string>{"hi!"});

  const std::string uid = NewID();
  EXPECT_EQ(Call("hello"), R"({"Resp":{"greeting":"hi!"}})");
  EXPECT_EQ(Call("add", {{"n", 5}}, uid), R"({"Resp":{"gold":15}})");
  EXPECT_EQ(Call("add", {{"n", 2}}, uid), R"({"Resp":{"gold":17}})");
  EXPECT_EQ(Call("add", {{"n", -20}}, uid),
            R"({"Code":7,"Error":"no gold","MD5":")" + updatefile::Md5Hex(kBundle) + R"("})");
  // The raise released the lock: the next call reads at once.
  EXPECT_EQ(Call("add", {{"n", 1}}, uid), R"({"Resp":{"gold":18}})");
  EXPECT_EQ(Call("nosuch"), R"({"Error":"CodeNoFoundModuleusr/nosuch","GitVer":"v0.3.6"})");
  EXPECT_EQ(stops_, 0);
}

TEST_F(JsInApi, ACallAndItsDbCallsRunWholeOnTheInstanceThread) {
  InstallGood();
  const std::string uid = NewID();
  EXPECT_EQ(Call("add", {{"n", 1}}, uid), R"({"Resp":{"gold":11}})");  // the lookup is made
  const uint64_t jobs = node_->ScriptThreads().jobs();
  for (int n = 2; n <= 11; ++n)
    ASSERT_EQ(Call("add", {{"n", 1}}, uid), R"({"Resp":{"gold":)" + std::to_string(10 + n) + "}}");
  // Each call was posted from its I/O thread to the instance's thread and back; its get and put
  // waited there. A script thread in between would have run a job.
  EXPECT_EQ(node_->ScriptThreads().jobs(), jobs);
}

// A command that locks and returns without writing leaves its locks to the handler's clean-up,
// which releases them after the reply over the connections the run locked on: the next commands on
// that ID, on either instance, lock at once (a lock left behind would hold them for the db node's
// lock time-out, minutes).
TEST_F(JsInApi, LocksARunKeptAreReleasedAfterItsReply) {
  InstallGood();
  const std::string uid = NewID();
  for (int n = 0; n < 4; ++n) {
    ASSERT_EQ(Call("peek", {}, uid), R"({"Resp":{"gold":)" + std::to_string(10 + n) + "}}");
    ASSERT_EQ(Call("add", {{"n", 1}}, uid), R"({"Resp":{"gold":)" + std::to_string(11 + n) + "}}");
  }
}

TEST_F(JsInApi, CallsBeyondTheInstanceBoundWaitWithoutHoldingTheIOThreads) {
  InstallGood();
  Call("hello");
  // Three times as many calls as instances, each busy for a while; then an evaluation.
  constexpr int kCalls = 3 * kInstances;
  std::vector<proto::CallResp> resps(kCalls);
  std::vector<std::future<Error>> calls;
  for (int n = 0; n < kCalls; ++n) {
    proto::CallRequ req;
    req.UID = NewID();
    req.Cmd = "spin";
    req.Body.assign(serialization::Marshal(codec::Map{{"ms", 150}}).value());
    calls.push_back(rpc::CallAsync(conn_, "/call", req, &resps[n], 20s));
  }
  proto::EvalRequ ereq;
  ereq.JS = "function main(i) { return 1; }";
  proto::EvalResp eresp;
  std::future<Error> eval = rpc::CallAsync(conn_, "/eval", ereq, &eresp, 20s);
  ASSERT_EQ(eval.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(eval.get());
  int done = 0;
  for (auto& c : calls) done += c.wait_for(0s) == std::future_status::ready;
  EXPECT_LT(done, kCalls) << "the evaluation was answered only after every waiting call";
  for (int n = 0; n < kCalls; ++n) EXPECT_EQ(Answer(calls[n], resps[n]), R"({"Resp":{"gold":1}})");
  EXPECT_LE(node_->dispatch().FreeCount(api::script::ScriptType::scriptJS), size_t{kInstances});
}

// Calls that find every instance taken wait in line, and the instance's thread that ends a run
// starts the next one itself on the same instance: a module that instance never looked up, a
// module the bundle lacks, a run that keeps its locks for the clean-up, and plain writes, all in
// one line. Each gets its own answer, and the locks and instances all come back.
TEST_F(JsInApi, WaitingCallsOfEveryKindStartWhereTheRunBeforeEnded) {
  InstallGood();
  Call("hello");
  struct Case {
    std::string cmd;
    codec::Map body;
    std::string want;  // how the answer begins
  };
  const std::vector<Case> kinds = {
      {"spin", {{"ms", 20}}, R"({"Resp":{"gold":1}})"},
      {"add", {{"n", 3}}, R"({"Resp":{"gold":13}})"},
      {"peek", {}, R"({"Resp":{"gold":10}})"},
      {"nosuch", {}, R"({"Error":"CodeNoFoundModuleusr/nosuch",)"},
      {"hello", {}, R"({"Resp":{"greeting":"hi!"}})"},
  };
  constexpr int kRounds = 4;
  std::vector<std::string> ids;
  std::vector<const Case*> cases;
  std::vector<proto::CallResp> resps(kinds.size() * kRounds);
  std::vector<std::future<Error>> calls;
  for (int round = 0; round < kRounds; ++round) {
    for (const Case& c : kinds) {
      proto::CallRequ req;
      req.UID = NewID();
      req.Cmd = c.cmd;
      req.Body.assign(serialization::Marshal(c.body).value());
      ids.push_back(req.UID);
      cases.push_back(&c);
      calls.push_back(rpc::CallAsync(conn_, "/call", req, &resps[calls.size()], 20s));
    }
  }
  for (size_t n = 0; n < calls.size(); ++n)
    EXPECT_EQ(Answer(calls[n], resps[n]).substr(0, cases[n]->want.size()), cases[n]->want) << cases[n]->cmd;
  // The peeks' locks went: the same IDs lock again at once.
  for (size_t n = 0; n < ids.size(); ++n) {
    if (cases[n]->cmd == "peek") {
      EXPECT_EQ(Call("add", {{"n", 1}}, ids[n]), R"({"Resp":{"gold":11}})");
    }
  }
  // A run's clean-up may still go on just after its reply.
  for (int i = 0; i < 200 && node_->JsSlots().held() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(node_->JsSlots().held(), size_t{0});
  EXPECT_LE(node_->dispatch().FreeCount(api::script::ScriptType::scriptJS), size_t{kInstances});
}

// A stand-in db node that answers every get with empty values and holds every put's reply until
// Open; a put naming an ID of `failing` then fails. Each put it answers reports index 42.
class HeldPuts {
 public:
  HeldPuts(rpc::Executor ex, std::set<std::string> failing) : failing_(std::move(failing)) {
    server_ = rpc::Server::Create(ex);
    auto acc = rpc::Server::Listen(ex, "127.0.0.1:0");
    addr_ = "127.0.0.1:" + std::to_string(acc.value().local_endpoint().port());
    server_->Handle("/GetAndLock", [](rpc::Context& c) -> rpc::Task<void> {
      modbridge::GetAndLockRequ r;
      (void)c.Bind(r);
      modbridge::GetAndLockResp resp;
      for (auto& [id, k] : r.IDKey) resp.IDKey[id] = std::make_shared<modbridge::GetRespKey>();
      co_await c.Reply(resp);
    });
    server_->Handle("/PutAndUnlock", [this](rpc::Context& c) -> rpc::Task<void> {
      modbridge::PutAndUnlockRequ r;
      (void)c.Bind(r);
      {
        std::lock_guard lk(mu_);
        ++arrived_;
      }
      cv_.notify_all();
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      while (!open_.load()) {
        t.expires_after(2ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      modbridge::PutAndUnlockResp resp;
      for (auto& [id, k] : r.IDKey) {
        if (failing_.count(id)) {
          co_await c.Reply(Error("store broken"));
          co_return;
        }
        auto& rk = resp.IDKey[id] = std::make_shared<modbridge::PutRespKey>();
        for (auto& [key, sub] : k->KeySub) rk->KeySub[key] = std::make_shared<modbridge::PutRespSub>();
        for (auto& [key, sub] : rk->KeySub) sub->Index = 42;
      }
      co_await c.Reply(resp);
    });
    boost::asio::co_spawn(ex, server_->Serve(std::move(acc.value())), boost::asio::detached);
  }
  ~HeldPuts() {
    Open();
    server_->Stop();
    for (int i = 0; i < 1000 && server_->connection_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  }
  const std::string& addr() const { return addr_; }
  void Open() { open_.store(true); }
  bool WaitArrived(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return arrived_ >= n; });
  }

 private:
  std::shared_ptr<rpc::Server> server_;
  std::string addr_;
  std::set<std::string> failing_;
  std::atomic<bool> open_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;
};

// A run's put may still be on its way when its script returns: its instance goes on to the next
// run meanwhile, and the run's reply waits for the put. Everything the script does after the put
// (a Throw here) and a read of what the put returned wait for it too, and a failed put is what the
// run raised, as if the script had stopped at its PutAndUnlock.
TEST_F(JsInApi, AnInstanceGoesOnWhileARunsPutIsOnItsWayAndTheReplyWaitsForIt) {
  InstallGood();
  Call("hello");
  struct Case {
    std::string cmd;
    bool fail;         // the put fails
    std::string want;  // how the answer begins
  };
  // Two of them keep their instance until the put's reply is in: the Throw and the read.
  const std::vector<Case> cases = {
      {"add", false, R"({"Resp":{"gold":11}})"},
      {"add", true, R"({"Error":"PutAndUnlock err:store broken)"},
      {"putthrow", true, R"({"Error":"PutAndUnlock err:store broken)"},
      {"putread", false, R"({"Resp":{"index":42}})"},
  };
  static_assert(kInstances == 2);
  std::vector<std::string> ids;
  std::set<std::string> failing;
  for (const Case& c : cases) {
    ids.push_back(NewID());
    if (c.fail) failing.insert(ids.back());
  }
  rpc::IoPool pool(1);
  HeldPuts db(pool.at(0).get_executor(), failing);
  auto real = node_->fleet().Nodes();
  node_->fleet().Dial(db.addr(), db_pool_->executors());
  std::vector<proto::CallResp> resps(cases.size());
  std::vector<std::future<Error>> calls;
  for (size_t n = 0; n < cases.size(); ++n) {
    proto::CallRequ req;
    req.UID = ids[n];
    req.Cmd = cases[n].cmd;
    req.Body.assign(serialization::Marshal(codec::Map{{"n", 1}}).value());
    calls.push_back(rpc::CallAsync(conn_, "/call", req, &resps[n], 20s));
  }
  // Every put reached the node with none answered: the two runs that wait for theirs kept both
  // instances, so the other two ran on them only because those gave their instance up first.
  ASSERT_TRUE(db.WaitArrived(cases.size()));
  std::this_thread::sleep_for(100ms);
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout) << "answered before its put";
  db.Open();
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].cmd + (cases[n].fail ? ", failing" : ""));
    EXPECT_EQ(Answer(calls[n], resps[n]).substr(0, cases[n].want.size()), cases[n].want);
  }
  const std::string thrown = R"({"Code":3,"Error":"after the put")";
  EXPECT_EQ(Call("putthrow", {}, NewID()).substr(0, thrown.size()), thrown);
  // Back to the real node; the tables dialled before have no user left.
  auto held = node_->fleet().Nodes();
  node_->fleet().Dial(*db_addr_, db_pool_->executors());
  for (const auto& t : {held, real})
    for (auto& [a, c] : t->clients) c->Stop();
}

TEST_F(JsInApi, ABundleThatFailsToInstallLeavesTheInstalledOneServing) {
  InstallGood();
  auto withJson = [](const std::string& json) {
    return R"(define("json", ["exports"], function (e) { e.main = function (i) { )" + json +
           R"( }; }); define("public", ["exports"], function (e) { e.main = function (i) { return {}; }; });)";
  };
  auto withPublic = [](const std::string& pub) {
    return R"(define("json", ["exports"], function (e) { e.main = function (i) { return {}; }; });)"
           R"(define("public", ["exports"], function (e) { e.main = function (i) { )" +
           pub + R"( }; });)";
  };
  struct Case {
    std::string bytes, printed;
  } cases[] = {
      {"define('a', [], function () {", "compileJS err:SyntaxError"},
      {"define('a', [], function () {}); throw new Error('top');", "newJS err:Error: top"},
      {"define('a', ['b'], function () {});", "newJS err:can't require:b"},
      {"define('public', ['exports'], function (e) { e.main = function () { return {}; }; });",
       "js.GetMain json errCodeNoFoundModulejson"},
      {withJson("throw new Error('cfg');"), "protectJsFunc json errError: cfg"},
      {withJson("i.Sleep(1, '', 'wake', {});"), "protectJsFunc json errpanic: SLEEPPARAMERR"},
      {withJson("return undefined;"), "js json.main() not ret value"},
      {withJson("return {f: i};"), "Marshal json err"},
      {"define('json', ['exports'], function (e) { e.main = function () { return {}; }; });",
       "js.GetMain public errCodeNoFoundModulepublic"},
      {withPublic("throw new Error('pub');"), "protectJsFunc public errError: pub"},
      {withPublic("return null;"), "js public.main() not ret value"},
      {withPublic("return [1];"), "public.main() Unmarshal err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    // A node other than the first: a failed build neither stops it nor changes what it serves.
    EXPECT_FALSE(loader_->Install(c.bytes, nullptr, 2, "bad"));
    EXPECT_NE(Printed().find(c.printed), std::string::npos) << Printed();
    EXPECT_EQ(InstalledMD5(*node_), "good");
    EXPECT_EQ(Call("hello"), R"({"Resp":{"greeting":"hi!"}})");
  }
  EXPECT_EQ(stops_, 0);
}

TEST_F(JsInApi, EvalRunsJavaScriptWithTheInstalledConfiguration) {
  InstallGood();
  const std::string uid = NewID();
  EXPECT_EQ(Call("add", {{"n", 2}}, uid), R"({"Resp":{"gold":12}})");
  node_->SetEvalTimeout(2s);
  const std::string run(hostbind::kRunLine), ret(hostbind::kReturnLine);
  const std::string cost = "↑↑↑↑↑↑↑↑↑↑ script main cost: ";
  struct Case {
    std::string src;
    std::vector<std::string> want;  // in this order
  } cases[] = {
      {"function main(i) { i.Log('hi'); return {a: 1}; }", {run + "hi\n" + ret + "{\n  \"a\": 1\n}\n" + cost}},
      // The command's cookie is read for the uid; Json is the installed bundle's view.
      {"CmdUidKsuidInfoWatchuidRequ('buy-gold_g', '" + uid + "', '', '', '', {});"
       "function main(i) { return {c: i.Requ.Cookie_gold_g, g: i.Json.greeting, u: i.UID}; }",
       {ret + "{\n  \"c\": \"12\",\n  \"g\": \"hi!\",\n  \"u\": \"" + uid + "\"\n}\n" + cost}},
      {"function main(i) { i.Throw(7, 'no gold'); }", {run, cost, "UserError:7\n"}},
      {"function main(i) { try { for (;;) {} } catch (e) {} return 1; }", {run, "script timeout", cost}},
      {"function main(", {"SyntaxError"}},
      {"var x = 1;", {"not found main\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    std::string log = Eval(c.src);
    size_t at = 0;
    for (const auto& w : c.want) {
      size_t p = log.find(w, at);
      ASSERT_NE(p, std::string::npos) << "no " << w << " in " << log;
      at = p + w.size();
    }
  }
  node_->SetEvalTimeout(60s);
}

}  // namespace
}  // namespace quorbex::api::js
