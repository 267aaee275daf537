#include "internal/db/service/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/db/service/names.h"
#include "pagestore/pagestore.h"

namespace quorbex::service {
namespace {

namespace asio = boost::asio;
using namespace modbridge;
using M = std::map<std::string, std::string>;

GetAndLockRequ GetReq(const std::string& id, const std::string& key, GetRequSub sub = {}) {
  GetAndLockRequ r;
  r.IDKey[id] = std::make_shared<GetRequKey>();
  r.IDKey[id]->KeySub[key] = std::make_shared<GetRequSub>(std::move(sub));
  return r;
}

PutAndUnlockRequ PutReq(const std::string& id, const std::string& key, PutRequSub sub = {}) {
  PutAndUnlockRequ r;
  r.IDKey[id] = std::make_shared<PutRequKey>();
  r.IDKey[id]->KeySub[key] = std::make_shared<PutRequSub>(std::move(sub));
  return r;
}

struct Node : ::testing::Test {
  std::string dir;
  asio::io_context io;
  std::unique_ptr<Service> svc;

  void SetUp() override {
    char tmpl[] = "/tmp/dbsvc_test_XXXXXX";
    dir = mkdtemp(tmpl);
    Open();
  }
  void TearDown() override {
    svc.reset();
    std::filesystem::remove_all(dir);
  }
  void Open(int64_t timeout = 10) {
    auto db = pagestore::DB::Open(dir + "/n.db", 0600);
    ASSERT_TRUE(db.ok()) << db.error().text();
    svc = std::make_unique<Service>(io.get_executor(), WrapStore(std::move(*db)), timeout);
  }
  void Reopen() {
    svc.reset();
    Open();
  }

