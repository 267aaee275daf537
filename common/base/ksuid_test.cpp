#include "common/base/ksuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace quorbex::base {
namespace {

std::array<uint8_t, 16> Payload(uint8_t first) {
  std::array<uint8_t, 16> p;
  for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(first + i);
  return p;
}

TEST(Ksuid, LayoutAndAlphabet) {
  struct Case {
    KsuidBytes id;
    const char* text;
  };
  KsuidBytes zero{}, full;
  full.fill(0xff);
  const Case cases[] = {
      {zero, "000000000000000000000000000"},
      {full, "aWgEPTl1tmebfsQzFP4bxwgy80V"},
      {MakeKsuid(kKsuidEpoch + 1, Payload(0)), "000007n4UlmTXBzjUOTX3nzfyYx"},
      {MakeKsuid(kKsuidEpoch + 0x0b523f00, Payload(16)), "1c9Sk9fRNakGd1CYJjfbhCE60dz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KsuidText(c.id), c.text);
    auto back = ParseKsuid(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.id);
  }
  KsuidBytes id = MakeKsuid(kKsuidEpoch + 0x01020304, Payload(9));
  EXPECT_EQ(id[0], 1);
  EXPECT_EQ(id[3], 4);
  EXPECT_EQ(id[4], 9);
  EXPECT_EQ(KsuidTime(id), kKsuidEpoch + 0x01020304);
}

TEST(Ksuid, ParseRefusesBadTexts) {
  for (const char* bad : {"", "00000000000000000000000000", "0000000000000000000000000000",
                          "00000000000000000000000000-", "aWgEPTl1tmebfsQzFP4bxwgy80W", "zzzzzzzzzzzzzzzzzzzzzzzzzzz"})
    EXPECT_FALSE(ParseKsuid(bad).ok()) << bad;
}

TEST(Ksuid, NewTextsAreFreshAndSortBySecond) {
  const int64_t now = std::time(nullptr);
  std::string a = NewKSUID(), b = NewKSUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), kKsuidTextSize);
  auto id = ParseKsuid(a);
  ASSERT_TRUE(id.ok());
  EXPECT_LE(std::abs(KsuidTime(*id) - now), 2);
  // Whatever the payload, a later second gives a larger text.
  KsuidBytes early = MakeKsuid(now, Payload(0xf0)), late = MakeKsuid(now + 1, Payload(0));
  EXPECT_LT(KsuidText(early), KsuidText(late));
}

}  // namespace
}  // namespace quorbex::base
