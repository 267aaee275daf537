// The db program as a child process, called over real RPC: read options and links, lists and
// versions, mutual exclusion, a crash and restart, lock expiry, hostile names and the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "common/rpc/dial.h"
#include "internal/db/newdb/newdb.h"
#include "modbridge/api/api.h"
#include "tests/support/process.h"

namespace quorbex {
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

GetAndLockRequ GetReq(const std::string& id, std::map<std::string, GetRequSub> keys) {
  GetAndLockRequ r;
  auto k = std::make_shared<GetRequKey>();
  for (auto& [name, sub] : keys) k->KeySub[name] = std::make_shared<GetRequSub>(sub);
  r.IDKey[id] = k;
  return r;
}
GetAndLockRequ GetReq(const std::string& id, const std::string& key) { return GetReq(id, {{key, {}}}); }

PutAndUnlockRequ PutReq(const std::string& id, std::map<std::string, PutRequSub> keys) {
  PutAndUnlockRequ r;
  auto k = std::make_shared<PutRequKey>();
  for (auto& [name, sub] : keys) k->KeySub[name] = std::make_shared<PutRequSub>(sub);
  r.IDKey[id] = k;
  return r;
}
PutAndUnlockRequ PutReq(const std::string& id, const std::string& key, M vals = {}) {
  PutRequSub s;
  s.SubVal = std::move(vals);
  return PutReq(id, {{key, s}});
}

// A node on a free loopback port, with its store file made by the resharding mode.
class Node : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    std::ostringstream out;
    ASSERT_FALSE(newdb::Reshard("", addr_, false, out, dir_.path())) << out.str();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& c : clients_) c->Stop();
    node_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{DbBinary(), "-serviceAddr", addr_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Process::Options po;
    po.cwd = dir_.path();
    node_.emplace(argv, po);
    ASSERT_TRUE(node_->wait_output("svr start " + addr_, 10s)) << node_->output();
  }
  rpc::ClientPtr Dial() {
    auto c = rpc::ARPCDial(io_.get_executor(), addr_);
    clients_.push_back(c);
    return c;
  }
  rpc::ClientPtr client() {
    if (!main_) main_ = Dial();
    return main_;
  }

  // Starts a call; the future gives its reply or error.
  template <class Resp, class Req>
  std::future<Result<Resp>> Async(rpc::ClientPtr c, std::string method, Req req) {
    auto done = std::make_shared<std::promise<Result<Resp>>>();
    auto f = done->get_future();
    asio::co_spawn(
        io_,
        [c, method, req, done]() -> asio::awaitable<void> {
          Resp resp;
          Error e = co_await c->Call(method, req, resp, std::chrono::seconds(20));
          if (e) {
            done->set_value(e);
          } else {
            done->set_value(std::move(resp));
          }
        },
        asio::detached);
    return f;
  }
  std::future<Result<GetAndLockResp>> AsyncGet(rpc::ClientPtr c, GetAndLockRequ r) {
    return Async<GetAndLockResp>(c, "/GetAndLock", std::move(r));
  }
  std::future<Result<PutAndUnlockResp>> AsyncPut(rpc::ClientPtr c, PutAndUnlockRequ r) {
    return Async<PutAndUnlockResp>(c, "/PutAndUnlock", std::move(r));
  }
  Result<GetAndLockResp> Get(GetAndLockRequ r, rpc::ClientPtr c = nullptr) {
    return AsyncGet(c ? c : client(), std::move(r)).get();
  }
  Result<PutAndUnlockResp> Put(PutAndUnlockRequ r, rpc::ClientPtr c = nullptr) {
    return AsyncPut(c ? c : client(), std::move(r)).get();
  }
  // Locks, writes and releases one pair; returns the new version.
  uint64_t Write(const std::string& id, const std::string& key, M vals) {
    EXPECT_TRUE(Get(GetReq(id, key)).ok());
    auto r = Put(PutReq(id, key, std::move(vals)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r->IDKey.at(id)->KeySub.at(key)->Index : 0;
  }

  testsupport::TempDir dir_;
  std::string addr_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<rpc::ClientPtr> clients_;
  rpc::ClientPtr main_;
  std::optional<Process> node_;
};

template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds wait) {
  return f.wait_for(wait) == std::future_status::ready;
}

