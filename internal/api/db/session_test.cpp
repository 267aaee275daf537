// Sessions against real db nodes made by the resharding mode, with stand-in gateways that record
// what they are sent: reads with options, cookies, pushes of the public keys, discards, node
// failures, the owner's release on every way out, and two sessions on one ID.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "common/base/records.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/rpc/server.h"
#include "common/varflag/serialization.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/api/push/push.h"
#include "internal/api/global/publickeys.h"
#include "internal/api/service/fiber/iofiber.h"
#include "internal/db/newdb/newdb.h"
#include "tests/support/process.h"
#include "tests/support/sessions.h"

namespace quorbex::api::db {

using api::fiber::FibersAvailable;
using api::fiber::RunOnFiber;

namespace {

namespace asio = boost::asio;
using namespace modbridge;
using namespace std::chrono_literals;
using M = std::map<std::string, std::string>;
using testsupport::Process;

std::string DbBinary() {
  const char* dir = std::getenv("QUORBEX_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/bin/db";
}

// Stops a server and waits until its accepted connections have closed, so that no connection
// is still running when its I/O context stops.
void StopServer(rpc::Server& s) {
  s.Stop();
  for (int i = 0; i < 1000 && s.connection_count() > 0; ++i) std::this_thread::sleep_for(5ms);
}

std::string Outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const RaisedUserError& e) {
    return "user " + std::to_string(e.record().Code) + " " + e.record().Error;
  } catch (const RaisedGRPCErr& e) {
    return "grpc " + e.record().Error;
  } catch (const std::exception&) {
    return "panic";
  }
}

// db nodes on free loopback ports, their store files made by the resharding mode.
class Cluster {
 public:
  explicit Cluster(int n) {
    std::string list;
    for (int i = 0; i < n; ++i) {
      addrs_.push_back("127.0.0.1:" + std::to_string(testsupport::FreePort()));
      list += (i ? "," : "") + addrs_.back();
    }
    std::ostringstream out;
    if (newdb::Reshard("", list, false, out, dir_.path())) throw std::runtime_error(out.str());
    for (const auto& a : addrs_) {
      Process::Options po;
      po.cwd = dir_.path();
      procs_.push_back(std::make_unique<Process>(std::vector<std::string>{DbBinary(), "-serviceAddr", a}, po));
      if (!procs_.back()->wait_output("svr start " + a, 20s)) throw std::runtime_error(procs_.back()->output());
    }
    dbgrpc_ = list;
  }
  const std::string& dbgrpc() const { return dbgrpc_; }
  const std::vector<std::string>& addrs() const { return addrs_; }
  void Kill(const std::string& addr) {
    for (size_t i = 0; i < addrs_.size(); ++i)
      if (addrs_[i] == addr) procs_[i]->stop(SIGKILL, 1s);
  }

 private:
  testsupport::TempDir dir_;
  std::vector<std::string> addrs_;
  std::string dbgrpc_;
  std::vector<std::unique_ptr<Process>> procs_;
};

// A gateway connection to the api's server that records every broadcast it receives.
struct Gateway {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<proto::PushRequ> pushes;
  std::vector<base::LoginMsg> logins;
  rpc::ClientPtr c;

  Gateway(rpc::Executor ex, const std::string& addr, bool admit) {
    c = rpc::ARPCDial(ex, addr);
    c->handlers().Handle("/push", [this](rpc::Context& ctx) -> rpc::Task<void> {
      proto::PushRequ p;
      if (!ctx.Bind(p)) {
        std::lock_guard lk(mu);
        pushes.push_back(std::move(p));
      }
      cv.notify_all();
      co_return;
    });
    c->handlers().Handle("/login", [this](rpc::Context& ctx) -> rpc::Task<void> {
      base::LoginMsg m;
      if (!ctx.Bind(m)) {
        std::lock_guard lk(mu);
        logins.push_back(std::move(m));
      }
      cv.notify_all();
      co_return;
    });
    if (admit) {
      rpc::Ignore ignore;
      EXPECT_FALSE(rpc::GoBlocking(c, "/enter", std::string("pwd"), ignore));
    }
  }
  ~Gateway() { c->Stop(); }
  size_t PushCount() {
    std::lock_guard lk(mu);
    return pushes.size();
  }
  bool WaitPushes(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pushes.size() >= n; });
  }
};

proto::PushDataDef Decode(const codec::Bytes& b) {
  proto::PushDataDef d;
  EXPECT_FALSE(serialization::Unmarshal(b, d));
  return d;
}