  template <class T>
  T Run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.restart();
    while (!out) io.run_for(std::chrono::milliseconds(5));
    return std::move(*out);
  }
  Result<GetAndLockResp> Get(const GetAndLockRequ& r, ConnId c = 1) {
    return Run(svc->GetAndLock(c, r));
  }
  Result<PutAndUnlockResp> Put(const PutAndUnlockRequ& r, ConnId c = 1) {
    return Run(svc->PutAndUnlock(c, r));
  }
  GetRespSub GetSub(const std::string& id, const std::string& key, GetRequSub sub = {}) {
    auto r = Get(GetReq(id, key, std::move(sub)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return *r->IDKey.at(id)->KeySub.at(key);
  }
  PutRespSub PutSub(const std::string& id, const std::string& key, PutRequSub sub = {}) {
    auto r = Put(PutReq(id, key, std::move(sub)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return *r->IDKey.at(id)->KeySub.at(key);
  }
  // What the store file holds for a pair, reserved entries included.
  M Stored(const std::string& key, const std::string& id) {
    svc.reset();
    M out;
    auto db = pagestore::DB::Open(dir + "/n.db", 0600);
    EXPECT_TRUE(db.ok());
    (*db)->View([&](pagestore::Tx& tx) -> Error {
      auto* kb = tx.Bucket(key);
      auto* ib = kb ? kb->Child(id) : nullptr;
      if (ib) {
        ib->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
          out[std::string(k)] = v ? std::string(*v) : "<bucket>";
          return {};
        });
      }
      return {};
    });
    db->reset();
    Open();
    return out;
  }
};

PutRequSub Vals(M m) {
  PutRequSub s;
  s.SubVal = std::move(m);
  return s;
}

// A store whose commits wait while the gate is closed.
class GatedStore : public Store {
 public:
  GatedStore(std::unique_ptr<Store> inner, std::atomic<bool>& open) : inner_(std::move(inner)), open_(open) {}
  Error CreateKeyBucket(std::string_view key) override { return inner_->CreateKeyBucket(key); }
  Error LoadPair(std::string_view key, std::string_view id, Pair& p) override { return inner_->LoadPair(key, id, p); }
  Error Commit(std::vector<CommitData>& batch) override {
    while (!open_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return inner_->Commit(batch);
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<Store> inner_;
  std::atomic<bool>& open_;
};

// A put is answered only once its change is in the store: a node killed right after answering
// must not lose an acknowledged write.
TEST_F(Node, PutAnswersOnlyOnceItsWriteIsInTheStore) {
  svc.reset();
  std::atomic<bool> open{true};
  auto db = pagestore::DB::Open(dir + "/n.db", 0600);
  ASSERT_TRUE(db.ok());
  svc = std::make_unique<Service>(io.get_executor(), std::make_unique<GatedStore>(WrapStore(std::move(*db)), open), 10);
  GetSub("u1", "bag");
  open = false;
  std::optional<Result<PutAndUnlockResp>> out;
  const PutAndUnlockRequ put = PutReq("u1", "bag", Vals(M{{"coins", "7"}}));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await svc->PutAndUnlock(1, put)); }, asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(out.has_value()) << "answered before the store write";
  open = true;
  while (!out) io.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(out->ok()) << out->error().text();
  EXPECT_EQ(Stored("bag", "u1").at("coins"), "7");
}

TEST_F(Node, MissingPairReleasedGetsVersionOneAndABucket) {
  auto g = GetSub("u1", "bag", [] { GetRequSub s; s.Len = true; s.Sum = true; return s; }());
  EXPECT_EQ(g, GetRespSub{});
  EXPECT_EQ(PutSub("u1", "bag").Index, 1u);
  EXPECT_EQ(Stored("bag", "u1"), (M{{"quorbPutIndex", "1"}, {"quorbPutList", std::string(kFirstListKey)}}));
}

TEST_F(Node, VersionsAndValuesSurviveTheStore) {
  GetSub("u1", "bag");
  EXPECT_EQ(PutSub("u1", "bag", Vals({{"a", "1"}, {"b", "2"}})).Index, 1u);
  GetSub("u1", "bag");
  EXPECT_EQ(PutSub("u1", "bag").Index, 1u);  // a release without writes changes nothing
  GetSub("u1", "bag");
  EXPECT_EQ(PutSub("u1", "bag", Vals({{"a", ""}, {"c", "3"}})).Index, 2u);
  Reopen();
  EXPECT_EQ(GetSub("u1", "bag").SubVal, (M{{"b", "2"}, {"c", "3"}}));
  PutRequSub clear;
  clear.Clear = true;
  EXPECT_EQ(PutSub("u1", "bag", clear).Index, 3u);
  EXPECT_EQ(Stored("bag", "u1"),
            (M{{"quorbPutIndex", "3"}, {"quorbPutList", std::string(kFirstListKey)}}));
}

TEST_F(Node, ClearWithValuesKeepsOnlyThem) {
  GetSub("u", "k");
  PutSub("u", "k", Vals({{"a", "1"}, {"b", "2"}}));
  GetSub("u", "k");
  PutRequSub s = Vals({{"c", "3"}});
  s.Clear = true;
  PutSub("u", "k", s);
  EXPECT_EQ(GetSub("u", "k").SubVal, (M{{"c", "3"}}));
  PutSub("u", "k");
  M st = Stored("k", "u");
  EXPECT_EQ(st.at("c"), "3");
  EXPECT_EQ(st.size(), 3u);
}

TEST_F(Node, ListKeysAndCounterReachTheStore) {
  GetSub("u", "l");
  PutRequSub s = Vals({{"x", "first"}, {"y", "second"}});
  s.List = true;
  auto r = PutSub("u", "l", s);
  std::string k0(kFirstListKey), k1 = std::string(21, '0') + "1", k2 = std::string(21, '0') + "2";
  EXPECT_EQ(r.SubVal, (M{{k0, "first"}, {k1, "second"}}));
  EXPECT_EQ(r.Index, 1u);
  EXPECT_EQ(Stored("l", "u"), (M{{k0, "first"}, {k1, "second"}, {"quorbPutIndex", "1"}, {"quorbPutList", k2}}));
  // After a restart the counter goes on from the stored one.
  GetSub("u", "l");
  PutRequSub t = Vals({{"z", "third"}});
  t.ListVal = 2;
  EXPECT_EQ(PutSub("u", "l", t).SubVal, (M{{k0, ""}, {k2, "third"}}));
}

TEST_F(Node, LinkedKeyFollowsListMaster) {
  GetAndLockRequ g;
  g.IDKey["u"] = std::make_shared<GetRequKey>();
  g.IDKey["u"]->KeySub["items"] = std::make_shared<GetRequSub>();
  g.IDKey["u"]->KeySub["meta"] = std::make_shared<GetRequSub>();
  ASSERT_TRUE(Get(g).ok());
  PutAndUnlockRequ p;
  p.IDKey["u"] = std::make_shared<PutRequKey>();
  auto master = std::make_shared<PutRequSub>(Vals({{"n1", "sword"}, {"n2", "shield"}}));
  master->ListVal = 1;
  master->LinkMaster = "T";
  auto slave = std::make_shared<PutRequSub>(Vals({{"n1", "s-meta"}, {"n2", "sh-meta"}}));
  slave->LinkSlave = "T";
  // The slave sorts before its master; masters are still handled first.
  p.IDKey["u"]->KeySub["items"] = master;
  p.IDKey["a-meta"];
  p.IDKey.erase("a-meta");
  p.IDKey["u"]->KeySub["meta"] = slave;
  auto r = Put(p);
  ASSERT_TRUE(r.ok());
  std::string k0(kFirstListKey);
  EXPECT_EQ(r->IDKey["u"]->KeySub["items"]->SubVal, (M{{k0, "shield"}}));
  EXPECT_EQ(r->IDKey["u"]->KeySub["meta"]->SubVal, (M{{k0, "sh-meta"}}));
}

TEST_F(Node, HostileNamesAreRefusedBeforeLocking) {
  std::string huge(kMaxStoreKey + 1, 'x');
  struct Case {
    const char* name;
    GetAndLockRequ get;
    PutAndUnlockRequ put;
  } cases[] = {
      {"config bucket as key", GetReq("u", std::string(kConfigBucket)), PutReq("u", std::string(kConfigBucket))},
      {"long key", GetReq("u", huge), PutReq("u", huge)},
      {"long id", GetReq(huge, "k"), PutReq(huge, "k")},
      {"empty sub", {}, PutReq("u", "k", Vals({{"", "v"}}))},
      {"index sub", {}, PutReq("u", "k", Vals({{"quorbPutIndex", "9"}}))},
      {"list sub", {}, PutReq("u", "k", Vals({{"quorbPutList", "z"}}))},
      {"long sub", {}, PutReq("u", "k", Vals({{huge, "v"}}))},
  };
  for (auto& c : cases) {
    if (!c.get.IDKey.empty()) {
      EXPECT_FALSE(Get(c.get).ok()) << c.name;
    }
    GetSub("u", "k");  // the node serves on, and the pair is free again after each case
    EXPECT_FALSE(Put(c.put).ok()) << c.name;
    EXPECT_EQ(PutSub("u", "k").Index, 1u) << c.name;
  }
  GetAndLockRequ null_get;
  null_get.IDKey["u"] = nullptr;
  EXPECT_EQ(Get(null_get).error().text(), "null record in request");
  PutAndUnlockRequ null_put = PutReq("u", "k");
  null_put.IDKey["u"]->KeySub["k"] = nullptr;
  EXPECT_EQ(Put(null_put).error().text(), "null record in request");
  EXPECT_TRUE(svc->table().Find(std::string(kConfigBucket)) == nullptr);
}

TEST_F(Node, EmptyNamesAreSkipped) {
  GetAndLockRequ g = GetReq("", "k");
  g.IDKey["u"] = std::make_shared<GetRequKey>();
  g.IDKey["u"]->KeySub[""] = std::make_shared<GetRequSub>();
  auto r = Get(g);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->IDKey.size(), 1u);
  EXPECT_TRUE(r->IDKey["u"]->KeySub.empty());
}

// A failed list write answers with the error and leaves no lock behind, its own or a later one's.
TEST_F(Node, FailedPutFreesEveryLock) {
  // A pair whose stored counter is not a list key.
  svc.reset();
  {
    auto db = pagestore::DB::Open(dir + "/n.db", 0600);
    (*db)->Update([](pagestore::Tx& tx) -> Error {
      auto kb = tx.CreateBucketIfNotExists("a");
      auto ib = (*kb)->CreateBucket("u");
      return (*ib)->Put("subk", "v");
    });
  }
  Open();
  GetAndLockRequ g = GetReq("u", "a");
  g.IDKey["u"]->KeySub["b"] = std::make_shared<GetRequSub>();
  ASSERT_TRUE(Get(g).ok());
  PutAndUnlockRequ p = PutReq("u", "a", [] { PutRequSub s = Vals({{"n", "v"}}); s.List = true; return s; }());
  p.IDKey["u"]->KeySub["b"] = std::make_shared<PutRequSub>(Vals({{"x", "1"}}));
  EXPECT_EQ(Put(p).error().text(), "bad base string");
  // Both pairs are free: a new get does not wait.
  ASSERT_TRUE(Get(g).ok());
  EXPECT_EQ(GetSub("u", "c").SubVal, M{});
  PutSub("u", "c");
  auto* pa = svc->table().Find("a")->Find("u").get();
  EXPECT_TRUE(pa->locked);
  Put(PutReq("u", "a"));
  EXPECT_FALSE(pa->locked);
}

// A lock belongs to its connection: when that connection closes the lock passes to the next
// caller at once, and neither the old holder's late put (an api node that reconnected sends it
// on another connection) nor a put from a connection that never held the lock writes anything or
// frees the new holder's lock.
TEST_F(Node, ClosedConnectionsLockPassesOnAndItsLatePutIsRefused) {
  PutSub("u", "k", Vals({{"a", "before"}}));  // never locked: nothing
  ASSERT_TRUE(Get(GetReq("u", "k"), 1).ok());
  std::optional<Result<GetAndLockResp>> waiting;
  const GetAndLockRequ again = GetReq("u", "k");
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { waiting.emplace(co_await svc->GetAndLock(2, again)); }, asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waiting);