TEST_F(Node, ReadOptionsAndLinksOverRpc) {
  Start();
  Write("u", "score", {{"a", "10"}, {"b", "9"}, {"c", "9"}, {"d", "x"}, {"e", "-3"}});
  Write("u", "name", {{"a", "A"}, {"c", "C"}});
  struct Case {
    const char* name;
    GetRequSub score;  // read of "score"; "name" follows it as a slave when linked
    GetRespSub want;
  };
  auto sub = [](auto f) { GetRequSub s; s.SubVal = {"zz"}; f(s); return s; };
  auto resp = [](auto f) { GetRespSub r; r.SubVal = {{"zz", ""}}; f(r); return r; };
  std::vector<Case> cases = {
      {"max", sub([](auto& s) { s.MaxNum = 1, s.MaxVal = 100; }),
       resp([](auto& r) { r.Max = {{"a", "10"}}; })},
      {"max ties", sub([](auto& s) { s.MaxNum = 1, s.MaxVal = 9; }),
       resp([](auto& r) { r.Max = {{"b", "9"}, {"c", "9"}}; })},
      {"min", sub([](auto& s) { s.MinNum = 1, s.MinVal = -100; }),
       resp([](auto& r) { r.Min = {{"e", "-3"}}; })},
      {"range", sub([](auto& s) { s.Range = -2; }),
       resp([](auto& r) { r.Range = {{"d", "x"}, {"e", "-3"}}; })},
      {"search", sub([](auto& s) { s.Search = "9"; }),
       resp([](auto& r) { r.Search = {{"b", "9"}, {"c", "9"}}; })},
      {"unique group", sub([](auto& s) { s.Unique = true, s.Group = true; }),
       resp([](auto& r) {
         r.Unique = {{"a", "10"}, {"d", "x"}, {"e", "-3"}};
         r.Group = {{"10", 1}, {"9", 2}, {"x", 1}, {"-3", 1}};
       })},
      {"len sum", sub([](auto& s) { s.Len = true, s.Sum = true; }),
       resp([](auto& r) { r.Len = 5, r.Sum = 25; })},
      {"random all", sub([](auto& s) { s.Random = 10; }),
       resp([](auto& r) { r.Random = {{"a", "10"}, {"b", "9"}, {"c", "9"}, {"d", "x"}, {"e", "-3"}}; })},
  };
  for (auto& c : cases) {
    auto r = Get(GetReq("u", {{"score", c.score}}));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r->IDKey["u"]->KeySub["score"], c.want) << c.name << ": " << r->IDKey["u"]->String();
    ASSERT_TRUE(Put(PutReq("u", "score")).ok());
  }
  // A master choosing its maximum; the slave "name" sorts before it and still follows.
  GetRequSub master;
  master.MaxNum = 1, master.MaxVal = 100, master.LinkMaster = "T";
  GetRequSub slave;
  slave.LinkSlave = "T";
  auto r = Get(GetReq("u", {{"score", master}, {"name", slave}}));
  ASSERT_TRUE(r.ok());
  GetRespSub want;
  want.Max = {{"a", "A"}};
  want.SubVal = {{"a", "A"}, {"b", ""}, {"c", "C"}, {"d", ""}, {"e", ""}};
  EXPECT_EQ(*r->IDKey["u"]->KeySub["name"], want) << r->IDKey["u"]->String();
  EXPECT_TRUE(Put(PutReq("u", {{"score", {}}, {"name", {}}})).ok());
}

