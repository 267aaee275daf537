// The api's RPC server over real RPC: a real db node, the native test bundle installed in the
// api's dispatch, and stand-in gateways that record the broadcasts they get.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "common/base/records.h"
#include "common/baseservice/trigger/trigger.h"
#include "common/codec/json.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/varflag/serialization.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/api/push/push.h"
#include "internal/api/global/publickeys.h"
#include "internal/api/service/builtins.h"
#include "internal/api/service/fiber/iofiber.h"
#include "internal/api/service/handlers.h"
#include "internal/api/service/native/bridge.h"
#include "internal/api/service/native/builtin.h"
#include "internal/api/service/native/bundle.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/server.h"
#include "internal/db/newdb/newdb.h"
#include "tests/support/process.h"

namespace quorbex::api::service {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

std::string DbBinary() {
  const char* dir = std::getenv("QUORBEX_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/bin/db";
}

// One db node on a free loopback port, its store made by the resharding mode.
class DbNode {
 public:
  DbNode() {
    addr_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    std::ostringstream out;
    if (newdb::Reshard("", addr_, false, out, dir_.path())) throw std::runtime_error(out.str());
    Process::Options po;
    po.cwd = dir_.path();
    proc_ = std::make_unique<Process>(std::vector<std::string>{DbBinary(), "-serviceAddr", addr_}, po);
    if (!proc_->wait_output("svr start " + addr_, 20s)) throw std::runtime_error(proc_->output());
  }
  const std::string& addr() const { return addr_; }

 private:
  testsupport::TempDir dir_;
  std::string addr_;
  std::unique_ptr<Process> proc_;
};

// A gateway connection that records the login and unwatch broadcasts.
struct Gateway {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::LoginMsg> logins;
  std::vector<base::UnWatch> unwatches;
  rpc::ClientPtr c;

  Gateway(rpc::Executor ex, const std::string& addr) {
    c = rpc::ARPCDial(ex, addr);
    c->handlers().Handle("/login", [this](rpc::Context& ctx) -> rpc::Task<void> {
      base::LoginMsg m;
      if (!ctx.Bind(m)) {
        std::lock_guard lk(mu);
        logins.push_back(std::move(m));
      }
      cv.notify_all();
      co_return;
    });
    c->handlers().Handle("/unwatch", [this](rpc::Context& ctx) -> rpc::Task<void> {
      base::UnWatch m;
      if (!ctx.Bind(m)) {
        std::lock_guard lk(mu);
        unwatches.push_back(std::move(m));
      }
      cv.notify_all();
      co_return;
    });
  }
  ~Gateway() { c->Stop(); }
  Error EnterWith(const std::string& pwd) {
    rpc::Ignore ignore;
    return rpc::CallBlocking(c, "/enter", pwd, ignore, 5s);
  }
  bool WaitLogins(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return logins.size() >= n; });
  }
  size_t LoginCount() {
    std::lock_guard lk(mu);
    return logins.size();
  }
  bool WaitUnwatches(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return unwatches.size() >= n; });
  }
  size_t UnwatchCount() {
    std::lock_guard lk(mu);
    return unwatches.size();
  }
};

std::string Json(const codec::Map& m) {
  auto b = serialization::Marshal(m);
  return b.ok() ? b.value() : "";
}

