#include "admitto/db/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "common/base/ksuid.h"
#include "pagestore/backup/fetch_test_util.h"
#include "tests/support/process.h"

namespace quorbex::admitto::db {
namespace {

const std::regex kUID("^player:[0-9A-Za-z]{27}$");
const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}$)");

// The whole account file as plain data, to compare against what the operations promise.
struct Account {
  std::string info;
  bool has_login_time = false;
  std::map<std::string, std::string> tokens;  // token -> time text
};

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = pagestore::DB::Open(dir.file("login.db"));
    ASSERT_TRUE(db.ok()) << db.error().text();
    file = std::move(db.value());
    store = std::make_unique<AccountStore>(file.get(), "player:");
    ASSERT_TRUE(store->CreateRoots().ok());
  }

  PlatformLogin login(const std::string& pid, const std::string* info = nullptr,
                      const std::string& platform = "guest") {
    auto r = store->DbGetUIDbyPUID(platform, pid, info);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : PlatformLogin{};
  }

  Account account(const std::string& uid) {
    Account a;
    EXPECT_TRUE(file->View([&](pagestore::Tx& tx) -> Error {
                      auto* u = tx.Bucket(kUIDBucket)->Child(uid);
                      if (!u) return Error("no user bucket");
                      if (auto v = u->Get(kInfoKey)) a.info = std::string(*v);
                      if (auto v = u->Get(kLoginTimeKey)) {
                        a.has_login_time = true;
                        EXPECT_TRUE(std::regex_match(std::string(*v), kTime)) << *v;
                      }
                      return u->Child(kTokenBucket)->ForEach([&](auto k, auto v) -> Error {
                        a.tokens[std::string(k)] = std::string(v.value_or("?"));
                        return {};
                      });
                    }).ok());
    return a;
  }

  std::string platform_entry(const std::string& platform, const std::string& pid) {
    std::string out;
    file->View([&](pagestore::Tx& tx) -> Error {
      if (auto* p = tx.Bucket(kPlatformBucket)->Child(platform))
        if (auto v = p->Get(pid)) out = std::string(*v);
      return {};
    });
    return out;
  }

  testsupport::TempDir dir;
  std::unique_ptr<pagestore::DB> file;
  std::unique_ptr<AccountStore> store;
};

TEST_F(AccountStoreTest, FirstLoginCreatesAccountWithOneToken) {
  PlatformLogin r = login("alice");
  EXPECT_TRUE(std::regex_match(r.uid, kUID)) << r.uid;
  ASSERT_EQ(r.keeps.size(), 1u);
  EXPECT_EQ(r.keeps[0].size(), base::kKsuidTextSize);
  EXPECT_EQ(r.info, "");
  EXPECT_EQ(platform_entry("guest", "alice"), r.uid);
  Account a = account(r.uid);
  EXPECT_EQ(a.info, "");
  EXPECT_TRUE(a.has_login_time);
  ASSERT_EQ(a.tokens.size(), 1u);
  EXPECT_EQ(a.tokens.begin()->first, r.keeps[0]);
  EXPECT_TRUE(std::regex_match(a.tokens.begin()->second, kTime)) << a.tokens.begin()->second;
}

// Logins in quick succession, many within one second: every login keeps the token handed out by
// the one before it and the new one, and only those two stay in the store.
TEST_F(AccountStoreTest, TokensRotateKeepingTheTwoNewest) {
  std::vector<std::string> issued;
  std::string uid;
  for (int i = 0; i < 30; ++i) {
    PlatformLogin r = login("bob");
    if (i == 0) uid = r.uid;
    ASSERT_EQ(r.uid, uid);
    issued.push_back(r.keeps.back());
    if (i == 0) {
      ASSERT_EQ(r.keeps.size(), 1u);
      continue;
    }
    ASSERT_EQ(r.keeps.size(), 2u);
    ASSERT_EQ(r.keeps[0], issued[i - 1]) << "login " << i << " dropped the previous login's token";
    std::set<std::string> stored;
    for (const auto& [k, v] : account(uid).tokens) stored.insert(k);
    ASSERT_EQ(stored, (std::set<std::string>{issued[i - 1], issued[i]}));
  }
  EXPECT_TRUE(store->DbLoginRequ(uid, issued.back()).ok());
  EXPECT_TRUE(store->DbLoginRequ(uid, issued[issued.size() - 2]).ok());
  auto dropped = store->DbLoginRequ(uid, issued[issued.size() - 3]);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().text(), "not found token");
}

TEST_F(AccountStoreTest, InfoNullKeepsEmptyReplaces) {
  std::string hello = "hello", empty, other = "other";
  struct Step {
    const std::string* info;
    std::string want;
  } steps[] = {{&hello, "hello"}, {nullptr, "hello"}, {&empty, ""}, {nullptr, ""}, {&other, "other"}};
  std::string uid;
  for (const auto& s : steps) {
    PlatformLogin r = login("carol", s.info);
    uid = r.uid;
    EXPECT_EQ(r.info, s.want);
    EXPECT_EQ(account(uid).info, s.want);
  }
  auto info = store->DbLoginRequ(uid, account(uid).tokens.begin()->first);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value(), "other");
}

TEST_F(AccountStoreTest, TokenLoginChangesNoToken) {
  PlatformLogin r = login("dave");
  Account before = account(r.uid);
  ASSERT_TRUE(store->DbLoginRequ(r.uid, r.keeps[0]).ok());
  ASSERT_TRUE(store->DbLoginRequ(r.uid, r.keeps[0]).ok());
  EXPECT_EQ(account(r.uid).tokens, before.tokens);
}