std::vector<std::string> KeysOf(const Ref<PutRequKey>& k) {
  std::vector<std::string> out;
  if (k)
    for (auto& [name, s] : k->KeySub) out.push_back(name);
  return out;
}
std::vector<std::string> KeysOf(const Ref<PutRespKey>& k) {
  std::vector<std::string> out;
  if (k)
    for (auto& [name, s] : k->KeySub) out.push_back(name);
  return out;
}

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new testsupport::Sessions;
    pool_ = new rpc::IoPool(2);
    api_pool_ = new rpc::IoPool(1);
    server_ = new std::shared_ptr<rpc::Server>(rpc::Server::Create(api_pool_->at(0).get_executor()));
    (*server_)->Handle("/enter", [](rpc::Context& c) -> rpc::Task<void> {
      db_->gateways.Enter(c.client());
      co_await c.Reply(nullptr);
    });
    (*server_)->OnDisconnect([](rpc::ClientPtr c) -> rpc::Task<void> {
      db_->gateways.Leave(c);
      co_return;
    });
    auto acc = rpc::Server::Listen(api_pool_->at(0).get_executor(), "127.0.0.1:0");
    api_addr_ = new std::string("127.0.0.1:" + std::to_string(acc.value().local_endpoint().port()));
    asio::co_spawn(api_pool_->at(0), (*server_)->Serve(std::move(acc.value())), asio::detached);
    db_->gateways.SetServer(*server_);
    shared_ = new Cluster(3);
  }
  static void TearDownTestSuite() {
    StopClients();
    delete shared_;
    db_->gateways.SetServer(nullptr);
    StopServer(**server_);
    delete server_;
    pool_->Stop();
    api_pool_->Stop();
    delete pool_;
    delete api_pool_;
    delete api_addr_;
    delete db_;
  }
  void SetUp() override { Connect(*shared_); }

  static void StopClients() { db_->StopClients(); }
  static void Connect(const Cluster& cl) {
    StopClients();
    db_->fleet.Dial(cl.dbgrpc(), pool_->executors());
  }

  // A fresh ID per use, so that tests sharing the cluster never meet; `node` picks its owner.
  static std::string NewID(const std::string& prefix = "player:", const std::string& node = "") {
    static std::atomic<int> n{0};
    for (;;) {
      std::string id = prefix + std::to_string(::getpid()) + "-" + std::to_string(n++);
      if (node.empty() || *db_->fleet.Nodes()->ring.Find(id) == node) return id;
    }
  }
  // Locks, writes and releases one pair.
  static void Write(const std::string& id, const std::string& key, const std::vector<std::string>& pairs) {
    auto s = db_->Request();
    s->GetSubValAll(id, key);
    s->GetAndLock();
    s->PutSubVal(id, key, pairs);
    ASSERT_NE(s->PutAndUnlock(), nullptr);
  }
  static M Read(const std::string& id, const std::string& key) {
    auto s = db_->Request();
    SessionOwner own(s);
    s->GetSubValAll(id, key);
    s->GetAndLock();
    return s->GetResp->IDKey.at(id)->KeySub.at(key)->SubVal;
  }
  // Whether a new session locks `ids` within the limit (far below the nodes' lock time-out).
  static bool LocksAtOnce(const std::vector<std::string>& ids, const std::vector<std::string>& keys = {"bag"}) {
    auto f = std::async(std::launch::async, [ids, keys] {
      auto s = db_->Request();
      for (const auto& id : ids)
        for (const auto& k : keys) s->GetSubValAll(id, k);
      s->GetAndLock();
      s->DiscardAndUnlock();
    });
    return f.wait_for(5s) == std::future_status::ready;
  }

  // IDs for runs that each lock and write a pair on two nodes (a, b), lock and discard one
  // (discarded), and lock one and leave it to the session's destructor (dropped).
  struct RunIDs {
    std::vector<std::string> a, b, discarded, dropped;
  };
  static RunIDs NewRunIDs(int runs) {
    const auto& addrs = shared_->addrs();
    RunIDs ids;
    for (int i = 0; i < runs; ++i) {
      ids.a.push_back(NewID("player:", addrs[0]));
      ids.b.push_back(NewID("player:", addrs[1]));
      ids.discarded.push_back(NewID("player:", addrs[2]));
      ids.dropped.push_back(NewID("player:", addrs[0]));
    }
    return ids;
  }
  // Run i of those over `route`; throws what went wrong.
  static void RunOver(const Route& route, const RunIDs& ids, int i) {
    auto s = db_->Request();
    s->UseRoute(route);
    s->GetSubValAll(ids.a[i], "bag");
    s->GetSubValAll(ids.b[i], "bag");
    s->GetAndLock();
    s->PutSubVal(ids.a[i], "bag", {"n", std::to_string(i)});
    s->PutSubVal(ids.b[i], "bag", {"n", std::to_string(-i)});
    if (!s->PutAndUnlock()) throw std::runtime_error("no put reply");
    auto d = db_->Request();
    d->UseRoute(route);
    d->GetSubValAll(ids.discarded[i], "bag");
    d->GetAndLock();
    d->Release();
    if (!d->IsPut()) throw std::runtime_error("not released");
    auto e = db_->Request();
    e->UseRoute(route);
    e->GetSubValAll(ids.dropped[i], "bag");
    e->GetAndLock();
  }
  // Every run's writes are there, and no ID of them is still locked.
  static void ExpectRunsDone(const RunIDs& ids) {
    for (size_t i = 0; i < ids.a.size(); ++i) {
      EXPECT_EQ(Read(ids.a[i], "bag"), (M{{"n", std::to_string(i)}}));
      EXPECT_EQ(Read(ids.b[i], "bag"), (M{{"n", std::to_string(-static_cast<int>(i))}}));
    }
    std::vector<std::string> every = ids.a;
    for (const auto* v : {&ids.b, &ids.discarded, &ids.dropped}) every.insert(every.end(), v->begin(), v->end());
    EXPECT_TRUE(LocksAtOnce(every));
  }

  static testsupport::Sessions* db_;  // the suite's fleet and gateways
  static rpc::IoPool* pool_;
  static rpc::IoPool* api_pool_;
  static std::shared_ptr<rpc::Server>* server_;
  static std::string* api_addr_;
  static Cluster* shared_;
};
testsupport::Sessions* Session::db_;
rpc::IoPool* Session::pool_;
rpc::IoPool* Session::api_pool_;
std::shared_ptr<rpc::Server>* Session::server_;
std::string* Session::api_addr_;
Cluster* Session::shared_;