TEST_F(Node, ListsAndVersions) {
  Start();
  GetRequSub len;
  len.Len = true;
  auto g = Get(GetReq("p1", {{"bag", len}}));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g->IDKey["p1"]->KeySub["bag"], GetRespSub{});
  auto p = Put(PutReq("p1", "bag"));  // released without writes: created, version 1
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->IDKey["p1"]->KeySub["bag"]->Index, 1u);

  ASSERT_TRUE(Get(GetReq("p1", "bag")).ok());
  PutRequSub list;
  list.ListVal = 2;
  list.SubVal = {{"x", "1"}, {"y", "2"}, {"z", "3"}};
  p = Put(PutReq("p1", {{"bag", list}}));
  ASSERT_TRUE(p.ok());
  const std::string k0(22, '0'), k1 = std::string(21, '0') + "1", k2 = std::string(21, '0') + "2";
  EXPECT_EQ(p->IDKey["p1"]->KeySub["bag"]->SubVal, (M{{k0, "2"}, {k1, "3"}}));
  EXPECT_EQ(p->IDKey["p1"]->KeySub["bag"]->Index, 2u);

  ASSERT_TRUE(Get(GetReq("p1", "bag")).ok());
  PutRequSub more;
  more.ListVal = 2;
  more.SubVal = {{"w", "4"}};
  p = Put(PutReq("p1", {{"bag", more}}));
  EXPECT_EQ(p->IDKey["p1"]->KeySub["bag"]->SubVal, (M{{k0, ""}, {k2, "4"}}));
  g = Get(GetReq("p1", "bag"));
  EXPECT_EQ(g->IDKey["p1"]->KeySub["bag"]->SubVal, (M{{k1, "3"}, {k2, "4"}}));
  EXPECT_EQ(Put(PutReq("p1", "bag"))->IDKey["p1"]->KeySub["bag"]->Index, 3u);
  // A put without a get finds the lock free: nothing written, version 0 in the reply.
  EXPECT_EQ(Put(PutReq("p1", "bag", {{"q", "1"}}))->IDKey["p1"]->KeySub["bag"]->Index, 0u);
}

// Another connection waits for the lock; on one connection a waiting get does not hold up the
// put that frees it.
TEST_F(Node, MutualExclusionAcrossAndWithinConnections) {
  Start();
  auto a = Dial(), b = Dial();
  ASSERT_TRUE(Get(GetReq("hot", "k"), a).ok());
  auto waiting_b = AsyncGet(b, GetReq("hot", "k"));
  EXPECT_FALSE(Ready(waiting_b, 300ms));  // parked first
  auto waiting_a = AsyncGet(a, GetReq("hot", "k"));
  EXPECT_FALSE(Ready(waiting_a, 200ms));
  ASSERT_TRUE(Put(PutReq("hot", "k", {{"v", "1"}}), a).ok());
  ASSERT_TRUE(Ready(waiting_b, 5s));
  EXPECT_EQ(waiting_b.get()->IDKey["hot"]->KeySub["k"]->SubVal, (M{{"v", "1"}}));
  EXPECT_FALSE(Ready(waiting_a, 200ms));
  ASSERT_TRUE(Put(PutReq("hot", "k", {{"v", "2"}}), b).ok());
  ASSERT_TRUE(Ready(waiting_a, 5s));
  EXPECT_EQ(waiting_a.get()->IDKey["hot"]->KeySub["k"]->SubVal, (M{{"v", "2"}}));
  ASSERT_TRUE(Put(PutReq("hot", "k"), a).ok());
}

TEST_F(Node, KillAndRestartKeepsCommittedChanges) {
  Start();
  for (int i = 0; i < 50; ++i) Write("id" + std::to_string(i), "k", {{"n", std::to_string(i)}});
  EXPECT_EQ(Write("id7", "k", {{"n", "again"}}), 2u);
  std::this_thread::sleep_for(500ms);  // the commit task writes an idle node's changes at once
  node_->stop(SIGKILL);
  for (auto& c : clients_) c->Stop();
  main_.reset();
  Start();
  for (int i = 0; i < 50; ++i) {
    std::string id = "id" + std::to_string(i);
    auto g = Get(GetReq(id, "k"));
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->IDKey[id]->KeySub["k"]->SubVal, (M{{"n", i == 7 ? "again" : std::to_string(i)}}));
    auto p = Put(PutReq(id, "k", {{"n", "x"}}));
    EXPECT_EQ(p->IDKey[id]->KeySub["k"]->Index, i == 7 ? 3u : 2u);
  }
}

// With the shortest time-out an abandoned lock passes to the waiter within a few seconds, and the
// old holder's late put cannot release the new holder's lock.
TEST_F(Node, AbandonedLockExpires) {
  Start({"-timeout", "0"});
  auto a = Dial(), b = Dial(), c = Dial();
  ASSERT_TRUE(Get(GetReq("u", "k"), a).ok());
  auto waiting_b = AsyncGet(b, GetReq("u", "k"));
  ASSERT_TRUE(Ready(waiting_b, 5s)) << node_->output();
  ASSERT_TRUE(waiting_b.get().ok());
  auto late = Put(PutReq("u", "k", {{"stale", "1"}}), a);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->IDKey["u"]->KeySub["k"]->Index, 0u);
  auto waiting_c = AsyncGet(c, GetReq("u", "k"));
  EXPECT_FALSE(Ready(waiting_c, 300ms));  // b still holds it
  ASSERT_TRUE(Put(PutReq("u", "k", {{"fresh", "1"}}), b).ok());
  ASSERT_TRUE(Ready(waiting_c, 5s));
  EXPECT_EQ(waiting_c.get()->IDKey["u"]->KeySub["k"]->SubVal, (M{{"fresh", "1"}}));
}

