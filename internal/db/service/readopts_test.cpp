#include "internal/db/service/readopts.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorbex::service {
namespace {

using modbridge::GetRequSub;
using modbridge::GetRespSub;
using M = std::map<std::string, std::string>;

GetRespSub Answer(const SubMap& vv, const GetRequSub& rq) {
  LinkState links;
  GetRespSub out;
  AnswerKey(&vv, rq, out, links);
  return out;
}

TEST(Decimal, Parse) {
  struct Case {
    std::string in;
    std::optional<int64_t> num;
    int64_t sum;
  } cases[] = {
      {"7", 7, 7},
      {"-3", -3, -3},
      {"+12", 12, 12},
      {"x", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"-", std::nullopt, 0},
      {" 1", std::nullopt, 0},
      {"1 ", std::nullopt, 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt, std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::nullopt, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecimal(c.in), c.num) << c.in;
    EXPECT_EQ(SumTerm(c.in), c.sum) << c.in;
  }
  EXPECT_EQ(ParseIndex("42"), 42u);
  EXPECT_EQ(ParseIndex("4x"), 0u);
  EXPECT_EQ(ParseIndex("-1"), 0u);
  EXPECT_EQ(ParseIndex("99999999999999999999999"), std::numeric_limits<uint64_t>::max());
}

TEST(AnswerKey, Selections) {
  const SubMap nums{{"a", "10"}, {"b", "9"}, {"c", "9"}, {"d", "9"}, {"e", "8"}};
  const SubMap mixed{{"p", "7"}, {"q", "x"}, {"r", "-3"}};
  const SubMap abc{{"a", "1"}, {"b", "2"}, {"c", "1"}};
  struct Case {
    const char* name;
    const SubMap* vv;
    GetRequSub rq;
    GetRespSub want;
  };
  std::vector<Case> cases;
  {
    Case c{"max ties", &nums, {}, {}};
    c.rq.MaxNum = 3, c.rq.MaxVal = 100;
    c.rq.SubVal = {"zz"};
    c.want.Max = {{"a", "10"}, {"b", "9"}, {"c", "9"}, {"d", "9"}};
    c.want.SubVal = {{"zz", ""}};
    cases.push_back(c);
  }
  {
    Case c{"max bound", &nums, {}, {}};
    c.rq.MaxNum = 3, c.rq.MaxVal = 9;
    c.rq.SubVal = {"a"};
    c.want.Max = {{"b", "9"}, {"c", "9"}, {"d", "9"}};
    c.want.SubVal = {{"a", "10"}};
    cases.push_back(c);
  }
  {
    Case c{"min and sum skip non-numbers", &mixed, {}, {}};
    c.rq.MinNum = 1, c.rq.MinVal = -100, c.rq.Sum = true, c.rq.Len = true;
    c.want.Min = {{"r", "-3"}};
    c.want.Sum = 4;
    c.want.Len = 3;
    c.want.SubVal = mixed;
    cases.push_back(c);
  }
  {
    Case c{"range negative", &abc, {}, {}};
    c.rq.Range = -2;
    c.rq.SubVal = {"a"};
    c.want.Range = {{"b", "2"}, {"c", "1"}};
    c.want.SubVal = {{"a", "1"}};
    cases.push_back(c);
  }
  {
    Case c{"range beyond count", &abc, {}, {}};
    c.rq.Range = 5;
    c.want.Range = abc;
    c.want.SubVal = abc;
    cases.push_back(c);
  }
  {
    Case c{"search unique group", &abc, {}, {}};
    c.rq.Search = "1", c.rq.Unique = true, c.rq.Group = true;
    c.rq.SubVal = {"b"};
    c.want.Search = {{"a", "1"}, {"c", "1"}};
    c.want.Unique = {{"b", "2"}};
    c.want.Group = {{"1", 2}, {"2", 1}};
    c.want.SubVal = {{"b", "2"}};
    cases.push_back(c);
  }
  {
    Case c{"random over count", &abc, {}, {}};
    c.rq.Random = 9;
    c.rq.SubVal = {"a"};
    c.want.Random = abc;
    c.want.SubVal = {{"a", "1"}};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(Answer(*c.vv, c.rq), c.want) << c.name << ": " << Answer(*c.vv, c.rq).String();
  }
}

TEST(AnswerKey, RandomPicksDistinctSubKeys) {
  SubMap vv;
  for (int i = 0; i < 50; ++i) vv["k" + std::to_string(i)] = "v";
  GetRequSub rq;
  rq.Random = 7;
  rq.SubVal = {"k0"};
  auto out = Answer(vv, rq);
  EXPECT_EQ(out.Random.size(), 7u);
  for (const auto& [k, v] : out.Random) EXPECT_TRUE(vv.count(k)) << k;
}

TEST(AnswerKey, MissingPairGivesEmptyResults) {
  GetRequSub rq;
  rq.SubVal = {"a", "b"};
  rq.Len = rq.Sum = rq.Group = true;
  rq.MaxNum = 2;
  rq.LinkMaster = "t";
  LinkState links;
  GetRespSub out;
  AnswerKey(nullptr, rq, out, links);
  GetRespSub want;
  want.SubVal = {{"a", ""}, {"b", ""}};
  EXPECT_EQ(out, want);
  // It took no part in links: a slave of its tag sees nothing.
  GetRequSub srq;
  srq.LinkSlave = "t";
  GetRespSub sout;
  SubMap svv{{"a", "x"}};
  AnswerKey(&svv, srq, sout, links);
  EXPECT_TRUE(sout.SubVal.empty());
}

// The master's and slave's maps do not depend on which of the two is answered first.
TEST(AnswerKey, LinksInEitherOrder) {
  const SubMap mvv{{"a", "5"}, {"b", "9"}};
  const SubMap svv{{"a", "x"}, {"c", "z"}};
  GetRequSub mrq;
  mrq.MaxNum = 1, mrq.MaxVal = 100, mrq.LinkMaster = "tag";
  GetRequSub srq;
  srq.LinkSlave = "tag";
  srq.MaxNum = 5, srq.MaxVal = 100, srq.Len = true;  // own selections ignored, Len kept

  GetRespSub mwant;
  mwant.Max = {{"b", "9"}};
  mwant.SubVal = mvv;
  GetRespSub swant;
  swant.Max = {{"b", ""}};
  swant.SubVal = {{"a", "x"}, {"b", ""}};
  swant.Len = 2;

  for (bool master_first : {true, false}) {
    LinkState links;
    GetRespSub mout, sout;
    if (master_first) {
      AnswerKey(&mvv, mrq, mout, links);
      AnswerKey(&svv, srq, sout, links);
    } else {
      AnswerKey(&svv, srq, sout, links);
      AnswerKey(&mvv, mrq, mout, links);
    }
    EXPECT_EQ(mout, mwant) << master_first;
    EXPECT_EQ(sout, swant) << master_first << ": " << sout.String();
  }
}

TEST(AnswerKey, TwoMastersOfOneTagAddUp) {
  const SubMap m1{{"a", "1"}}, m2{{"b", "2"}}, s{{"a", "A"}, {"b", "B"}, {"c", "C"}};
  GetRequSub mrq;
  mrq.LinkMaster = "t";
  GetRequSub srq;
  srq.LinkSlave = "t";
  LinkState links;
  GetRespSub o1, o2, os;
  AnswerKey(&m1, mrq, o1, links);
  AnswerKey(&s, srq, os, links);
  AnswerKey(&m2, mrq, o2, links);
  EXPECT_EQ(os.SubVal, (M{{"a", "A"}, {"b", "B"}}));
}

}  // namespace
}  // namespace quorbex::service
