#include "common/varflag/serialization.h"

#include <gtest/gtest.h>

#include "common/base/flags.h"
#include "common/base/records.h"

namespace quorbex::serialization {
namespace {

class Serialization : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_FALSE(Select("json")); }
};

TEST_F(Serialization, SettingChoosesTheBodyCodec) {
  ASSERT_TRUE(flags::TryParse({}).ok);
  EXPECT_EQ(Setting(), "json");
  ASSERT_FALSE(SelectFromSetting());
  EXPECT_EQ(LS(), Kind::json);
  base::UserError u{"m", 7, "e"};
  EXPECT_EQ(Marshal(u).value(), R"({"MD5":"m","Code":7,"Error":"e"})");

  ASSERT_TRUE(flags::TryParse({"-serialization", "cbor"}).ok);
  ASSERT_FALSE(SelectFromSetting());
  EXPECT_EQ(LS(), Kind::cbor);
  auto body = Marshal(u);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, codec::cbor::Marshal(u));
  base::UserError back;
  ASSERT_FALSE(Unmarshal(*body, back));
  EXPECT_EQ(back.Code, 7);
  ASSERT_TRUE(flags::TryParse({"-serialization=json"}).ok);
}

TEST_F(Serialization, UnknownNamesAreRefused) {
  ASSERT_FALSE(Select("msgp"));
  for (const char* bad : {"JSON", "", "xml", "cbor "}) {
    Error e = Select(bad);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), std::string("bad serialization: ") + bad);
    EXPECT_EQ(LS(), Kind::msgp);
  }
}

TEST_F(Serialization, EveryCodecRoundTrips) {
  codec::Value body = codec::Map{{"Resp", codec::Value(codec::List{codec::Value("a"), codec::Value(true)})}};
  for (const char* name : {"json", "bson", "msgp", "cbor"}) {
    ASSERT_FALSE(Select(name));
    auto enc = Marshal(body);
    ASSERT_TRUE(enc.ok()) << name;
    codec::Value back;
    ASSERT_FALSE(Unmarshal(*enc, back)) << name;
    EXPECT_EQ(back, body) << name;
  }
}

TEST_F(Serialization, FailuresAreReported) {
  ASSERT_FALSE(Select("bson"));
  EXPECT_FALSE(Marshal(std::string("text")).ok());
  EXPECT_FALSE(Marshal(codec::Value(int64_t{1})).ok());
  std::string s;
  EXPECT_TRUE(Unmarshal("\x05\0\0\0\0", s));
  ASSERT_FALSE(Select("json"));
  EXPECT_FALSE(Marshal(codec::Value(std::numeric_limits<double>::infinity())).ok());
}

}  // namespace
}  // namespace quorbex::serialization
