#include "internal/db/service/baseincr.h"

#include <gtest/gtest.h>

#include "internal/db/service/names.h"

namespace quorbex::service {
namespace {

TEST(BaseIncr, Cases) {
  const std::string z21(21, '0');
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {z21 + "0", z21 + "1", ""},
      {z21 + "9", z21 + "A", ""},
      {z21 + "Z", z21 + "a", ""},
      {z21 + "z", std::string(20, '0') + "10", ""},
      {"#" + std::string(20, '0') + "1", "#" + std::string(20, '0') + "2", ""},  // not reached
      {z21, std::string(kFirstListKey), "bad base string"},
      {std::string(21, '0') + "-", std::string(kFirstListKey), "bad base string"},
      {std::string(22, 'z'), std::string(kFirstListKey), "bad base cycle"},
  };
  for (const auto& c : cases) {
    Error err;
    EXPECT_EQ(baseIncr(c.in, &err), c.out) << c.in;
    EXPECT_EQ(err.text(), c.err) << c.in;
  }
  Error err;
  baseIncr("x", &err);
  EXPECT_TRUE(err.same(ErrBaseStr()));
}

TEST(BaseIncr, OrderIsCreationOrder) {
  Error err;
  std::string k(kFirstListKey);
  for (int i = 0; i < 200; ++i) {
    std::string n = baseIncr(k, &err);
    ASSERT_FALSE(err);
    ASSERT_LT(k, n);
    k = n;
  }
}

}  // namespace
}  // namespace quorbex::service
