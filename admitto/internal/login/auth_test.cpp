#include "admitto/internal/login/auth.h"

#include "admitto/internal/guest/auth.h"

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

// Each signed record verifies only as its own kind. The forgeries are the readings under which a
// signer that joins fields without separators, with no kind, would accept another kind's record:
// a guest credential for a victim's UID as that UID's login record (DBToken "guest"), one for the
// name "alice" + "steam" as the steam account alice's credential (Info "guest"), a login record
// as a platform credential (PID = UID, Platform = DBToken).
TEST_F(AuthTest, ARecordOfOneKindNeverPassesTheCheckOfAnother) {
  base::LoginRequ2ws victim = decode(post(credential("alice", kNow)));
  // The steam account alice, created with a credential the platform signed.
  common::LoginByLoginOrPlatform steam = credential("alice", kNow);
  steam.Platform = "steam";
  steam.Token = common::PlatformToken(kNow, "alice", "steam", nullptr, kKey);
  base::LoginRequ2ws steam_owner = decode(post(steam));
  ASSERT_NE(steam_owner.UID, victim.UID);

  auto guest_credential = [](const std::string& name) {
    guest::Answer a = guest::auth(kKey, R"({"Name":")" + name + R"("})", kNow);
    common::Platform p;
    EXPECT_TRUE(codec::json::Unmarshal(a.body, p).ok()) << a.body;
    return p;
  };
  // Gateway-side check: a login record built from another kind's fields and Token.
  auto as_login_record = [](std::string uid, std::string db_token, std::string token) {
    base::LoginRequ2ws r;
    r.TimestampMicro = kNow;
    r.UID = std::move(uid);
    r.DBToken = std::move(db_token);
    r.Token = std::move(token);
    return base::LoginTokenValid(r, kKey);
  };
  // Login-side check: a platform credential; the answer's UID (empty when refused).
  auto as_credential = [&](std::string pid, std::string platform, const char* info, std::string token) {
    common::LoginByLoginOrPlatform q;
    q.TimestampMicro = kNow;
    q.PID = std::move(pid);
    q.Platform = std::move(platform);
    if (info) q.Info = std::make_shared<std::string>(info);
    q.Token = std::move(token);
    Answer a = post(q);
    return a.body.empty() ? std::string() : decode(a).UID;
  };

  common::Platform own = guest_credential("bob");
  common::Platform for_victim = guest_credential(victim.UID);
  common::Platform for_steam = guest_credential("alicesteam");
  struct Case {
    const char* name;
    bool accepted;
    bool want;
  } cases[] = {
      {"guest credential as itself", !as_credential(own.PID, own.Platform, nullptr, own.Token).empty(), true},
      {"login record as itself", base::LoginTokenValid(victim, kKey), true},
      {"guest credential as the victim's login record", as_login_record(victim.UID, "guest", for_victim.Token), false},
      {"guest credential with the name split as another platform's",
       as_credential("alice", "steam", "guest", for_steam.Token) == steam_owner.UID, false},
      {"login record as a platform credential",
       !as_credential(victim.UID, victim.DBToken, victim.Info.c_str(), victim.Token).empty(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.accepted, c.want) << c.name;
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