// A caller that goes away while it holds a lock (an api node killed in the middle of a call)
// leaves nothing behind: with the default time-out of ten minutes the waiter on another
// connection gets the lock as soon as the connection is gone, and the dead caller's put, sent
// again over a new connection, cannot free it.
TEST_F(Node, LockOfAClosedConnectionPassesOnAtOnce) {
  Start();
  auto a = Dial(), b = Dial();
  ASSERT_TRUE(Get(GetReq("u", "k"), a).ok());
  auto waiting_b = AsyncGet(b, GetReq("u", "k"));
  EXPECT_FALSE(Ready(waiting_b, 300ms));
  a->Stop();
  ASSERT_TRUE(Ready(waiting_b, 2s)) << node_->output();
  ASSERT_TRUE(waiting_b.get().ok());
  auto late = Put(PutReq("u", "k", {{"stale", "1"}}), Dial());
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->IDKey["u"]->KeySub["k"]->Index, 0u);
  auto c = Dial();
  auto waiting_c = AsyncGet(c, GetReq("u", "k"));
  EXPECT_FALSE(Ready(waiting_c, 300ms));  // b still holds it
  ASSERT_TRUE(Put(PutReq("u", "k", {{"fresh", "1"}}), b).ok());
  ASSERT_TRUE(Ready(waiting_c, 5s));
  EXPECT_EQ(waiting_c.get()->IDKey["u"]->KeySub["k"]->SubVal, (M{{"fresh", "1"}}));
  EXPECT_NE(node_->output().find("lock of a closed connection handed on"), std::string::npos);
}

TEST_F(Node, HostileNamesGetErrorsAndTheNodeServesOn) {
  Start();
  EXPECT_FALSE(Get(GetReq("u", "quorbConfig_jx8rD72Er")).ok());
  EXPECT_FALSE(Get(GetReq("u", std::string(40000, 'k'))).ok());
  ASSERT_TRUE(Get(GetReq("u", "k")).ok());
  for (const char* sub : {"", "quorbPutIndex", "quorbPutList"}) {
    auto p = Put(PutReq("u", "k", {{sub, "9"}}));
    EXPECT_FALSE(p.ok()) << sub;
  }
  PutAndUnlockRequ null_rec;
  null_rec.IDKey["u"] = nullptr;
  EXPECT_EQ(Put(null_rec).error().text(), "null record in request");
  EXPECT_EQ(Put(PutReq("u", "k", {{"ok", "1"}}))->IDKey["u"]->KeySub["k"]->Index, 1u);
  EXPECT_EQ(Write("u", "k", {{"ok", "2"}}), 2u);
}

TEST_F(Node, StopEndsWaitsAndCommits) {
  Start();
  auto a = Dial(), b = Dial();
  Write("u", "k", {{"v", "kept"}});
  ASSERT_TRUE(Get(GetReq("u", "k"), a).ok());
  auto waiting = AsyncGet(b, GetReq("u", "k"));
  EXPECT_FALSE(Ready(waiting, 200ms));
  ::kill(node_->pid(), SIGTERM);
  ASSERT_TRUE(Ready(waiting, 10s));
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "shutting down");
  auto status = node_->wait(10s);
  ASSERT_TRUE(status.has_value()) << node_->output();
  EXPECT_EQ(testsupport::ExitCode(*status), 1);
  std::string out = node_->output();
  auto stop = out.find("svr stop\n"), ok = out.find("svr stop ok");
  EXPECT_NE(stop, std::string::npos) << out;
  EXPECT_NE(ok, std::string::npos) << out;
  EXPECT_LT(stop, ok);
  for (auto& c : clients_) c->Stop();
  main_.reset();
  Start();
  auto g = Get(GetReq("u", "k"));
  EXPECT_EQ(g->IDKey["u"]->KeySub["k"]->SubVal, (M{{"v", "kept"}}));
}

}  // namespace
}  // namespace quorbex
