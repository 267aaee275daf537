#include "common/base/gethash.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/base/login_record.h"

namespace quorbex::base {
namespace {

// Expected digests were computed outside the project (Python's hashlib).
TEST(GetHash, KnownDigests) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHash(c.in), c.want) << c.in;
}

// Expected signatures computed outside the project with Python's hmac (the fields written with
// their lengths, after the kind "login record").
TEST(LoginToken, SignsKindStampFieldsAndKeeps) {
  // A negative stamp is written with its minus sign; Info may hold any UTF-8.
  LoginRequ2ws r;
  r.TimestampMicro = -12;
  r.UID = "player:abc";
  r.DBToken = "DBTOK";
  r.Info = "info\xc3\xa9";
  EXPECT_EQ(LoginToken(r, "key"), "771b915868f4c2c74e0e43a139393434fddea198b7c1fd045cff3e19ddfaed5a");
  r.TimestampMicro = 1700000000000000;
  r.UID = "player:x";
  r.DBToken = "tok";
  r.Info = "";
  r.Keeps = {"h1", "h2"};
  r.Token = "2413459956dfa2a6d06a025983a5094a43a7b335eed67e93e8c8bfcc02286414";
  EXPECT_EQ(LoginToken(r, "key"), r.Token);
  EXPECT_TRUE(LoginTokenValid(r, "key"));
  EXPECT_FALSE(LoginTokenValid(r, "key2"));
  EXPECT_FALSE(LoginTokenValid(r, ""));
  // Every signed field counts: a changed one, or one moved into its neighbour, fails.
  for (auto alter : std::vector<void (*)(LoginRequ2ws&)>{
           [](LoginRequ2ws& x) { x.Token[0] = 'b'; },
           [](LoginRequ2ws& x) { x.Keeps.pop_back(); },
           [](LoginRequ2ws& x) { x.Keeps[1] = "h3"; },
           [](LoginRequ2ws& x) { x.UID = "player:xt"; x.DBToken = "ok"; },
           [](LoginRequ2ws& x) { x.DBToken = "to"; x.Info = "k"; },
           [](LoginRequ2ws& x) { x.TimestampMicro = 1700000000000001; },
       }) {
    LoginRequ2ws y = r;
    alter(y);
    EXPECT_FALSE(LoginTokenValid(y, "key")) << y.UID << " " << y.DBToken << " " << y.Info;
  }
}

TEST(SecretEqual, ComparesWholeTexts) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {"", "a", false}, {"xbc", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretEqual(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quorbex::base
