#include "admitto/internal/login/auth.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/base/login_record.h"
#include "common/codec/json.h"
#include "tests/support/process.h"

namespace quorbex::admitto::login {
namespace {

constexpr std::string_view kKey = "k3y";
constexpr int64_t kNow = 1'700'000'000'000'000;

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = pagestore::DB::Open(dir.file("login.db"));
    ASSERT_TRUE(db.ok());
    file = std::move(db.value());
    store = std::make_unique<db::AccountStore>(file.get(), "player:");
    ASSERT_TRUE(store->CreateRoots().ok());
  }

  // A platform credential as the guest program signs it.
  static common::LoginByLoginOrPlatform credential(std::string pid, int64_t ts, const char* info = nullptr) {
    common::LoginByLoginOrPlatform r;
    r.PID = std::move(pid);
    r.Platform = "guest";
    r.TimestampMicro = ts;
    if (info) r.Info = std::make_shared<std::string>(info);
    r.Token = common::PlatformToken(ts, r.PID, r.Platform, r.Info.get(), kKey);
    return r;
  }

  Answer post(const common::LoginByLoginOrPlatform& r, int64_t now = kNow) {
    return auth(*store, kKey, codec::json::Marshal(r), now);
  }

  static base::LoginRequ2ws decode(const Answer& a) {
    base::LoginRequ2ws out;
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    EXPECT_TRUE(codec::json::Unmarshal(a.body, out).ok()) << a.body;
    return out;
  }

  testsupport::TempDir dir;
  std::unique_ptr<pagestore::DB> file;
  std::unique_ptr<db::AccountStore> store;
};

TEST_F(AuthTest, PlatformLoginSignsRecordAndListsKeptTokens) {
  base::LoginRequ2ws first = decode(post(credential("alice", kNow - 5)));
  EXPECT_EQ(first.TimestampMicro, kNow);
  EXPECT_TRUE(base::LoginTokenValid(first, kKey));
  ASSERT_EQ(first.Keeps.size(), 1u);
  EXPECT_EQ(first.Keeps[0], common::KeepHash(first.DBToken, kKey));

  base::LoginRequ2ws second = decode(post(credential("alice", kNow - 5)));
  EXPECT_EQ(second.UID, first.UID);
  ASSERT_EQ(second.Keeps.size(), 2u);
  EXPECT_EQ(second.Keeps[0], common::KeepHash(first.DBToken, kKey));
  EXPECT_EQ(second.Keeps[1], common::KeepHash(second.DBToken, kKey));

  // Both Platform and UID given: the platform path, UID and DBToken ignored.
  auto both = credential("alice", kNow);
  both.UID = "player:someone-else";
  both.DBToken = "forged";
  base::LoginRequ2ws third = decode(post(both));
  EXPECT_EQ(third.UID, first.UID);
  EXPECT_NE(third.DBToken, "forged");
}

TEST_F(AuthTest, RejectedCredentialsGetAnEmptyAnswer) {
  auto bad_sig = credential("bob", kNow);
  bad_sig.Token[0] = bad_sig.Token[0] == 'a' ? 'b' : 'a';
  auto wrong_key = credential("bob", kNow);
  wrong_key.Token = common::PlatformToken(kNow, "bob", "guest", nullptr, "other");
  auto info_added = credential("bob", kNow);  // signed without Info, sent with one
  info_added.Info = std::make_shared<std::string>("x");
  auto no_pid = credential("", kNow);
  auto huge_ts = credential("bob", std::numeric_limits<int64_t>::max());
  struct Case {
    const char* name;
    common::LoginByLoginOrPlatform r;
  } cases[] = {
      {"signature", bad_sig},
      {"key", wrong_key},
      {"info added", info_added},
      {"empty PID", no_pid},
      {"older than 10 s", credential("bob", kNow - kMaxAgeMicro - 1)},
      {"stamp that overflows", huge_ts},
  };
  for (const auto& c : cases) {
    Answer a = post(c.r);
    EXPECT_EQ(a.status, 200u) << c.name;
    EXPECT_EQ(a.body, "") << c.name;
  }
  // Nothing was created by the refused attempts.
  file->View([](pagestore::Tx& tx) -> Error {
    auto* g = tx.Bucket(db::kPlatformBucket)->Child("guest");
    EXPECT_TRUE(!g || !g->Get("bob"));
    return {};
  });
}

TEST_F(AuthTest, AgeLimitIsInclusiveAndFutureStampsPass) {
  EXPECT_NE(post(credential("carol", kNow - kMaxAgeMicro)).body, "");
  EXPECT_EQ(post(credential("carol", kNow - kMaxAgeMicro - 1)).body, "");
  EXPECT_NE(post(credential("carol", kNow + 3600'000'000)).body, "");
}

TEST_F(AuthTest, NullAndEmptyInfoSignAlikeButOnlyEmptyReplaces) {
  EXPECT_EQ(credential("dave", kNow).Token, credential("dave", kNow, "").Token);
  EXPECT_EQ(decode(post(credential("dave", kNow, "hello"))).Info, "hello");
  EXPECT_EQ(decode(post(credential("dave", kNow))).Info, "hello");
  EXPECT_EQ(decode(post(credential("dave", kNow, ""))).Info, "");
}

TEST_F(AuthTest, TokenLoginWithNewestTokensOnly) {
  base::LoginRequ2ws a = decode(post(credential("erin", kNow, "info")));
  base::LoginRequ2ws b = decode(post(credential("erin", kNow)));
  base::LoginRequ2ws c = decode(post(credential("erin", kNow)));

  common::LoginByLoginOrPlatform by_token;
  by_token.UID = c.UID;
  by_token.DBToken = b.DBToken;
  Answer ok = auth(*store, kKey, codec::json::Marshal(by_token), kNow + 1);
  base::LoginRequ2ws got = decode(ok);
  EXPECT_EQ(got.UID, c.UID);
  EXPECT_EQ(got.DBToken, b.DBToken);
  EXPECT_EQ(got.Info, "info");
  EXPECT_EQ(got.TimestampMicro, kNow + 1);
  EXPECT_TRUE(base::LoginTokenValid(got, kKey));
  EXPECT_NE(ok.body.find("\"Keeps\":null"), std::string::npos) << ok.body;

  struct Case {
    std::string uid, token;
  } refused[] = {{c.UID, a.DBToken}, {"", c.DBToken}, {c.UID, ""}, {"player:nobody", c.DBToken}};
  for (const auto& r : refused) {
    common::LoginByLoginOrPlatform q;
    q.UID = r.uid;
    q.DBToken = r.token;
    Answer x = auth(*store, kKey, codec::json::Marshal(q), kNow);
    EXPECT_EQ(x.status, 200u);
    EXPECT_EQ(x.body, "") << r.uid << " " << r.token;
  }
}

TEST_F(AuthTest, UndecodableBodyIs400) {
  for (std::string_view body : {"", "not json", "[1,2]", R"({"TimestampMicro":"soon"})", R"({"PID":1})"}) {
    Answer a = auth(*store, kKey, body, kNow);
    EXPECT_EQ(a.status, 400u) << body;
    EXPECT_EQ(a.body, "");
  }
}

}  // namespace
}  // namespace quorbex::admitto::login