TEST_F(Session, ReadsWithEachOption) {
  std::string id = NewID();
  Write(id, "bag", {"a", "5", "b", "9", "c", "hello", "d", "9"});
  Write(id, "mirror", {"b", "x"});
  auto s = db_->Request();
  SessionOwner own(s);
  s->GetSubValAll(id, "bag").Max(1, 100).Min(1, -100).Search("hello").Sum().Len().Unique().Group().Link({"mirror"});
  s->GetSubVal(id, "list", {"a", "zz"});        // listed sub-keys, also missing ones
  s->GetSubVal(id, "rnd", {}).Random(1).Range(-1);
  s->GetSubVal(id, "sel", {"x"});
  s->GetSubValAll(id, "sel");                    // all sub-keys after a list
  s->GetAndLock();
  ASSERT_TRUE(s->IsGet());
  const GetRespSub& bag = *s->GetResp->IDKey.at(id)->KeySub.at("bag");
  EXPECT_EQ(bag.SubVal, (M{{"a", "5"}, {"b", "9"}, {"c", "hello"}, {"d", "9"}}));
  EXPECT_EQ(bag.Max, (M{{"b", "9"}, {"d", "9"}}));  // ties with the last one taken come along
  EXPECT_EQ(bag.Min, (M{{"a", "5"}}));
  EXPECT_EQ(bag.Search, (M{{"c", "hello"}}));
  EXPECT_EQ(bag.Unique, (M{{"a", "5"}, {"c", "hello"}}));
  EXPECT_EQ(bag.Sum, 23);
  EXPECT_EQ(bag.Len, 4);
  EXPECT_EQ(bag.Group, (std::map<std::string, int32_t>{{"5", 1}, {"9", 2}, {"hello", 1}}));
  // The link slave follows the master's choices with its own sub-values.
  const GetRespSub& mirror = *s->GetResp->IDKey.at(id)->KeySub.at("mirror");
  EXPECT_EQ(mirror.Max, (M{{"b", "x"}, {"d", ""}}));
  EXPECT_EQ(s->GetResp->IDKey.at(id)->KeySub.at("list")->SubVal, (M{{"a", ""}, {"zz", ""}}));
  EXPECT_TRUE(s->GetResp->IDKey.at(id)->KeySub.count("rnd"));
  EXPECT_TRUE(s->GetResp->IDKey.at(id)->KeySub.count("sel"));
  // A second GetAndLock sends nothing, also for a pair named after the first.
  s->GetSubVal(id, "late", {"q"});
  s->GetAndLock();
  EXPECT_FALSE(s->GetResp->IDKey.at(id)->KeySub.count("late"));
  own.Release();
  EXPECT_TRUE(LocksAtOnce({id}, {"bag", "mirror", "list", "rnd", "sel"}));  // the linked slave too
}