  EXPECT_EQ(svc->DropConnection(1), 1);
  for (int i = 0; i < 200 && !waiting; ++i) io.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting && waiting->ok());
  for (ConnId late : {ConnId{1}, ConnId{3}}) {
    auto r = Put(PutReq("u", "k", Vals({{"a", "late"}})), late);
    ASSERT_TRUE(r.ok()) << late;
    EXPECT_EQ(r->IDKey.at("u")->KeySub.at("k")->Index, 0u) << late;
    EXPECT_TRUE(svc->table().Find("k")->Find("u")->locked) << late;
  }
  auto fresh = Put(PutReq("u", "k", Vals({{"a", "fresh"}})), 2);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->IDKey.at("u")->KeySub.at("k")->Index, 1u);
  EXPECT_EQ(GetSub("u", "k").SubVal, (M{{"a", "fresh"}}));
  PutSub("u", "k");
  EXPECT_EQ(svc->DropConnection(2), 0);
}

TEST_F(Node, PutWithoutLockChangesNothing) {
  EXPECT_EQ(PutSub("u", "k", Vals({{"a", "1"}})).Index, 0u);  // never locked
  GetSub("u", "k");
  PutSub("u", "k", Vals({{"a", "1"}}));
  EXPECT_EQ(PutSub("u", "k", Vals({{"a", "2"}})).Index, 0u);  // second put: lock is free
  EXPECT_EQ(GetSub("u", "k").SubVal, (M{{"a", "1"}}));
}

}  // namespace
}  // namespace quorbex::service