class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Integers in call bodies stay integers under CBOR (JSON makes every number a double).
    ASSERT_FALSE(serialization::Select("cbor"));
    if (!db_pool_) {
      db_pool_ = new rpc::IoPool(2);
      api_pool_ = new rpc::IoPool(2);
      client_pool_ = new rpc::IoPool(1);
      plugin_dir_ = new testsupport::TempDir();
      addr_ = new std::string("127.0.0.1:" + std::to_string(testsupport::FreePort()));
    }
    node_ = new DbNode();
    api_ = new ApiNode();
    // As in the api program: the server's I/O threads have db connections of their own, so the
    // native test bundle's entries run on fibers there.
    api_->fleet().Dial(node_->addr(), db_pool_->executors(), api_pool_->executors());
    InstallBundle();
    ASSERT_FALSE(api_->Configure({*addr_, "pwd", api_pool_->executors(), nullptr, 8}));
    ServeGRPC(*api_);
  }
  static void TearDownTestSuite() {
    StopGRPC(*api_);
    if (auto n = api_->fleet().Nodes())
      for (auto& c : n->AllClients()) c->Stop();
    api_->gateways().SetServer(nullptr);
    delete api_;
    api_ = nullptr;
    delete node_;
    node_ = nullptr;
  }
  // The I/O pools live as long as the test binary (the db node table keeps clients on them); the
  // environment below stops them after the last suite.
  static void StopPools() {
    if (!db_pool_) return;
    client_pool_->Stop();
    api_pool_->Stop();
    db_pool_->Stop();
  }

  // The loader's steps for the native test bundle: compile, imports, "json", install.
  static void InstallBundle() {
    std::string bytes = testsupport::ReadFile(TESTPLUGIN_bundle);
    auto b = native::compileNative(&bytes, plugin_dir_->path());
    ASSERT_TRUE(b.ok()) << b.error().text();
    auto bundle = b.value();
    struct {
      std::function<std::string()> MakeKSUID = [] { return std::string("k"); };
      std::function<void(const codec::Value&, const std::function<void(const codec::Value&)>&)> MapKeys =
          [](const codec::Value&, const std::function<void(const codec::Value&)>&) {};
      std::function<void(const std::string&, const std::string&)> WatchKick;
      std::function<void(const std::string&)> WatchClear;
    } host;
    bundle->SetImports(native::PluginBuiltin(host), plugin::Map{});
    auto json = native::protectNativeFunc(bundle->Entry("json"), db::DBOperate::DBOperateForInit(api_->links()));
    ASSERT_TRUE(json.ok());
    bundle->SetConfig(json.value());
    script::Installed next;
    next.type = script::ScriptType::scriptNative;
    next.native = bundle;
    next.config = bundle->HostConfig();
    next.publicKeys = {{"player:", {"bag"}}};
    next.md5 = "md5-first";
    api_->dispatch().Install(std::move(next));
  }

  // Locks, writes and releases the caller's gold.
  static void Write(const std::string& id, const std::string& gold) {
    auto s = db::DBOperate::DBOperateForInflux(api_->links());
    s->GetSubValAll(id, "bag");
    s->GetAndLock();
    s->PutSubVal(id, "bag", {"gold", gold});
    ASSERT_NE(s->PutAndUnlock(), nullptr);
  }
  // Whether a new session locks the ID's bag within the limit (far below the node's lock time-out).
  static bool LocksAtOnce(const std::string& id) {
    auto f = std::async(std::launch::async, [id] {
      auto s = db::DBOperate::DBOperateForInflux(api_->links());
      s->GetSubValAll(id, "bag");
      s->GetAndLock();
      s->DiscardAndUnlock();
    });
    return f.wait_for(5s) == std::future_status::ready;
  }
  static std::string NewID() {
    static std::atomic<int> n{0};
    return "player:" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  }

  // "/call" with a body in the body codec; the reply's Body.
  std::string CallWith(const std::string& cmd, const std::string& body, const std::string& uid = "u1",
                       const std::string& ksuid = "") {
    proto::CallRequ req;
    req.UID = uid;
    req.Cmd = cmd;
    req.Body.assign(body);
    req.KSUID = ksuid;
    proto::CallResp resp;
    Error e = rpc::CallBlocking(gw_.c, "/call", req, resp, 20s);
    EXPECT_FALSE(e) << e.text();
    return resp.Body;
  }
  // A reply body as JSON text (map keys in order), for comparing.
  static std::string BodyText(std::string_view body) {
    codec::Value v;
    if (Error e = serialization::Unmarshal(body, v)) return "undecodable: " + e.text();
    std::string out;
    codec::json::Encode(out, v);
    return out;
  }
  // The reply body of a call as JSON text.
  std::string CallText(const std::string& cmd, const codec::Map& body = {}, const std::string& uid = "u1",
                       const std::string& ksuid = "") {
    return BodyText(Call(cmd, body, uid, ksuid));
  }
  // resps.size() calls of `cmd` for `uid`, all in flight at once; each reply lands in its resps entry.
  std::vector<rpc::Pending> StartCalls(const std::string& uid, const std::string& cmd, const codec::Map& body,
                                       std::vector<proto::CallResp>& resps) {
    std::vector<rpc::Pending> waits;
    for (auto& resp : resps) {
      proto::CallRequ req;
      req.UID = uid;
      req.Cmd = cmd;
      req.Body.assign(Json(body));
      waits.push_back(rpc::Start(gw_.c, "/call", req, &resp, std::optional<rpc::Duration>(20s)));
    }
    return waits;
  }
  std::string Call(const std::string& cmd, const codec::Map& body = {}, const std::string& uid = "u1",
                   const std::string& ksuid = "") {
    return CallWith(cmd, Json(body), uid, ksuid);
  }
  static std::string Err(const std::string& m) { return R"({"Error":")" + m + R"(","GitVer":"v0.3.6"})"; }

  static rpc::IoPool* db_pool_;
  static rpc::IoPool* api_pool_;
  static rpc::IoPool* client_pool_;
  static DbNode* node_;
  static ApiNode* api_;
  static testsupport::TempDir* plugin_dir_;
  static std::string* addr_;
  Gateway gw_{client_pool_->at(0).get_executor(), *addr_};
};
rpc::IoPool* Api::db_pool_;
rpc::IoPool* Api::api_pool_;
rpc::IoPool* Api::client_pool_;
DbNode* Api::node_;
ApiNode* Api::api_;
testsupport::TempDir* Api::plugin_dir_;
std::string* Api::addr_;

