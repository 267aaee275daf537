#include <gtest/gtest.h>

#include <cmath>

#include "bench/support/engine.h"
#include "bench/support/histogram.h"
#include "bench/support/session.h"

using namespace quorbex::bench;

TEST(Histogram, BucketsCoverEveryValueInOrder) {
  // Every value falls into the bucket whose lower bound is the largest one not above it.
  for (uint64_t us : {0ull, 1ull, 31ull, 32ull, 33ull, 63ull, 64ull, 1000ull, 123456ull, 1ull << 39}) {
    int i = Histogram::Index(us);
    EXPECT_LE(Histogram::Lower(i), us) << us;
    EXPECT_GT(Histogram::Lower(i + 1), us) << us;
  }
  for (int i = 0; i + 1 < Histogram::kBuckets; ++i) ASSERT_LT(Histogram::Lower(i), Histogram::Lower(i + 1)) << i;
  EXPECT_EQ(Histogram::Index(~0ull), Histogram::kBuckets - 1);  // clamped, never out of range
}

TEST(Histogram, QuantilesWithinABucketWidth) {
  Histogram h;
  for (uint64_t us = 1; us <= 10000; ++us) h.Add(us);
  auto counts = h.Snapshot();
  struct Case {
    double q, want;
  } cases[] = {{0.5, 5000}, {0.99, 9900}, {0.0, 1}, {1.0, 10000}};
  for (auto c : cases) EXPECT_NEAR(Quantile(counts, c.q), c.want, c.want * 0.04 + 1) << c.q;
  EXPECT_EQ(Quantile(std::vector<uint64_t>(Histogram::kBuckets), 0.5), 0);

  // An interval's figures come from the difference of two snapshots.
  Histogram later;
  for (int k = 0; k < 100; ++k) later.Add(7);
  auto before = later.Snapshot();
  for (int k = 0; k < 100; ++k) later.Add(2000);
  auto d = Minus(later.Snapshot(), before);
  EXPECT_EQ(Total(d), 100u);
  EXPECT_NEAR(Quantile(d, 0.5), 2000, 80);
}

TEST(Replies, PushesErrorsAndRepliesAreToldApart) {
  auto engines = EngineBundles("native,js", "/nonexistent");
  ASSERT_EQ(engines.size(), 2u);
  const EngineBundle& native = engines[0];
  const EngineBundle& js = engines[1];
  const std::string push = R"({"Requ":{"KeySub":{"bag":{"SubVal":{"coins":"101"}}}},"ID":"player:1"})";
  const std::string gold_push = R"({"Requ":{"KeySub":{"gold":{"SubVal":{"g":"3"}}}},"ID":"player:1"})";
  struct Case {
    const EngineBundle* e;
    std::string frame;
    bool reply, is_push;
  } cases[] = {
      {&native, R"({"greeting":"hello","coins":101})", true, false},
      {&native, push, false, true},
      {&native, R"({"Error":"db down"})", false, false},
      {&native, R"({"gold":3})", false, false},  // another engine's reply
      {&js, R"({"gold":3})", true, false},
      {&js, gold_push, false, true},
      {&js, R"({"Error":"bad amount","gold":0})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsReply(*c.e, c.frame), c.reply) << c.e->name << " " << c.frame;
    EXPECT_EQ(IsPush(c.frame), c.is_push) << c.frame;
  }
  EXPECT_FALSE(HasError(R"({"Error":"","ISO8601":"x"})"));
  EXPECT_TRUE(HasError(R"({"Error":"bad ts"})"));
  EXPECT_THROW(EngineBundles("cobol", "/nonexistent"), std::runtime_error);
}