TEST_F(AccountStoreTest, EachPlatformHasItsOwnPlayers) {
  PlatformLogin g = login("erin", nullptr, "guest");
  PlatformLogin s = login("erin", nullptr, "steam");
  EXPECT_NE(g.uid, s.uid);
  EXPECT_EQ(login("erin", nullptr, "guest").uid, g.uid);
}

TEST_F(AccountStoreTest, ErrorsLeaveTheStoreUnchanged) {
  PlatformLogin r = login("frank");
  struct Case {
    std::string uid, token, want;
  } cases[] = {
      {"player:nobody", r.keeps[0], "not found uid"},
      {r.uid, "0000000000000000000000000000", "not found token"},
      {r.uid, r.keeps[0].substr(0, 26), "not found token"},
  };
  for (const auto& c : cases) {
    auto got = store->DbLoginRequ(c.uid, c.token);
    ASSERT_FALSE(got.ok()) << c.uid;
    EXPECT_EQ(got.error().text(), c.want);
  }

  // A platform entry whose user bucket is gone, and a user without a token bucket.
  ASSERT_TRUE(file->Update([&](pagestore::Tx& tx) -> Error {
                    if (Error e = tx.Bucket(kPlatformBucket)->Child("guest")->Put("ghost", "player:ghost")) return e;
                    auto u = tx.Bucket(kUIDBucket)->CreateBucket("player:bare");
                    if (!u.ok()) return u.error();
                    return tx.Bucket(kPlatformBucket)->Child("guest")->Put("bare", "player:bare");
                  }).ok());
  std::string info = "x";
  auto ghost = store->DbGetUIDbyPUID("guest", "ghost", &info);
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().text(), "not found uid");
  auto bare = store->DbGetUIDbyPUID("guest", "bare", &info);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().text(), "not found token bucket");
  auto bare_login = store->DbLoginRequ("player:bare", "t");
  ASSERT_FALSE(bare_login.ok());
  EXPECT_EQ(bare_login.error().text(), "not found token bucket");

  // A failing platform login rolls back the platform bucket it created.
  auto missing_user = store->DbGetUIDbyPUID("newplatform", std::string(40000, 'k'), nullptr);
  EXPECT_FALSE(missing_user.ok());
  EXPECT_EQ(platform_entry("newplatform", "x"), "");
  file->View([&](pagestore::Tx& tx) -> Error {
    EXPECT_EQ(tx.Bucket(kPlatformBucket)->Child("newplatform"), nullptr);
    return {};
  });
}

TEST(AccountStoreRoots, MissingRootBucketsAreNamed) {
  testsupport::TempDir dir;
  auto db = pagestore::DB::Open(dir.file("bare.db"));
  ASSERT_TRUE(db.ok());
  AccountStore s(db.value().get(), "player:");
  auto a = s.DbGetUIDbyPUID("guest", "p", nullptr);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "not found main platform");
  ASSERT_TRUE(db.value()->Update([](pagestore::Tx& tx) { return tx.CreateBucket(kPlatformBucket).error(); }).ok());
  a = s.DbGetUIDbyPUID("guest", "p", nullptr);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "not found main uid");
  auto b = s.DbLoginRequ("player:x", "t");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "not found main uid");
}

TEST(NewTokenAfter, SortsAfterEveryStoredToken) {
  std::string now = base::NewKSUID();
  std::array<uint8_t, 16> high{};
  high.fill(0xff);
  auto t = base::KsuidTime(base::ParseKsuid(now).value());
  std::string same_second_high = base::KsuidText(base::MakeKsuid(t, high));
  std::string future = base::KsuidText(base::MakeKsuid(t + 3600, high));
  for (const auto& stored : std::vector<std::vector<std::string>>{{}, {now}, {same_second_high}, {now, future}}) {
    std::string tok = NewTokenAfter(stored);
    EXPECT_EQ(tok.size(), base::kKsuidTextSize);
    for (const auto& s : stored) EXPECT_GT(tok, s);
  }
}

TEST(TimeText, LocalTimeWithColonOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1706745599123));  // 2024-01-31T23:59:59.123Z
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "2024-01-31T23:59:59.123+00:00"},
      {"CST-8", "2024-02-01T07:59:59.123+08:00"},
      {"NST+3:30", "2024-01-31T20:29:59.123-03:30"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(TimeText(t), c.want) << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The process store: file created 0600, root buckets, the backup endpoint and its URL file.
TEST(Init, OpensStoreAndServesBackup) {
  testsupport::TempDir dir;
  Mflie() = dir.file("accounts.db");
  Init();
  ASSERT_TRUE(Store().DbGetUIDbyPUID("guest", "gina", nullptr).ok());
  struct stat st{};
  ASSERT_EQ(::stat(Mflie().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((Mflie() + ".bakurl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string url = testsupport::ReadFile(Mflie() + ".bakurl");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(^http://localhost:(\d+)/backup$)"))) << url;
  auto got = backup::testing::Get(static_cast<uint16_t>(std::stoi(m[1])), "/backup");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(std::regex_match(got.headers["content-disposition"],
                               std::regex("attachment; filename=\"" + Mflie() + R"(\.\d{14}")")))
      << got.headers["content-disposition"];
  Close();

  // The copy is a store file holding the account.
  ASSERT_TRUE(testsupport::WriteFile(dir.file("copy.db"), got.body));
  auto copy = pagestore::DB::Open(dir.file("copy.db"));
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  copy.value()->View([](pagestore::Tx& tx) -> Error {
    auto* g = tx.Bucket(kPlatformBucket)->Child("guest");
    EXPECT_TRUE(g && g->Get("gina"));
    return {};
  });
}

}  // namespace
}  // namespace quorbex::admitto::db
