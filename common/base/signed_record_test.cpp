#include "common/base/signed_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorbex::base {
namespace {

// Computed outside the project with Python's hmac and struct modules.
TEST(RecordSigner, KnownSignature) {
  EXPECT_EQ(RecordSigner("kind").text("a").text("").sign("k"),
            "1a8cf2969faf818623280a77824b095d4b52a98d042c0304900fb86cf0788ddf");
}

// Records that a signer joining fields without their lengths (or without the kind) would sign
// alike: each pair must differ.
TEST(RecordSigner, KindAndFieldBoundariesAreSigned) {
  using Build = RecordSigner (*)();
  struct Case {
    const char* name;
    Build a, b;
  } cases[] = {
      {"kind", [] { return RecordSigner(kLoginRecordKind).text("u"); },
       [] { return RecordSigner(kPlatformCredentialKind).text("u"); }},
      {"bytes moved across a boundary", [] { return RecordSigner("k").text("ab").text("c"); },
       [] { return RecordSigner("k").text("a").text("bc"); }},
      {"kind text moved into the first field", [] { return RecordSigner("ki").text("nd"); },
       [] { return RecordSigner("kind").text(""); }},
      {"a trailing empty field", [] { return RecordSigner("k").text("a"); },
       [] { return RecordSigner("k").text("a").text(""); }},
      {"number and its digits split", [] { return RecordSigner("k").number(12).text("3"); },
       [] { return RecordSigner("k").number(123).text(""); }},
  };
  for (const auto& c : cases) {
    std::string sa = c.a().sign("key");
    EXPECT_NE(sa, c.b().sign("key")) << c.name;
    EXPECT_FALSE(c.b().verify(sa, "key")) << c.name;
    EXPECT_TRUE(c.a().verify(sa, "key")) << c.name;
  }
}

TEST(RecordSigner, VerifyRefusesOtherKeysAndAlteredSignatures) {
  RecordSigner s(kLoginRecordKind);
  s.text("player:x");
  std::string sig = s.sign("key");
  ASSERT_EQ(sig.size(), 64u);
  std::string flipped = sig;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    std::string signature, key;
    bool want;
  } cases[] = {
      {sig, "key", true},       {sig, "key2", false}, {flipped, "key", false},
      {sig.substr(0, 63), "key", false}, {"", "key", false}, {s.sign(""), "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.verify(c.signature, c.key), c.want) << c.signature << " " << c.key;
}

}  // namespace
}  // namespace quorbex::base