TEST_F(Session, CookiesAreCheckedAfterTheLocksAreTaken) {
  std::string uid = NewID();
  Write(uid, "bag", {"gold", "5"});
  {
    // A matching cookie, and an empty one that matches a sub-value that does not exist.
    auto s = db_->Request({{"bag", "gold", "5", ""}, {"bag", "gem", "", ""}});
    SessionOwner own(s);
    s->UID = uid;
    EXPECT_EQ(Outcome([&] { s->GetAndLock(); }), "ok");
    // The cookie sub-keys were read with the script's reads.
    EXPECT_EQ(s->GetResp->IDKey.at(uid)->KeySub.at("bag")->SubVal, (M{{"gem", ""}, {"gold", "5"}}));
  }
  auto s = db_->Request({{"bag", "gold", "4", ""}});
  {
    SessionOwner own(s);
    s->UID = uid;
    EXPECT_EQ(Outcome([&] { s->GetAndLock(); }), "user -1 Cookie_Data_Not_Sync");
    EXPECT_TRUE(s->IsGet());
    EXPECT_FALSE(s->IsPut());
  }
  EXPECT_TRUE(s->IsPut());
  EXPECT_TRUE(LocksAtOnce({uid}));
}

TEST_F(Session, PutPushesTheWrittenPublicKeysToAdmittedGateways) {
  const auto keys = std::make_shared<const global::PublicKeyTable>(global::PublicKeyTable{{"player:", {"gold"}}});
  Gateway admitted(api_pool_->at(0).get_executor(), *api_addr_, true);
  Gateway stranger(api_pool_->at(0).get_executor(), *api_addr_, false);
  std::string player = NewID("player:"), npc = NewID("npc:");

  auto s = db_->Request();
  SessionOwner own(s);
  s->SetPublicKeys(keys);
  s->GetSubValAll(player, "gold");
  s->GetSubValAll(player, "secret");
  s->GetSubValAll(npc, "gold");
  s->GetAndLock();
  s->PutSubVal(player, "gold", {"coins", "10"});
  s->PutSubVal(player, "secret", {"pin", "1234"});
  s->PutSubVal(npc, "gold", {"coins", "3"});
  auto resp = s->PutAndUnlock();
  ASSERT_NE(resp, nullptr);
  EXPECT_TRUE(s->IsPut());
  EXPECT_EQ(s->PutAndUnlock(), nullptr);  // once only
  EXPECT_EQ(s->DiscardAndUnlock(), nullptr);

  ASSERT_TRUE(admitted.WaitPushes(1));
  proto::PushRequ push = admitted.pushes.at(0);
  ASSERT_EQ(push.Data.size(), 2u);
  proto::PushDataDef p = Decode(push.Data.at(player));
  EXPECT_EQ(p.ID, player);
  EXPECT_EQ(KeysOf(p.Requ), std::vector<std::string>{"gold"});
  EXPECT_EQ(KeysOf(p.Resp), std::vector<std::string>{"gold"});
  EXPECT_EQ(p.Requ->KeySub.at("gold")->SubVal, (M{{"coins", "10"}}));
  EXPECT_GT(p.Resp->KeySub.at("gold")->Index, 0u);
  proto::PushDataDef n = Decode(push.Data.at(npc));  // no public keys: an entry all the same
  EXPECT_EQ(n.ID, npc);
  EXPECT_TRUE(KeysOf(n.Requ).empty());
  EXPECT_TRUE(KeysOf(n.Resp).empty());

  // A discard pushes nothing; the login broadcast reaches the admitted gateway only.
  auto d = db_->Request();
  d->GetSubValAll(player, "gold");
  d->GetAndLock();
  d->PutSubVal(player, "gold", {"coins", "99"});
  ASSERT_NE(d->DiscardAndUnlock(), nullptr);
  api::push::LoginMsg(db_->gateways, player, "tok", "pwd", {"k1"});
  {
    std::unique_lock lk(admitted.mu);
    ASSERT_TRUE(admitted.cv.wait_for(lk, 10s, [&] { return !admitted.logins.empty(); }));
    EXPECT_EQ(admitted.logins.at(0).UID, player);
    EXPECT_EQ(admitted.logins.at(0).Keeps, std::vector<std::string>{"k1"});
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(admitted.PushCount(), 1u);
  EXPECT_EQ(stranger.PushCount(), 0u);
  EXPECT_TRUE(stranger.logins.empty());
  EXPECT_EQ(Read(player, "gold"), (M{{"coins", "10"}}));  // the discarded write never landed
}

// A put that PutAndUnlock did not wait for (DeferPuts) ends when the session settles it, here
// through the next operation: only then is it pushed, once, and the session released; a second
// put sends nothing, and the record the first one returned holds the nodes' reply.
TEST_F(Session, ADeferredPutEndsOnceWhenTheNextOperationSettlesIt) {
  const auto keys = std::make_shared<const global::PublicKeyTable>(global::PublicKeyTable{{"player:", {"gold"}}});
  Gateway gw(api_pool_->at(0).get_executor(), *api_addr_, true);
  const std::string id = NewID("player:");
  auto s = db_->Request();
  SessionOwner own(s);
  s->DeferPuts();
  s->SetPublicKeys(keys);
  s->GetSubValAll(id, "gold");
  s->GetAndLock();
  s->PutSubVal(id, "gold", {"coins", "5"});
  auto resp = s->PutAndUnlock();
  ASSERT_NE(resp, nullptr);
  EXPECT_TRUE(s->PutPending());
  EXPECT_FALSE(s->IsPut());
  // Null when the reply came already; else it fills the record.
  if (auto filling = TakeUnfilled(resp.get())) filling->Await();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gw.PushCount(), 0u) << "pushed before the put was settled";
  s->Log(codec::Value("after the put"));
  EXPECT_FALSE(s->PutPending());
  EXPECT_TRUE(s->IsPut());
  EXPECT_GT(resp->IDKey.at(id)->KeySub.at("gold")->Index, 0u);
  EXPECT_EQ(s->PutAndUnlock(), nullptr);
  ASSERT_TRUE(gw.WaitPushes(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.PushCount(), 1u);
  EXPECT_EQ(Read(id, "gold"), (M{{"coins", "5"}}));
}

TEST_F(Session, OwnerReleasesOnEveryWayOut) {
  std::atomic<bool> time_up{false};
  struct Case {
    const char* name;
    std::function<void(DBOperate&)> run;
  } cases[] = {
      {"returns holding the locks", [](DBOperate&) {}},
      {"Throw", [](DBOperate& s) { s.Throw(3, "no"); }},
      {"misuse after the lock", [](DBOperate& s) { s.GetSubVal("", "bag", {}); }},
      {"odd PutSubVal", [](DBOperate& s) { s.PutSubVal(s.UID, "bag", {"a"}); }},
      {"engine failure", [](DBOperate&) { throw std::runtime_error("interpreter died"); }},
      {"time limit",
       [&](DBOperate&) {
         // The engine's limit task interrupts the script from another thread.
         std::thread([&] {
           std::this_thread::sleep_for(50ms);
           time_up = true;
         }).detach();
         while (!time_up) std::this_thread::sleep_for(5ms);
         throw std::runtime_error("time limit");
       }},
  };
  for (const auto& c : cases) {
    std::string id = NewID();
    std::shared_ptr<DBOperate> s = db_->Request();
    std::thread script([&] {
      SessionOwner own(s);
      s->UID = id;
      s->GetSubValAll(id, "bag");
      s->GetAndLock();
      try {
        c.run(*s);
      } catch (...) {
      }
    });
    script.join();
    EXPECT_TRUE(s->IsPut()) << c.name;
    EXPECT_EQ(s->DiscardAndUnlock(), nullptr) << c.name;  // released once
    EXPECT_TRUE(LocksAtOnce({id})) << c.name;
  }

  // A session dropped while locked, without an owner, and an owner released on an I/O thread.
  std::string dropped = NewID(), on_io = NewID();
  {
    auto s = db_->Request();
    s->GetSubValAll(dropped, "bag");
    s->GetAndLock();
  }
  EXPECT_TRUE(LocksAtOnce({dropped}));
  auto s = db_->Request();
  s->GetSubValAll(on_io, "bag");
  s->GetAndLock();
  auto done = asio::post(pool_->at(0), asio::use_future([&] { SessionOwner own(s); }));
  done.get();
  EXPECT_TRUE(s->IsPut());
  EXPECT_TRUE(LocksAtOnce({on_io}));
}

TEST_F(Session, TwoSessionsOnOneIDAreSerialised) {
  std::string id = NewID();
  auto a = db_->Request();
  a->GetSubValAll(id, "bag");
  a->GetAndLock();
  auto b = std::async(std::launch::async, [id] {
    auto s = db_->Request();
    SessionOwner own(s);
    s->GetSubValAll(id, "bag");
    s->GetAndLock();
    return s->GetResp->IDKey.at(id)->KeySub.at("bag")->SubVal;
  });
  EXPECT_EQ(b.wait_for(300ms), std::future_status::timeout);
  a->PutSubVal(id, "bag", {"owner", "a"});
  ASSERT_NE(a->PutAndUnlock(), nullptr);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.get(), (M{{"owner", "a"}}));
}

