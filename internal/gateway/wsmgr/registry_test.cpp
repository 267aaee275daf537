// The registry against connections that record what is written to them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "common/base/gethash.h"
#include "common/rpc/testing.h"
#include "internal/gateway/wsmgr/registry.h"

namespace quorbex::wsmgr {
namespace {

using rpc::testing::Eventually;

class FakeConn : public CliConn {
 public:
  explicit FakeConn(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<ReadResult> ReadMessage(TimePoint) override { co_return ReadResult{0, "", Error("not read here")}; }
  Task<Error> WriteMessage(int type, std::string_view data, TimePoint) override {
    std::lock_guard lk(mu_);
    data_.emplace_back(data);
    co_return Error();
  }
  Task<Error> WriteControl(int type, std::string_view data, TimePoint) override {
    std::lock_guard lk(mu_);
    control_.emplace_back(data);
    control_at_ = Clock::now();
    co_return Error();
  }
  void EnableWriteCompression(bool) override {}
  Error SetCompressionLevel(int) override { return Error(); }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_at_ = Clock::now();
    closed_ = true;
  }
  void OnGone(std::function<void()>) override {}
  boost::asio::any_io_executor executor() override { return ex_; }

  std::vector<std::string> data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  std::vector<std::string> control() {
    std::lock_guard lk(mu_);
    return control_;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  Clock::duration close_delay() {
    std::lock_guard lk(mu_);
    return closed_at_ - control_at_;
  }

 private:
  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::vector<std::string> data_, control_;
  bool closed_ = false;
  TimePoint control_at_{}, closed_at_{};
};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : reg_("key") {
    reg_.SetPrinter([this](std::string_view l) { printed_.emplace_back(l); });
  }
  struct Sess {
    std::shared_ptr<FakeConn> conn;
    std::shared_ptr<Wscli> s;
  };
  Sess Add(const std::string& uid, const std::string& token, std::vector<std::string> keeps = {}) {
    auto c = std::make_shared<FakeConn>(io_.ex());
    return {c, reg_.New(c, uid, token, keeps)};
  }
  void Push(std::map<std::string, codec::Bytes> data) {
    proto::PushRequ p;
    p.Data = std::move(data);
    io_.Run(reg_.Message(p));
  }
  static std::string Close(std::string_view reason) { return std::string("\x03\xE8", 2) + std::string(reason); }