struct StopPoolsAtEnd : ::testing::Environment {
  void TearDown() override;
};

TEST_F(Api, CallRepliesWithTheResultOrTheFailure) {
  struct Case {
    const char* name;
    std::string cmd, ksuid;
    codec::Map body;
    std::string want;
  } cases[] = {
      {"client call runs usr/ + Cmd", "add", "", {{"a", 1}, {"b", 2}}, R"({"Resp":{"sum":103}})"},
      {"trigger call runs Cmd itself", "add", "2KSUID", {}, Err("not found module")},
      {"trigger call of a full name", "usr/add", "2KSUID", {{"a", 1}}, R"({"Resp":{"sum":101}})"},
      {"empty map", "empty", "", {}, R"({"Resp":{}})"},
      {"no command", "", "", {}, Err("empty Cmd")},
      {"leading dash", "-add", "", {}, Err("Cmd can't start with '-'")},
      {"empty cookie part", "add-", "", {}, Err("not found Cookie_ param in Cmd:")},
      {"empty cookie part found", "add-", "", {{"Cookie_", "1"}}, Err("bad Cmd cookie param:")},
      {"cookie not text", "add-bag_gold", "", {{"Cookie_bag_gold", 5}}, Err("param in Cmd isn't string:bag_gold")},
      {"four pieces", "add-a_b_c_d", "", {{"Cookie_a_b_c_d", "1"}}, Err("bad Cmd cookie param:a_b_c_d")},
      {"four pieces, no cookie", "add-a_b_c_d", "", {}, Err("not found Cookie_ param in Cmd:a_b_c_d")},
      {"named sub-key missing", "add-bag_item_x", "", {{"Cookie_bag_item_x", "1"}}, Err("cookie not found param:item")},
      {"named sub-key not text", "add-bag_item_x", "", {{"Cookie_bag_item_x", "1"}, {"item", 3}},
       Err("cookie param isn't string:item")},
      {"unknown module", "nosuch", "", {}, Err("not found module")},
      {"Throw", "throw", "", {}, R"({"Code":7,"Error":"no gold","MD5":"md5-first"})"},
      {"misuse", "grpc", "", {}, Err("bad request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallText(c.cmd, c.body, "u1", c.ksuid), c.want);
  }
  EXPECT_EQ(api_->dispatch().mainInuse(), 0);
}

TEST_F(Api, UndecodableBodiesAndUnexpectedFailures) {
  for (const char* bad : {"[1,2]", "{", "7"}) {
    base::GRPCERRMSG rec;
    ASSERT_FALSE(serialization::Unmarshal(CallWith("add", bad), rec)) << bad;
    EXPECT_FALSE(rec.Error.empty()) << bad;
    EXPECT_EQ(rec.GitVer, "v0.3.6");
  }
  for (const char* cmd : {"plain", "int", "misuse"}) {
    base::GRPCERRMSG rec;
    ASSERT_FALSE(serialization::Unmarshal(Call(cmd), rec)) << cmd;
    ASSERT_EQ(rec.Error.rfind("CodePanic:", 0), 0u) << rec.Error;
    EXPECT_EQ(rec.Error.size(), std::string("CodePanic:").size() + 27) << rec.Error;  // a KSUID
  }
}

TEST_F(Api, CallsReadAndWriteTheDb) {
  std::string id = NewID();
  Write(id, "3");
  // Reads 3 from the node, adds 4, and the put answers for the one ID.
  EXPECT_EQ(CallText("data", {{"n", 4}}, id), R"({"Resp":{"gold":7,"index":1}})");
  EXPECT_TRUE(LocksAtOnce(id));
}

// Calls on one connection run on one I/O thread: many of them on the same ID at once must wait for
// one another's locks at the db without holding up that thread, and every write counts.
TEST_F(Api, ConcurrentCallsOnOneIDAreSerialisedWithoutStallingTheirThread) {
  std::string id = NewID();
  Write(id, "0");
  constexpr int kCalls = 40;
  std::vector<proto::CallResp> resps(kCalls);
  std::vector<rpc::Pending> waits = StartCalls(id, "cycle", {{"n", 1}}, resps);
  std::set<int64_t> golds;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(waits[i].Wait());
    codec::Value v;
    ASSERT_FALSE(serialization::Unmarshal(resps[i].Body, v));
    const codec::Value* gold = v.is_map() ? v.find("Resp") : nullptr;
    gold = gold ? gold->find("gold") : nullptr;
    ASSERT_TRUE(gold && gold->is_int()) << std::string(resps[i].Body);
    golds.insert(gold->as_int());
  }
  EXPECT_EQ(golds.size(), size_t{kCalls});  // each call saw the one before it
  EXPECT_EQ(*golds.rbegin(), kCalls);
  EXPECT_TRUE(LocksAtOnce(id));
}

// Entries written here, for what the test bundle has no entry for: commands with cookie parts,
// results that are not maps, scripts that keep their locks.
class FakeProgram : public script::NativeProgram {
 public:
  using Fn = std::function<codec::Value(modbridge::Input&)>;
  struct Entry : script::NativeEntry {
    Fn fn;
    script::MainResult Call(const std::shared_ptr<modbridge::Input>& in, bool) const override {
      return {fn(*in), {}};
    }
  };
  void Add(const std::string& name, Fn fn) { entries_[name].fn = std::move(fn); }
  const script::NativeEntry* Find(std::string_view name) const override {
    auto it = entries_.find(std::string(name));
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Entry> entries_;
};

// The threads that entries of one test ran on, and how many of them have started.
struct EntryThreads {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> started{0};
  void Clear() {
    std::lock_guard lk(mu);
    seen.clear();
    started = 0;
  }
  void Note() {
    {
      std::lock_guard lk(mu);
      seen.insert(std::this_thread::get_id());
    }
    started++;
  }
};
EntryThreads& Threads() {
  static auto* t = new EntryThreads;
  return *t;
}

class ApiFake : public Api {
 protected:
  void SetUp() override {
    auto p = std::make_shared<FakeProgram>();
    // Reads the caller's gold (the cookie is checked against it) and returns it.
    auto gold = [](modbridge::Input& in) -> codec::Value {
      in.GetSubVal(in.UID, "bag", {"gold"});
      in.GetAndLock();
      in.DiscardAndUnlock();
      return codec::Map{{"gold", in.GetResp->IDKey.at(in.UID)->KeySub.at("bag")->SubVal.at("gold")}};
    };
    p->Add("usr/gold-bag_gold", gold);
    p->Add("usr/gold-bag_item_x", gold);
    p->Add("usr/list", [](modbridge::Input&) -> codec::Value { return codec::List{codec::Value(1)}; });
    p->Add("usr/number", [](modbridge::Input&) -> codec::Value { return 5; });
    // Locks the caller's bag and throws or returns without releasing it.
    p->Add("usr/lockthrow", [](modbridge::Input& in) -> codec::Value {
      in.GetSubValAll(in.UID, "bag");
      in.GetAndLock();
      in.Throw(3, "after lock");
      return {};
    });
    // Notes its thread, then locks the caller's bag (waiting for it at the db) and keeps the lock
    // to its clean-up, raising when the body says so.
    p->Add("usr/lockwait", [](modbridge::Input& in) -> codec::Value {
      Threads().Note();
      in.GetSubValAll(in.UID, "bag");
      in.GetAndLock();
      if (in.Requ.count("raise")) in.Throw(4, "kept lock");
      return codec::Map{{"gold", in.GetResp->IDKey.at(in.UID)->KeySub.at("bag")->SubVal.at("gold")}};
    });
    p->Add("usr/lockreturn", [](modbridge::Input& in) -> codec::Value {
      in.GetSubValAll(in.UID, "bag");
      in.GetAndLock();
      return codec::Map{};
    });
    // A login script that keeps the lock on the user's own public key.
    p->Add("login", [](modbridge::Input& in) -> codec::Value {
      Threads().Note();
      in.GetSubValAll(in.UID, "bag");
      in.GetAndLock();
      return codec::Map{};
    });
    // A trigger call later: the delay, the command and the body come from the request.
    p->Add("usr/nap", [](modbridge::Input& in) -> codec::Value {
      in.Sleep(in.Requ.at("ms").as_int(), in.Requ.at("ksuid").as_text(), "wake", codec::Map{{"x", 1}});
      return codec::Map{};
    });
    p->Add("usr/kick", [](modbridge::Input& in) -> codec::Value {
      service::WatchKick(api_->gateways(), in.Requ.at("w").as_text(), in.UID);
      return codec::Map{};
    });
    p->Add("usr/clear", [](modbridge::Input& in) -> codec::Value {
      service::WatchClear(api_->gateways(), in.Requ.at("w").as_text());
      return codec::Map{};
    });
    p->Add("watch", [](modbridge::Input& in) -> codec::Value {
      Threads().Note();
      if (in.WATCHUID.rfind("player:no", 0) == 0) return false;
      if (in.WATCHUID.rfind("player:num", 0) == 0) return 7;
      return true;
    });
    script::Installed next;
    next.type = script::ScriptType::scriptNative;
    next.native = p;
    // The same keys and MD5 as the suite's bundle.
    next.publicKeys = {{"player:", {"bag"}}};
    next.md5 = "md5-first";
    api_->dispatch().Install(std::move(next));
  }
  void TearDown() override { InstallBundle(); }

  // The api server's I/O threads.
  static std::set<std::thread::id> IoThreads() {
    std::set<std::thread::id> io;
    for (size_t i = 0; i < api_pool_->size(); ++i) {
      std::promise<std::thread::id> p;
      boost::asio::post(api_pool_->at(i), [&p] { p.set_value(std::this_thread::get_id()); });
      io.insert(p.get_future().get());
    }
    return io;
  }
};

TEST_F(ApiFake, CookiesAreCheckedAgainstTheStoredValues) {
  std::string id = NewID();
  Write(id, "8");
  struct Case {
    std::string cmd;
    codec::Map body;
    std::string want;
  } cases[] = {
      {"gold-bag_gold", {{"Cookie_bag_gold", "8"}}, R"({"Resp":{"gold":"8"}})"},
      {"gold-bag_gold", {{"Cookie_bag_gold", "3"}}, R"({"Code":-1,"Error":"Cookie_Data_Not_Sync","MD5":"md5-first"})"},
      {"gold-bag_item_x", {{"item", "gold"}, {"Cookie_bag_item_x", "8"}}, R"({"Resp":{"gold":"8"}})"},
      {"gold-bag_item_x", {{"item", "gold"}, {"Cookie_bag_item_x", "9"}},
       R"({"Code":-1,"Error":"Cookie_Data_Not_Sync","MD5":"md5-first"})"},
      {"list", {}, Err("CodeRespIsntMap")},
      {"number", {}, Err("CodeRespIsntMap")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + Json(c.body));
    EXPECT_EQ(CallText(c.cmd, c.body, id), c.want);
  }
}

TEST_F(ApiFake, LocksAreReleasedOnEveryWayOut) {
  std::string id = NewID();
  EXPECT_EQ(CallText("lockthrow", {}, id), R"({"Code":3,"Error":"after lock","MD5":"md5-first"})");
  EXPECT_TRUE(LocksAtOnce(id));
  EXPECT_EQ(CallText("lockreturn", {}, id), R"({"Resp":{}})");
  EXPECT_TRUE(LocksAtOnce(id));
}

// A busy connection's native commands are spread over the server's I/O threads, each entry on a fiber
// with that thread's db connections; the clean-up, done back on the connection's thread, still
// releases the lock over the connection that took it (the db refuses a release from another one
// while the grant is held, and the next command would then wait for the lock time-out).
TEST_F(ApiFake, OneConnectionsCommandsSpreadOverTheIOThreadsAndReleaseTheirLocks) {
  std::set<std::thread::id> io = IoThreads();
  struct Case {
    const char* name;
    codec::Map body;
    std::string want;
  } cases[] = {
      {"return: reply, then release", {}, R"({"Resp":{"gold":"1"}})"},
      {"raise: release, then reply", {{"raise", 1}}, R"({"Code":4,"Error":"kept lock","MD5":"md5-first"})"},
  };
  // Spread whatever the threads' load: here they are idle, and would keep their own runs.
  struct Limit {
    int was = api_->fleet().SpreadAbove();
    Limit() { api_->fleet().SetSpreadAbove(0); }
    ~Limit() { api_->fleet().SetSpreadAbove(was); }
  } limit;
  constexpr int kCalls = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewID();
    Write(id, "1");
    Threads().Clear();
    // Every command waits at the db for this lock, so all of them are placed before any ends.
    auto holder = db::DBOperate::DBOperateForInflux(api_->links());
    holder->GetSubValAll(id, "bag");
    holder->GetAndLock();
    std::vector<proto::CallResp> resps(kCalls);
    std::vector<rpc::Pending> waits = StartCalls(id, "lockwait", c.body, resps);
    for (int spins = 0; Threads().started < kCalls && spins < 1000; ++spins) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Threads().started, kCalls);
    holder->DiscardAndUnlock();
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_FALSE(waits[i].Wait());
      EXPECT_EQ(BodyText(resps[i].Body), c.want);
    }
    EXPECT_TRUE(LocksAtOnce(id));
    std::lock_guard lk(Threads().mu);
    if (fiber::FibersAvailable()) {
      EXPECT_EQ(Threads().seen, io);
    }
  }
  EXPECT_EQ(api_->dispatch().mainInuse(), 0);
}