// A pair named only after GetAndLock is not this session's: its discard leaves another
// session's lock on that pair alone, although both sessions share the db connection.
TEST_F(Session, DiscardReleasesOnlyWhatWasLocked) {
  std::string held = NewID(), mine = NewID();
  auto a = db_->Request();
  SessionOwner own_a(a);
  a->GetSubValAll(held, "bag");
  a->GetAndLock();

  auto b = db_->Request();
  b->GetSubValAll(mine, "bag");
  b->GetAndLock();
  b->GetSubValAll(held, "bag");  // named late: not locked by b
  auto resp = b->DiscardAndUnlock();
  ASSERT_NE(resp, nullptr);
  EXPECT_TRUE(resp->IDKey.count(mine));
  EXPECT_FALSE(resp->IDKey.count(held));
  EXPECT_TRUE(LocksAtOnce({mine}));

  auto c = std::async(std::launch::async, [held] {
    auto s = db_->Request();
    SessionOwner own(s);
    s->GetSubValAll(held, "bag");
    s->GetAndLock();
    return s->GetResp->IDKey.at(held)->KeySub.at("bag")->SubVal;
  });
  EXPECT_EQ(c.wait_for(300ms), std::future_status::timeout);  // a still holds it
  a->PutSubVal(held, "bag", {"by", "a"});
  ASSERT_NE(a->PutAndUnlock(), nullptr);
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(c.get(), (M{{"by", "a"}}));
}

