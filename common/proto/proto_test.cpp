#include "common/proto/proto.h"

#include <gtest/gtest.h>

#include "common/codec/cbor.h"

namespace quorbex::proto {
namespace {

TEST(ProtoCbor, EmptyRecordIsEmptyMap) {
  EXPECT_EQ(codec::cbor::Marshal(CallRequ{}), std::string("\xA0", 1));
  EXPECT_EQ(codec::cbor::Marshal(LoginResp{}), std::string("\xA0", 1));
}

TEST(ProtoCbor, ClientCallCarriesNoKsuidKey) {
  CallRequ r{"u1", "cmd", codec::Bytes("\x01\x02"), ""};
  std::string b = codec::cbor::Marshal(r);
  EXPECT_EQ(b.find("KSUID"), std::string::npos);
  CallRequ back;
  ASSERT_FALSE(codec::cbor::Unmarshal(b, back));
  EXPECT_EQ(back.UID, "u1");
  EXPECT_EQ(back.Cmd, "cmd");
  EXPECT_EQ(back.Body, r.Body);
}

// A login reply whose map holds a null record reads back as a null record, not as a crash or an
// empty record.
TEST(ProtoCbor, LoginRespKeepsNullRecordValues) {
  LoginResp r;
  r.Get = std::make_shared<modbridge::GetRespKey>();
  r.Get->KeySub["gold"] = nullptr;
  r.Get->KeySub["bag"] = std::make_shared<modbridge::GetRespSub>();
  r.Get->KeySub["bag"]->SubVal["a"] = "1";
  r.Error = "e";
  LoginResp back;
  ASSERT_FALSE(codec::cbor::Unmarshal(codec::cbor::Marshal(r), back));
  ASSERT_TRUE(back.Get);
  EXPECT_FALSE(back.Put);
  ASSERT_EQ(back.Get->KeySub.size(), 2u);
  EXPECT_EQ(back.Get->KeySub["gold"], nullptr);
  EXPECT_EQ(back.Get->KeySub["bag"]->SubVal.at("a"), "1");
  EXPECT_EQ(back.Error, "e");
}

}  // namespace
}  // namespace quorbex::proto