TEST_F(ApiFake, LoginWhoseScriptKeptItsLockStillReads) {
  std::string id = NewID();
  Write(id, "5");
  proto::LoginRequ req;
  req.UID = id;
  proto::LoginResp resp;
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(rpc::CallBlocking(gw_.c, "/login", req, resp, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(resp.Error, "");
  ASSERT_TRUE(resp.Get && resp.Get->KeySub.count("bag"));
  EXPECT_EQ(resp.Get->KeySub.at("bag")->SubVal.at("gold"), "5");
  EXPECT_TRUE(LocksAtOnce(id));
}

// A native bundle's "login" and "watch" entries run on fibers of the I/O threads, as its commands
// do, not on the script threads.
TEST_F(ApiFake, NativeLoginAndWatchRunOnTheIOThreads) {
  if (!fiber::FibersAvailable()) GTEST_SKIP() << "this build keeps every run on the script threads";
  std::set<std::thread::id> io = IoThreads();
  std::string id = NewID();
  Write(id, "2");
  for (const char* method : {"/login", "/watch"}) {
    SCOPED_TRACE(method);
    Threads().Clear();
    proto::LoginResp resp;
    if (std::string(method) == "/login") {
      proto::LoginRequ req;
      req.UID = id;
      ASSERT_FALSE(rpc::CallBlocking(gw_.c, method, req, resp, 20s));
    } else {
      proto::WatchRequ req;
      req.UID = "w";
      req.WATCHUID = id;
      ASSERT_FALSE(rpc::CallBlocking(gw_.c, method, req, resp, 20s));
    }
    EXPECT_EQ(resp.Error, "");
    ASSERT_TRUE(resp.Get && resp.Get->KeySub.count("bag"));
    EXPECT_EQ(resp.Get->KeySub.at("bag")->SubVal.at("gold"), "2");
    std::lock_guard lk(Threads().mu);
    ASSERT_EQ(Threads().seen.size(), 1u);
    EXPECT_TRUE(io.count(*Threads().seen.begin()));
  }
  EXPECT_TRUE(LocksAtOnce(id));
}

TEST_F(ApiFake, WatchIsAllowedByTrueOrAMap) {
  struct Case {
    std::string watched, error;
    bool read;
  } cases[] = {
      {NewID(), "", true},
      {"player:no" + NewID(), "Not allow watch", false},
      {"player:num" + NewID(), "CodeRespIsntBool", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watched);
    Write(c.watched, "2");
    proto::WatchRequ req;
    req.UID = "w";
    req.WATCHUID = c.watched;
    proto::LoginResp resp;
    ASSERT_FALSE(rpc::CallBlocking(gw_.c, "/watch", req, resp, 20s));
    EXPECT_EQ(resp.Error, c.error);
    ASSERT_TRUE(resp.Get);
    EXPECT_EQ(resp.Get->KeySub.count("bag"), c.read ? 1u : 0u);
  }
}

// A stand-in trigger that records what "/start" gets; the api's trigger client dials it once.
struct StandInTrigger {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<proto::StartRequ> starts;
  std::shared_ptr<rpc::Server> server;

  explicit StandInTrigger(rpc::Executor ex) {
    server = rpc::Server::Create(ex);
    server->Handle("/start", [this](rpc::Context& ctx) -> rpc::Task<void> {
      proto::StartRequ r;
      if (!ctx.Bind(r)) {
        std::lock_guard lk(mu);
        starts.push_back(std::move(r));
      }
      cv.notify_all();
      co_return;
    });
    auto acc = rpc::Server::Listen(ex, "127.0.0.1:0");
    if (!acc.ok()) throw std::runtime_error(acc.error().text());
    addr = "127.0.0.1:" + std::to_string(acc.value().local_endpoint().port());
    boost::asio::co_spawn(ex, server->Serve(std::move(acc.value())), boost::asio::detached);
  }
  bool WaitStarts(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return starts.size() >= n; });
  }
  std::string addr;
};

