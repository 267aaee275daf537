#include "internal/api/global/publickeys.h"

#include <gtest/gtest.h>

namespace quorbex::api::global {
namespace {

using Keys = std::vector<std::string>;

TEST(PublicKeys, LongestMatchingPrefixApplies) {
  const PublicKeyTable table{
      {"", {"name"}}, {"player:", {"gold", "level"}}, {"player:vip", {"crown"}}, {"guild:", {}}};
  struct Case {
    std::string id;
    Keys want;
  } cases[] = {
      {"player:7", {"gold", "level"}},
      {"player:", {"gold", "level"}},      // the ID may equal the prefix
      {"player:vip1", {"crown"}},          // the more specific entry wins over "player:"
      {"player", {"name"}},                // shorter than "player:": only "" begins it
      {"guild:3", {}},                     // an entry with no keys still applies
      {"npc:1", {"name"}},
      {"", {"name"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicKeysOf(table, c.id), c.want) << c.id;
  EXPECT_TRUE(PublicKeysOf(PublicKeyTable{{"player:", {"gold"}}}, "npc:1").empty());
}

}  // namespace
}  // namespace quorbex::api::global
