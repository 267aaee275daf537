#include "common/ketama/ring.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorbex::ketama {
namespace {

// Expected values computed with Python's hashlib, independently of this code.
TEST(Ring, PointValues) {
  EXPECT_EQ(PointValue("127.0.0.1:6001:1"), 3708739258u);
  EXPECT_EQ(PointValue("10.0.0.1:7000:256"), 728345260u);
  EXPECT_EQ(PointValue("user1"), 2402442855u);
  EXPECT_EQ(PointValue(""), 2950170377u);
}

TEST(Ring, LookupsIndependentOfInsertionOrder) {
  std::vector<std::string> nodes = {"127.0.0.1:6001", "127.0.0.1:6002", "127.0.0.1:6003"};
  const std::pair<const char*, const char*> want[] = {
      {"player:1", "127.0.0.1:6003"}, {"player:2", "127.0.0.1:6001"}, {"abc", "127.0.0.1:6003"},
      {"xyz", "127.0.0.1:6002"},      {"42", "127.0.0.1:6002"},       {"", "127.0.0.1:6001"},
      // above the last point: wraps to the first point's node
      {"k28", "127.0.0.1:6003"},
  };
  std::sort(nodes.begin(), nodes.end());
  do {
    HashRing r = NewRing(256);
    for (auto& n : nodes) r.AddNode(n, 1);
    r.Bake();
    EXPECT_EQ(r.Length(), 768u);
    for (auto& [k, n] : want) EXPECT_EQ(r.Hash(k).value(), n) << k;
  } while (std::next_permutation(nodes.begin(), nodes.end()));
}

TEST(Ring, SingleNodeAndUnbaked) {
  HashRing r(256);
  EXPECT_EQ(r.Hash("x").error().text(), "hash not found");
  r.AddNode("a:1");
  EXPECT_FALSE(r.Hash("x").ok());  // not searched before Bake
  r.Bake();
  for (auto k : {"x", "y", "", "player:9"}) EXPECT_EQ(r.Hash(k).value(), "a:1");
  r.AddNode("b:1");
  EXPECT_EQ(r.Length(), 256u);  // the new points wait for the next Bake
  for (auto k : {"x", "y", "", "player:9"}) EXPECT_EQ(r.Hash(k).value(), "a:1");
}

TEST(Ring, SameAddressTwiceHasDoublePoints) {
  HashRing r(256);
  r.AddNode("a:1");
  r.AddNode("a:1");
  r.Bake();
  EXPECT_EQ(r.Length(), 512u);
  EXPECT_EQ(r.Ticks()[0].hash, r.Ticks()[1].hash);
}

TEST(Ring, EqualPointsBreakTiesByAddress) {
  // "10.0.123189:1:1" and "10.0.125382:1:1" share the point 1574577323 (found with hashlib).
  const std::string a = "10.0.123189:1", b = "10.0.125382:1";
  ASSERT_EQ(PointValue(a + ":1"), PointValue(b + ":1"));
  HashRing x(1), y(1);
  x.AddNode(b);
  x.AddNode(a);
  y.AddNode(a);
  y.AddNode(b);
  x.Bake();
  y.Bake();
  // A key that lands exactly on the shared point gets the same node from both rings.
  EXPECT_EQ(x.Hash(a + ":1").value(), y.Hash(a + ":1").value());
  EXPECT_EQ(x.Hash(a + ":1").value(), a);
}

}  // namespace
}  // namespace quorbex::ketama
