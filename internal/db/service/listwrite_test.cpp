#include "internal/db/service/listwrite.h"

#include <gtest/gtest.h>

#include "internal/db/service/baseincr.h"
#include "internal/db/service/names.h"

namespace quorbex::service {
namespace {

using M = std::map<std::string, std::string>;

std::string Key(int n) {
  std::string k(kFirstListKey);
  Error err;
  for (int i = 0; i < n; ++i) k = baseIncr(k, &err);
  return k;
}

struct Out {
  M w, reply;
  PutData pd;
  std::string list;
};

Out Write(const SubMap& vv, int start, const modbridge::PutRequSub& rq) {
  Out o;
  o.list = Key(start);
  EXPECT_FALSE(ListWrite(vv, o.list, rq, &o.pd, o.w, o.reply));
  return o;
}

TEST(ListWrite, CapacityDropsOldest) {
  SubMap vv{{Key(0), "x"}, {Key(1), "y"}, {Key(2), "z"}};
  modbridge::PutRequSub rq;
  rq.ListVal = 3;
  rq.SubVal = {{"n1", "a"}, {"n2", "b"}};
  auto o = Write(vv, 3, rq);
  EXPECT_EQ(o.reply, (M{{Key(0), ""}, {Key(1), ""}, {Key(3), "a"}, {Key(4), "b"}}));
  EXPECT_EQ(o.w, (M{{Key(0), ""}, {Key(1), ""}, {Key(3), "a"}, {Key(4), "b"},
                    {std::string(kPutList), Key(5)}}));
  EXPECT_EQ(o.list, Key(5));
  EXPECT_EQ(o.pd.sysDel, (std::vector<std::string>{Key(0), Key(1)}));
}

TEST(ListWrite, CapacitySkipsFirstNewItems) {
  modbridge::PutRequSub rq;
  rq.ListVal = 2;
  rq.SubVal = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
  auto o = Write({}, 0, rq);
  EXPECT_EQ(o.reply, (M{{Key(0), "4"}, {Key(1), "5"}}));
  EXPECT_EQ(o.pd.passKey, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(o.pd.user2sys, (M{{"d", Key(0)}, {"e", Key(1)}}));
}

TEST(ListWrite, NegativeRemovesNewestAndExplicitRemovals) {
  SubMap vv{{Key(0), "x"}, {Key(1), "y"}, {Key(2), "z"}};
  modbridge::PutRequSub rq;
  rq.ListVal = -1;
  rq.SubVal = {{Key(0), ""}, {"n", "v"}};
  auto o = Write(vv, 3, rq);
  // Key(0) removed by name, then the newest remaining existing item, then one new key.
  EXPECT_EQ(o.reply, (M{{Key(0), ""}, {Key(2), ""}, {Key(3), "v"}}));
}

TEST(ListWrite, CounterErrorIsReported) {
  modbridge::PutRequSub rq;
  rq.List = true;
  rq.SubVal = {{"n", "v"}};
  std::string list = "short";
  M w, reply;
  // The assignment happens before the counter advances; the caller discards everything.
  EXPECT_EQ(ListWrite({}, list, rq, nullptr, w, reply).text(), "bad base string");
}

TEST(LinkedWrite, FollowsMaster) {
  PutData pd;
  pd.user2sys = {{"n1", Key(5)}};
  pd.sysDel = {Key(1)};
  pd.passKey = {"n0"};
  modbridge::PutRequSub rq;
  rq.SubVal = {{"n0", "skipped"}, {"n1", "v1"}, {"own", "v2"}, {"gone", ""}};
  M w, reply;
  LinkedWrite(pd, rq, w, reply);
  EXPECT_EQ(reply, (M{{Key(5), "v1"}, {"own", "v2"}, {"gone", ""}, {Key(1), ""}}));
  EXPECT_EQ(w, reply);
}

}  // namespace
}  // namespace quorbex::service
