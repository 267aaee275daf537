#include "modbridge/utils/linktag.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorbex::modbridge {
namespace {

// Hands out fixed draws and counts them.
class Scripted final : public Int63Source {
 public:
  explicit Scripted(std::deque<int64_t> draws) : draws_(std::move(draws)) {}
  int64_t Int63() override {
    ++taken;
    if (draws_.empty()) return 0;
    const int64_t v = draws_.front();
    draws_.pop_front();
    return v;
  }
  int taken = 0;

 private:
  std::deque<int64_t> draws_;
};

// A draw whose 6-bit groups, lowest first, are the given indices.
int64_t Groups(std::vector<int> idx, int64_t top = 0) {
  uint64_t v = static_cast<uint64_t>(top) << 60;
  for (size_t i = 0; i < idx.size(); ++i) v |= static_cast<uint64_t>(idx[i]) << (6 * i);
  return static_cast<int64_t>(v);
}

TEST(LinkTag, FillsFromTheEndWithSixBitGroups) {
  const int64_t all_skipped = Groups({63, 62, 63, 62, 63, 62, 63, 62, 63, 62});
  struct Case {
    const char* name;
    int n;
    std::deque<int64_t> draws;
    std::string want;
    int taken;
  };
  std::vector<Case> cases = {
      {"empty still draws once", 0, {Groups({1})}, "", 1},
      {"62 and 63 place nothing", 3, {Groups({0, 62, 25, 63, 26})}, "aZA", 1},
      {"alphabet ends", 4, {Groups({61, 52, 51, 26})}, "az09", 1},
      {"top three bits unused",
       11,
       {Groups({52, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7), Groups({1})},
       "BAAAAAAAAA0",
       2},
      {"a draw of skipped groups", 1, {all_skipped, Groups({9})}, "J", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted src(c.draws);
    EXPECT_EQ(RandStringBytesMaskImprSrcUnsafe(c.n, src), c.want);
    EXPECT_EQ(src.taken, c.taken);
  }
  Scripted src({});
  EXPECT_THROW(RandStringBytesMaskImprSrcUnsafe(-1, src), std::invalid_argument);
}

TEST(LinkTag, ProcessSourceGivesFreshTagsFromTheAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  EXPECT_EQ(RandStringBytesMaskImprSrcUnsafe(0), "");
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < 250; ++i) got[t].push_back(NewBase62UUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<char> used;
  for (const auto& list : got) {
    for (const auto& tag : list) {
      ASSERT_EQ(tag.size(), 22u);
      ASSERT_EQ(tag.find_first_not_of(alphabet), std::string::npos) << tag;
      used.insert(tag.begin(), tag.end());
      seen.insert(tag);
    }
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(used.size(), 62u);  // 22000 characters reach every letter and digit
}

}  // namespace
}  // namespace quorbex::modbridge