TEST_F(Session, CoroutineFormsDoTheSame) {
  std::string id = NewID();
  auto s = db_->Request();
  auto run = [](std::shared_ptr<DBOperate> s, std::string id) -> rpc::Task<M> {
    SessionOwner own(s);
    s->GetSubVal(id, "bag", {"n"});
    co_await s->coGetAndLock();
    s->PutSubVal(id, "bag", {"n", "1"});
    auto r = co_await s->coPutAndUnlock();
    co_return r ? M{{"index", std::to_string(r->IDKey.at(id)->KeySub.at("bag")->Index)}} : M{};
  };
  M got = asio::co_spawn(pool_->at(1), run(s, id), asio::use_future).get();
  EXPECT_EQ(got, (M{{"index", "1"}}));
  EXPECT_EQ(Read(id, "bag"), (M{{"n", "1"}}));
}

// Native entries run as fibers on an I/O thread with that thread's own connections: many sessions
// suspended at once on one thread, each reading and writing pairs on two nodes (the put goes to
// both at once), releasing by a discard from the fiber or by its destructor, and none leaves a lock
// or loses a write. Outside a fiber the same blocking forms still refuse that thread.
TEST_F(Session, SessionsOnFibersOfALaneLockWriteAndRelease) {
  if (!FibersAvailable()) GTEST_SKIP() << "this build keeps every run on the script threads";
  rpc::IoPool lanes(1);
  StopClients();
  db_->fleet.Dial(shared_->dbgrpc(), pool_->executors(), lanes.executors());
  constexpr int kRuns = 24;
  const RunIDs ids = NewRunIDs(kRuns);
  std::atomic<int> finished{0}, failed{0};
  std::promise<void> all;
  std::promise<std::string> refused;
  asio::post(lanes.at(0), [&] {
    GetAndLockRequ get;
    get.IDKey[ids.a[0]] = std::make_shared<GetRequKey>();
    GetAndLockResp got;
    refused.set_value(GetAndLock(db_->Shared(), get, got).text());
    for (int i = 0; i < kRuns; ++i) {
      RunOnFiber(
          lanes.at(0).get_executor(),
          [&, i] {
            try {
              Route lane = db_->fleet.LaneHere();
              if (lane.lane != 0) throw std::runtime_error("no lane on its thread");
              RunOver(lane, ids, i);
            } catch (...) {
              ++failed;
            }
          },
          [&] {
            if (++finished == kRuns) all.set_value();
          });
    }
  });
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(refused.get_future().get(), std::string(rpc::kBlockingOnIOThread));
  EXPECT_EQ(failed.load(), 0);
  ExpectRunsDone(ids);
  StopClients();
  Connect(*shared_);
  lanes.Stop();
}

