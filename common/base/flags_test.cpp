#include "common/base/flags.h"

#include <gtest/gtest.h>

namespace quorbex::flags {
namespace {

// Registered once for the whole binary, as a module would.
std::string& s = String("t_str", "def", "a text");
int64_t& n = Int("t_int", 10, "a number");
bool& b = Bool("t_bool", false, "a switch");

void reset() {
  s = "def";
  n = 10;
  b = false;
}

TEST(Flags, Syntaxes) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    int64_t n;
    bool b;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "def", 10, false, {}},
      {{"-t_str", "x"}, "x", 10, false, {}},
      {{"-t_str=y=z"}, "y=z", 10, false, {}},
      {{"--t_str", "w", "--t_int=7"}, "w", 7, false, {}},
      {{"-t_bool", "-t_int", "-2"}, "def", -2, true, {}},
      {{"-t_bool=false"}, "def", 10, false, {}},
      {{"-t_bool", "rest", "-t_int", "3"}, "def", 10, true, {"rest", "-t_int", "3"}},
      {{"--", "-t_int"}, "def", 10, false, {"-t_int"}},
      {{"-t_str="}, "", 10, false, {}},
  };
  for (const auto& c : cases) {
    reset();
    auto r = TryParse(c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-t_int", "x"}, "invalid value \"x\" for flag -t_int: parse error"},
      {{"-t_bool=maybe"}, "invalid value \"maybe\" for flag -t_bool: parse error"},
      {{"-t_str"}, "flag needs an argument: -t_str"},
      {{"---t_str"}, "bad flag syntax: ---t_str"},
  };
  for (const auto& c : cases) {
    reset();
    auto r = TryParse(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  auto h = TryParse({"-h"});
  EXPECT_TRUE(h.help);
}

TEST(Flags, GivenAndUsage) {
  reset();
  ASSERT_TRUE(TryParse({"-t_int", "4"}).ok);
  EXPECT_TRUE(Given("t_int"));
  EXPECT_FALSE(Given("t_str"));
  auto u = Usage("prog");
  EXPECT_NE(u.find("-t_str string\n    \ta text (default \"def\")"), std::string::npos) << u;
}

}  // namespace
}  // namespace quorbex::flags
