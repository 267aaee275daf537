/*
 * Checks the cookie steps without a db node. Two table tests run ParseCookies, one with the values
 * left for a later read and one with them taken from the request body, comparing either the parsed
 * parts or the exact error text. The last test follows one command through parsing, request
 * building and a hand-made response.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "internal/api/service/hostbind/cookies.h"

namespace quorbex::api::hostbind {
namespace {

using codec::Value;

TEST(Cookies, Declarations) {
  // "num" is an integer on purpose: it reaches the "isn't string" error for a sub-key taken from
  // the request.
  codec::Map requ{{"which", "g"}, {"num", 5}};
  struct Case {
    const char* cmd;
    std::vector<std::pair<std::string, std::string>> want;  // Key, Sub
    const char* err;
  } cases[] = {
      {"buy", {}, nullptr},
      {"buy-gold_g", {{"gold", "g"}}, nullptr},
      {"buy-gold_which_x-bag_b", {{"gold", "g"}, {"bag", "b"}}, nullptr},
      {"buy-a_b_c_d", {}, "bad Cmd cookie param:a_b_c_d"},
      {"buy-gold", {}, "bad Cmd cookie param:gold"},
      {"buy-gold_g-", {}, "bad Cmd cookie param:"},
      {"buy-", {}, "bad Cmd cookie param:"},
      {"buy-gold_g-a_b_c_d", {}, "bad Cmd cookie param:a_b_c_d"},
      {"buy-gold_nope_x", {}, "cookie not found param:nope"},
      {"buy-gold_num_x", {}, "cookie param isn't string:num"},
  };
  // One bad declaration fails the whole command, even after a good one, as "buy-gold_g-a_b_c_d"
  // shows.
  for (const auto& c : cases) {
    auto r = ParseCookies(c.cmd, requ);
    if (c.err) {
      EXPECT_EQ(r.error().text(), c.err) << c.cmd;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.cmd << ": " << r.error().text();
    // Asserted, not just expected, because the loop below indexes the result by the length of
    // want.
    ASSERT_EQ(r->size(), c.want.size()) << c.cmd;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].Key, c.want[i].first);
      EXPECT_EQ((*r)[i].Sub, c.want[i].second);
    }
  }
}

// A client's call brings the values in its body; their members are checked before the form.
TEST(Cookies, ValuesFromTheBody) {
  // Cookie_a_b_c_d is present so that its case gets past the value lookup and fails on the
  // four-part form. Without that member the error would be "not found", as it is for the empty
  // declaration in "buy-gold_g-", which the test above sees refused as a bad form.
  codec::Map body{{"which", "g"}, {"Cookie_gold_g", "7"}, {"Cookie_bag_which_x", "9"}, {"Cookie_n", 1},
                  {"Cookie_a_b_c_d", "x"}};
  struct Case {
    const char* cmd;
    std::vector<std::tuple<std::string, std::string, std::string>> want;  // Key, Sub, Val
    const char* err;
  } cases[] = {
      {"buy", {}, nullptr},
      {"buy-gold_g-bag_which_x", {{"gold", "g", "7"}, {"bag", "g", "9"}}, nullptr},
      {"buy-gold_x", {}, "not found Cookie_ param in Cmd:gold_x"},
      {"buy-n", {}, "param in Cmd isn't string:n"},
      {"buy-a_b_c_d", {}, "bad Cmd cookie param:a_b_c_d"},
      {"buy-gold_g-", {}, "not found Cookie_ param in Cmd:"},
  };
  for (const auto& c : cases) {
    auto r = ParseCookies(c.cmd, body, CookieValues::fromBody);
    if (c.err) {
      EXPECT_EQ(r.error().text(), c.err) << c.cmd;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.cmd << ": " << r.error().text();
    ASSERT_EQ(r->size(), c.want.size()) << c.cmd;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].Key, std::get<0>(c.want[i]));
      EXPECT_EQ((*r)[i].Sub, std::get<1>(c.want[i]));
      EXPECT_EQ((*r)[i].Val, std::get<2>(c.want[i]));
    }
  }
}

TEST(Cookies, ReadsReleasesAndRequestMembers) {
  codec::Map requ{{"which", "g"}};
  // gold_which_x resolves to sub-key g through requ, so it repeats gold_g, while gold_none adds a
  // second sub-key to the same key.
  auto cookies = ParseCookies("buy-gold_g-gold_which_x-bag_b-gold_none", requ).value();
  auto [get, put] = CookieRequests(cookies, "u1");
  // A sub-key declared twice is read once.
  EXPECT_EQ(get.IDKey.at("u1")->KeySub.at("gold")->SubVal, (std::vector<std::string>{"g", "none"}));
  EXPECT_EQ(get.IDKey.at("u1")->KeySub.at("bag")->SubVal, (std::vector<std::string>{"b"}));
  // The release names every key it locked and writes nothing.
  ASSERT_EQ(put.IDKey.at("u1")->KeySub.size(), 2u);
  // The pointers are dereferenced to compare contents: an entry equal to a default-made one
  // carries nothing to write.
  EXPECT_EQ(*put.IDKey.at("u1")->KeySub.at("gold"), modbridge::PutRequSub{});

  // The response holds only gold/g, leaving bag without a key entry and none without a sub-key
  // entry, two separate misses in ApplyCookies.
  modbridge::GetAndLockResp resp;
  auto k = std::make_shared<modbridge::GetRespKey>();
  auto s = std::make_shared<modbridge::GetRespSub>();
  s->SubVal["g"] = "12";
  k->KeySub["gold"] = s;
  resp.IDKey["u1"] = k;
  ApplyCookies(cookies, resp, "u1", requ);
  EXPECT_EQ(requ.at("Cookie_gold_g"), Value("12"));
  // Both declarations of gold/g receive the value, each under its own spelling.
  EXPECT_EQ(requ.at("Cookie_gold_which_x"), Value("12"));
  EXPECT_EQ(requ.at("Cookie_bag_b"), Value(""));  // absent reads as empty
  EXPECT_EQ(cookies[0].Val, "12");

  // Without declarations both requests still carry the UID.
  auto [g0, p0] = CookieRequests({}, "u1");
  // at() would throw if the uid entry were missing, so these lines check its presence as well as
  // its emptiness.
  EXPECT_TRUE(g0.IDKey.at("u1")->KeySub.empty());
  EXPECT_TRUE(p0.IDKey.at("u1")->KeySub.empty());
}

}  // namespace
}  // namespace quorbex::api::hostbind