// Where native runs go: an idle thread keeps its own runs however many it has, a thread busier
// than the limit hands a run to a less busy lane with fewer runs in progress, and a caller without
// a lane of its own gets the least loaded one. Requests whose runs leave the I/O threads anyway
// (RequestLaneWhenBusy) stay on an idle reader and go round the lanes from a busy one.
TEST_F(Session, PickLaneKeepsRunsOnAnIdleThreadAndSpreadsFromABusyOne) {
  rpc::IoPool lanes(2);
  StopClients();
  db_->fleet.Dial(shared_->dbgrpc(), pool_->executors(), lanes.executors());
  struct Limit {
    int was = db_->fleet.SpreadAbove();
    // Low enough that a spinning thread passes it also on a crowded machine.
    Limit() { db_->fleet.SetSpreadAbove(100); }
    ~Limit() { db_->fleet.SetSpreadAbove(was); }
  } limit;
  auto onLane0 = [&](std::function<std::vector<int>()> f) {
    std::promise<std::vector<int>> p;
    asio::post(lanes.at(0), [&] { p.set_value(f()); });
    return p.get_future().get();
  };
  auto pick = [](int n) {
    std::vector<Route> routes;
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      routes.push_back(db_->fleet.PickLane());
      out.push_back(routes.back().lane);
    }
    for (const auto& r : routes) LaneDone(r);
    return out;
  };
  // How many of n requests read on this thread would start on another lane.
  auto hops = [](int n) {
    int moved = 0;
    for (int i = 0; i < n; ++i) moved += db_->fleet.RequestLaneWhenBusy().has_value();
    return moved;
  };
  EXPECT_EQ(pick(3), (std::vector<int>{0, 1, 0}));  // from no lane: the least loaded
  EXPECT_EQ(onLane0([&] { return pick(4); }), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(onLane0([&] { return std::vector<int>{hops(4)}; }), std::vector<int>{0});
  EXPECT_FALSE(db_->fleet.RequestLaneWhenBusy());  // no lane of its own: stays

  // Lane 0's thread spins in slices, so its load sampler still gets its turns between them.
  std::promise<std::vector<int>> busy;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::function<void()> slice = [&] {
    auto until = std::chrono::steady_clock::now() + 5ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    if (db_->fleet.Nodes()->lanes.at(0).load->busy.load() > db_->fleet.SpreadAbove()) {
      std::vector<int> picked = pick(4);
      picked.push_back(hops(4));  // every other one: the turns include this thread's own lane
      busy.set_value(picked);
    } else if (std::chrono::steady_clock::now() > deadline) {
      busy.set_value({});
    } else {
      asio::post(lanes.at(0), slice);
    }
  };
  asio::post(lanes.at(0), slice);
  EXPECT_EQ(busy.get_future().get(), (std::vector<int>{0, 1, 0, 1, 2}));
  // Once idle again (the next samples), the thread keeps its runs.
  std::vector<int> idle;
  for (int tries = 0; tries < 200; ++tries) {
    std::this_thread::sleep_for(kLaneSample);
    idle = onLane0([&] {
      if (db_->fleet.Nodes()->lanes.at(0).load->busy.load() > db_->fleet.SpreadAbove()) return std::vector<int>{};
      std::vector<int> picked = pick(2);
      picked.push_back(hops(2));
      return picked;
    });
    if (!idle.empty()) break;
  }
  EXPECT_EQ(idle, (std::vector<int>{0, 0, 0}));
  for (const auto& l : db_->fleet.Nodes()->lanes) EXPECT_EQ(l.load->running.load(), 0);
  StopClients();
  Connect(*shared_);
  lanes.Stop();
}

// A node that goes away: the get fails the run and frees what the other nodes locked; a put
// reports the failure and pushes only what was written.
TEST_F(Session, NodeFailureFailsTheRunAndLeavesNoLock) {
  Cluster cl(3);
  Connect(cl);
  Gateway gw(api_pool_->at(0).get_executor(), *api_addr_, true);
  std::vector<std::string> order = cl.addrs();
  std::sort(order.begin(), order.end());
  std::map<std::string, std::string> id;  // node -> an ID it owns
  for (const auto& a : order) id[a] = NewID("player:", a);
  const std::string& victim = order[1];  // locked after order[0], before order[2]

  auto w = db_->Request();
  w->SetPublicKeys(std::make_shared<const global::PublicKeyTable>(global::PublicKeyTable{{"", {"bag"}}}));
  for (const auto& a : order) w->GetSubValAll(id[a], "bag");
  w->GetAndLock();
  for (const auto& a : order) w->PutSubVal(id[a], "bag", {"v", "1"});
  cl.Kill(victim);
  EXPECT_EQ(Outcome([&] { w->PutAndUnlock(); }).rfind("grpc PutAndUnlock err:", 0), 0u);
  EXPECT_TRUE(w->IsPut());
  ASSERT_TRUE(gw.WaitPushes(1));
  {
    std::lock_guard lk(gw.mu);
    const auto& data = gw.pushes.at(0).Data;
    EXPECT_EQ(data.size(), 2u);
    EXPECT_FALSE(data.count(id[victim]));
    EXPECT_TRUE(data.count(id[order[0]]) && data.count(id[order[2]]));
  }

  auto g = db_->Request();
  {
    SessionOwner own(g);
    for (const auto& a : order) g->GetSubValAll(id[a], "bag");
    EXPECT_EQ(Outcome([&] { g->GetAndLock(); }).rfind("grpc GetAndLock err:", 0), 0u);
    EXPECT_FALSE(g->IsGet());
    EXPECT_EQ(g->PutAndUnlock(), nullptr);  // nothing to write over
  }
  // The first node was locked before the failure and is free again at once.
  EXPECT_TRUE(LocksAtOnce({id[order[0]], id[order[2]]}));
  EXPECT_EQ(Read(id[order[0]], "bag"), (M{{"v", "1"}}));
  Connect(*shared_);
}