  rpc::testing::IoThreads io_{2};
  Registry reg_;
  std::vector<std::string> printed_;
};

TEST_F(RegistryTest, PushReachesOwnSessionsAndWatchersOnce) {
  Sess a1 = Add("a", "t1"), a2 = Add("a", "t2"), b = Add("b", "t3"), other = Add("c", "t4");
  ASSERT_FALSE(b.s->WatchOpen("a"));
  ASSERT_FALSE(a1.s->WatchOpen("a"));  // its own UID: it gets the push twice
  Push({{"a", codec::Bytes("P")}, {"nobody", codec::Bytes("Q")}});
  EXPECT_EQ(a1.conn->data(), (std::vector<std::string>{"P", "P"}));
  EXPECT_EQ(a2.conn->data(), std::vector<std::string>{"P"});
  EXPECT_EQ(b.conn->data(), std::vector<std::string>{"P"});
  EXPECT_TRUE(other.conn->data().empty());
}

TEST_F(RegistryTest, WatchAlreadyAndWatchClose) {
  Sess a = Add("a", "t1"), b = Add("b", "t2");
  ASSERT_FALSE(b.s->WatchOpen("a"));
  EXPECT_EQ(b.s->WatchOpen("a").text(), "watch already");
  EXPECT_EQ(reg_.Entries("a"), 2u);  // the refused open changed nothing
  b.s->WatchClose("a");
  b.s->WatchClose("a");  // no watch left: nothing happens
  EXPECT_EQ(printed_, std::vector<std::string>{"WatchClose a b"});
  EXPECT_EQ(reg_.Entries("a"), 1u);
  EXPECT_FALSE(b.s->WatchOpen("a"));
}

TEST_F(RegistryTest, KicksBySelfAndByOther) {
  struct Case {
    const char* name;
    std::string fresh_token;
    std::vector<std::string> keeps;
    std::vector<bool> kicked;  // old session with "tok", old with "tok2", the new one, a watcher
    const char* reason;
  } cases[] = {
      {"empty Keeps: same token, other PWD", "tok", {}, {true, false, false, false}, "kickBySelf"},
      {"Keeps with the new token only", "tok3", {base::GetHash("tok3key")}, {true, true, false, false}, "kickByOther"},
      {"Keeps without the new token", "tok3", {base::GetHash("nothing")}, {true, true, true, false}, "kickByOther"},
  };
  for (const auto& c : cases) {
    Registry reg("key");
    auto mk = [&](const std::string& uid, const std::string& tok) {
      auto conn = std::make_shared<FakeConn>(io_.ex());
      return Sess{conn, reg.New(conn, uid, tok, {})};
    };
    Sess old_same = mk("u", "tok"), old_other = mk("u", "tok2"), fresh = mk("u", c.fresh_token), watcher = mk("w", "tok");
    ASSERT_FALSE(watcher.s->WatchOpen("u"));
    base::LoginMsg m = fresh.s->key();
    m.Keeps = c.keeps;
    reg.Login(m);
    std::vector<Sess*> all{&old_same, &old_other, &fresh, &watcher};
    for (size_t i = 0; i < all.size(); ++i) {
      if (!c.kicked[i]) continue;
      ASSERT_TRUE(Eventually([&] { return all[i]->conn->closed(); }, std::chrono::milliseconds(5000)))
          << c.name << " #" << i;
      EXPECT_EQ(all[i]->conn->control(), std::vector<std::string>{Close(c.reason)}) << c.name << " #" << i;
      EXPECT_GE(all[i]->conn->close_delay(), std::chrono::milliseconds(990)) << c.name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    for (size_t i = 0; i < all.size(); ++i)
      if (!c.kicked[i]) {
        EXPECT_TRUE(all[i]->conn->control().empty() && !all[i]->conn->closed()) << c.name << " #" << i;
      }
  }
}

TEST_F(RegistryTest, UnwatchWithAndWithoutClear) {
  // Own sessions of "a" come first in the set; watchers of "a" from x (twice) and y.
  Sess a1 = Add("a", "t"), a2 = Add("a", "t"), x1 = Add("x", "t"), x2 = Add("x", "t"), y = Add("y", "t");
  for (auto* s : {&x1, &x2, &y}) ASSERT_FALSE(s->s->WatchOpen("a"));
  reg_.UnWatch(base::UnWatch{"a", "x", false});
  EXPECT_EQ(printed_, std::vector<std::string>{"UnWatch a x"});
  EXPECT_EQ(reg_.Entries("a"), 4u);  // one watcher of x left
  // The removed watcher's own list still holds the watch: closing it prints nothing, and it
  // may open the watch again.
  x1.s->WatchClose("a");
  EXPECT_EQ(printed_.size(), 1u);
  ASSERT_FALSE(x1.s->WatchOpen("a"));
  reg_.UnWatch(base::UnWatch{"a", "", true});
  EXPECT_EQ(printed_.size(), 4u);
  EXPECT_EQ(reg_.Entries("a"), 2u);  // own sessions stay
  Push({{"a", codec::Bytes("P")}});
  EXPECT_TRUE(x1.conn->data().empty() && x2.conn->data().empty() && y.conn->data().empty());
  reg_.UnWatch(base::UnWatch{"nobody", "", true});
}

TEST_F(RegistryTest, LastSessionLeavingRemovesTheSet) {
  Sess a = Add("a", "t"), b = Add("b", "t");
  ASSERT_FALSE(b.s->WatchOpen("a"));
  ASSERT_FALSE(b.s->WatchOpen("c"));
  EXPECT_EQ(reg_.Users(), 3u);
  a.s->Destroy();
  EXPECT_EQ(reg_.Users(), 3u);  // b still watches a
  b.s->Destroy();
  EXPECT_EQ(reg_.Users(), 0u);
  Push({{"a", codec::Bytes("P")}});
  EXPECT_TRUE(a.conn->data().empty());
}

}  // namespace
}  // namespace quorbex::wsmgr