TEST_F(ApiFake, SleepGoesToTheTrigger) {
  // Lives as long as the binary: the suite's api node keeps its trigger client.
  static StandInTrigger* trig = new StandInTrigger(client_pool_->at(0).get_executor());
  api_->trigger().Dial(client_pool_->at(0).get_executor(), trig->addr);
  std::string id = NewID();
  EXPECT_EQ(CallText("nap", {{"ms", 1500}, {"ksuid", "2KS"}}, id), R"({"Resp":{}})");
  ASSERT_TRUE(trig->WaitStarts(1));
  {
    std::lock_guard lk(trig->mu);
    const proto::StartRequ& r = trig->starts.at(0);
    EXPECT_EQ(r.MS, 1500);
    EXPECT_EQ(r.UID, id);
    EXPECT_EQ(r.Cmd, "wake");
    EXPECT_EQ(r.KSUID, "2KS");
    codec::Value body;
    ASSERT_FALSE(serialization::Unmarshal(r.Body, body));
    EXPECT_EQ(body, codec::Value(codec::Map{{"x", 1}}));
  }
  // Without a ksuid nothing is sent and the call gets the misuse record.
  EXPECT_EQ(CallText("nap", {{"ms", 10}, {"ksuid", ""}}, id), Err("SLEEPPARAMERR"));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(trig->mu);
  EXPECT_EQ(trig->starts.size(), 1u);
}