// Stand-in nodes show the order of the gets and an error reply in the middle of one.
TEST_F(Session, GetsGoInAddressOrderAndAnErrorReplyReleasesTheEarlierNodes) {
  struct Fake {
    std::shared_ptr<rpc::Server> server;
    std::string addr;
    std::vector<PutAndUnlockRequ> puts;
  };
  std::mutex mu;
  std::vector<std::string> arrivals;
  std::vector<std::unique_ptr<Fake>> fakes;
  std::string failing;
  for (int i = 0; i < 3; ++i) {
    auto f = std::make_unique<Fake>();
    f->server = rpc::Server::Create(api_pool_->at(0).get_executor());
    auto acc = rpc::Server::Listen(api_pool_->at(0).get_executor(), "127.0.0.1:0");
    f->addr = "127.0.0.1:" + std::to_string(acc.value().local_endpoint().port());
    Fake* fp = f.get();
    f->server->Handle("/GetAndLock", [&, fp](rpc::Context& c) -> rpc::Task<void> {
      GetAndLockRequ r;
      (void)c.Bind(r);
      {
        std::lock_guard lk(mu);
        arrivals.push_back(fp->addr);
      }
      if (fp->addr == failing) {
        co_await c.Reply(Error("store broken"));
        co_return;
      }
      GetAndLockResp resp;
      for (auto& [id, k] : r.IDKey) resp.IDKey[id] = std::make_shared<GetRespKey>();
      co_await c.Reply(resp);
    });
    f->server->Handle("/PutAndUnlock", [&, fp](rpc::Context& c) -> rpc::Task<void> {
      PutAndUnlockRequ r;
      (void)c.Bind(r);
      {
        std::lock_guard lk(mu);
        fp->puts.push_back(r);
      }
      co_await c.Reply(PutAndUnlockResp{});
    });
    asio::co_spawn(api_pool_->at(0), f->server->Serve(std::move(acc.value())), asio::detached);
    fakes.push_back(std::move(f));
  }
  std::vector<std::string> order;
  for (auto& f : fakes) order.push_back(f->addr);
  std::sort(order.begin(), order.end());
  failing = order[1];
  StopClients();
  db_->fleet.Dial(fakes[2]->addr + "," + fakes[0]->addr + "," + fakes[1]->addr, pool_->executors());
  std::map<std::string, std::string> id;
  for (const auto& a : order) id[a] = NewID("player:", a);

  auto s = db_->Request();
  for (const auto& a : order) s->GetSubVal(id[a], "bag", {"x"}).Sum();
  EXPECT_EQ(Outcome([&] { s->GetAndLock(); }), "grpc GetAndLock err:store broken (db " + failing + ")");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(arrivals, (std::vector<std::string>{order[0], order[1]}));  // none after the failure
    for (auto& f : fakes) {
      if (f->addr != order[0]) {
        EXPECT_TRUE(f->puts.empty()) << f->addr;
        continue;
      }
      // The node that locked gets an empty put of exactly what it locked.
      ASSERT_EQ(f->puts.size(), 1u);
      ASSERT_EQ(f->puts[0].IDKey.size(), 1u);
      const auto& key = f->puts[0].IDKey.at(id[order[0]]);
      ASSERT_EQ(key->KeySub.size(), 1u);
      EXPECT_EQ(*key->KeySub.at("bag"), PutRequSub{});
    }
  }
  StopClients();
  for (auto& f : fakes) StopServer(*f->server);
  Connect(*shared_);
}

}  // namespace
}  // namespace quorbex::api::db
