#include "common/base/gethash.h"

#include <gtest/gtest.h>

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

TEST(LoginToken, JoinsDecimalStampAndFieldsWithoutSeparators) {
  // A negative stamp is written with its minus sign; Info may hold any UTF-8.
  EXPECT_EQ(LoginToken(-12, "player:abc", "DBTOK", "info\xc3\xa9", "key"),
            "66a08192f4a373a6b4529674ce16d6a52c8bcf8d03cc1c254aac64e329f10e43");
  LoginRequ2ws r;
  r.TimestampMicro = 1700000000000000;
  r.UID = "player:x";
  r.DBToken = "tok";
  r.Info = "";
  r.Token = "aa566ba07726a4f29f07952d4ae008b88f12c4cb7f27ae1faae3529f4273a79c";
  EXPECT_EQ(LoginToken(r, "key"), r.Token);
  EXPECT_TRUE(LoginTokenValid(r, "key"));
  EXPECT_FALSE(LoginTokenValid(r, "key2"));
  r.Token[0] = 'b';
  EXPECT_FALSE(LoginTokenValid(r, "key"));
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