// A script's WatchKick and WatchClear reach the gateway that entered with the password, and neither
// one that was refused nor one that never entered.
TEST_F(ApiFake, UnwatchGoesToAdmittedGatewaysOnly) {
  Gateway refused(client_pool_->at(0).get_executor(), *addr_), silent(client_pool_->at(0).get_executor(), *addr_);
  EXPECT_TRUE(refused.EnterWith("nope"));
  ASSERT_FALSE(gw_.EnterWith("pwd"));
  EXPECT_EQ(CallText("kick", {{"w", "player:9"}}, "player:8"), R"({"Resp":{}})");
  EXPECT_EQ(CallText("clear", {{"w", "player:7"}}, "player:8"), R"({"Resp":{}})");
  ASSERT_TRUE(gw_.WaitUnwatches(2));
  {
    std::lock_guard lk(gw_.mu);
    std::string got;
    for (const auto& u : gw_.unwatches) got += u.WATCHUID + "/" + u.UID + "/" + (u.Clear ? "clear" : "one") + " ";
    EXPECT_EQ(got, "player:9/player:8/one player:7//clear ");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(refused.UnwatchCount(), 0u);
  EXPECT_EQ(silent.UnwatchCount(), 0u);
}

TEST_F(Api, EnterAdmitsOnlyTheRightPassword) {
  Gateway wrong(client_pool_->at(0).get_executor(), *addr_);
  EXPECT_TRUE(wrong.EnterWith("nope"));  // the connection is closed, no reply
  ASSERT_FALSE(gw_.EnterWith("pwd"));
  proto::LoginRequ req;
  req.UID = NewID();
  req.Info = "i";
  req.DBToken = "tok";
  req.PWD = "p";
  req.Keeps = {"k"};
  proto::LoginResp resp;
  ASSERT_FALSE(rpc::CallBlocking(gw_.c, "/login", req, resp, 20s));
  EXPECT_EQ(resp.Error, "");
  ASSERT_TRUE(gw_.WaitLogins(1));
  EXPECT_EQ(gw_.logins[0].UID, req.UID);
  EXPECT_EQ(gw_.logins[0].DBToken, "tok");
  EXPECT_EQ(gw_.logins[0].Keeps, std::vector<std::string>{"k"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wrong.LoginCount(), 0u);
}

TEST_F(Api, LoginAndWatchReadThePublicValues) {
  std::string id = NewID();
  Write(id, "6");
  proto::LoginRequ lreq;
  lreq.UID = id;
  proto::LoginResp lresp;
  ASSERT_FALSE(rpc::CallBlocking(gw_.c, "/login", lreq, lresp, 20s));
  EXPECT_EQ(lresp.Error, "");
  ASSERT_TRUE(lresp.Get && lresp.Get->KeySub.count("bag"));
  EXPECT_EQ(lresp.Get->KeySub.at("bag")->SubVal.at("gold"), "6");
  EXPECT_TRUE(lresp.Put);

  proto::WatchRequ wreq;
  wreq.UID = "watcher";
  wreq.WATCHUID = id;
  proto::LoginResp wresp;
  ASSERT_FALSE(rpc::CallBlocking(gw_.c, "/watch", wreq, wresp, 20s));
  EXPECT_EQ(wresp.Error, "");
  ASSERT_TRUE(wresp.Get && wresp.Get->KeySub.count("bag"));
  EXPECT_EQ(wresp.Get->KeySub.at("bag")->SubVal.at("gold"), "6");
}

TEST_F(Api, EvalWithoutEnginesSaysSo) {
  struct Case {
    proto::EvalRequ req;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"1+1", "", ""}, "JS eval not supported\n"},
      {{"", "return 1", ""}, "Lua eval not supported\n"},
      {{"", "", "x = 1"}, "Starlark eval not supported\n"},
  };
  for (const auto& c : cases) {
    proto::EvalResp resp;
    ASSERT_FALSE(rpc::CallBlocking(gw_.c, "/eval", c.req, resp, 20s));
    EXPECT_EQ(resp.Log, c.want);
  }
}

TEST(ApiConfigure, RefusesAnEmptyEnterPassword) {
  rpc::IoPool io(1);
  ApiNode node;
  Error e = node.Configure({"127.0.0.1:1", "", io.executors(), nullptr, 1});
  EXPECT_EQ(e.text(), "empty enterPwd");
  io.Stop();
}

struct PoolsAccess : Api {
  static void Stop() { StopPools(); }
};
void StopPoolsAtEnd::TearDown() { PoolsAccess::Stop(); }
const auto* const kStopPools = ::testing::AddGlobalTestEnvironment(new StopPoolsAtEnd);

}  // namespace
}  // namespace quorbex::api::service
