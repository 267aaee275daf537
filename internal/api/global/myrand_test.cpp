/*
 * Checks the process-wide source for its range, for shuffles that lose nothing, and for use by
 * four threads at once.
 */
#include "internal/api/global/myrand.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace quorbex::api::global {
namespace {

TEST(MyRand, FloatRangeAndShuffleIsPermutation) {
  for (int i = 0; i < 10000; ++i) {
    double f = MyRand().Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  std::vector<int> v(100);
  std::iota(v.begin(), v.end(), 0);
  MyRand().Shuffle(100, [&](int i, int j) { std::swap(v[i], v[j]); });
  // Sorting a copy must give back 0 to 99, so no element was lost or doubled.
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(sorted[i], i);
}

TEST(MyRand, SharedAcrossThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      // The values are dropped: finishing all 80,000 draws is the whole check.
      for (int i = 0; i < 20000; ++i) (void)MyRand().Float64();
    });
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace quorbex::api::global
