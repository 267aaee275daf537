#include "bench/soak/memory.h"

#include <gtest/gtest.h>

using namespace quorbex::bench;

TEST(SoakMemory, FlatWithinTheAllowance) {
  struct Case {
    std::vector<long> kib;
    bool flat;
    bool judged = true;
  } cases[] = {
      {{100000, 100000}, true},
      {{100000, 90000}, true},                  // shrinking is flat
      {{100000, 150000, 114096}, true},         // a peak in between does not count, the end does
      {{100000, 114096}, true},                 // exactly 10 % + 4 MiB
      {{100000, 114097}, false},
      {{10000, 14000}, true},                   // small processes: the 4 MiB dominate
      {{10000, 20000}, false},
      {{-1, 100000, 130000}, false},            // an unreadable sample is skipped
      {{100000}, true, false},                  // one sample: nothing to judge
      {{-1, -1}, true, false},
  };
  for (const auto& c : cases) {
    auto v = Judge({"p", c.kib});
    EXPECT_EQ(v.flat, c.flat) << ::testing::PrintToString(c.kib);
    EXPECT_EQ(v.judged, c.judged) << ::testing::PrintToString(c.kib);
  }
}
