#include "modbridge/input/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbex::modbridge {
namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// An Input whose pending requests hold (id, key) for each named pair, as the naming operations
// make them: an empty read and an empty write per pair.
std::shared_ptr<Input> Named(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto in = std::make_shared<Input>();
  auto get = std::make_shared<GetAndLockRequ>();
  auto put = std::make_shared<PutAndUnlockRequ>();
  for (const auto& [id, key] : pairs) {
    auto& gk = get->IDKey[id];
    if (!gk) gk = std::make_shared<GetRequKey>();
    gk->KeySub[key] = std::make_shared<GetRequSub>();
    auto& pk = put->IDKey[id];
    if (!pk) pk = std::make_shared<PutRequKey>();
    pk->KeySub[key] = std::make_shared<PutRequSub>();
  }
  SetInputGet(*in, get);
  SetInputPut(*in, put);
  return in;
}

const GetRequSub& ReadOf(const Input& in, const std::string& id, const std::string& key) {
  return *InputGet(in)->IDKey.at(id)->KeySub.at(key);
}
const PutRequSub& WriteOf(const Input& in, const std::string& id, const std::string& key) {
  return *InputPut(in)->IDKey.at(id)->KeySub.at(key);
}

TEST(GetOptBuilders, ChainedOptionsEditTheSamePendingRead) {
  auto in = Named({{"u", "k"}, {"u", "other"}});
  NewGetOpt(in, "u", "k").Max(0, 7).Sum().Min(3, -4).Range(-2).Search("s").Random(5).Len().Unique().Group();
  NewGetOpt(in, "u", "k").Max(2, 9).Range(6);  // a later call overwrites, nothing is reset
  const GetRequSub want{.Range = 6,
                        .Search = "s",
                        .MaxNum = 2,
                        .MaxVal = 9,
                        .MinNum = 3,
                        .MinVal = -4,
                        .Random = 5,
                        .Unique = true,
                        .Group = true,
                        .Len = true,
                        .Sum = true};
  EXPECT_EQ(ReadOf(*in, "u", "k"), want);
  EXPECT_EQ(ReadOf(*in, "u", "other"), GetRequSub{});
  EXPECT_EQ(WriteOf(*in, "u", "k"), PutRequSub{});

  auto in2 = Named({{"u", "k"}});
  NewGetOpt(in2, "u", "k").Max(0, 7);
  EXPECT_EQ(ReadOf(*in2, "u", "k").MaxNum, 0u);
  EXPECT_EQ(ReadOf(*in2, "u", "k").MaxVal, 7);
}

TEST(PutOptBuilders, ClearAndList) {
  auto in = Named({{"u", "k"}});
  PutOpt opt = NewPutOpt(in, "u", "k");
  opt.List(0);
  EXPECT_TRUE(WriteOf(*in, "u", "k").List);  // 0 still selects list mode
  EXPECT_EQ(WriteOf(*in, "u", "k").ListVal, 0);
  opt.Clear().List(-3);
  EXPECT_EQ(WriteOf(*in, "u", "k"), (PutRequSub{.Clear = true, .List = true, .ListVal = -3}));
  EXPECT_EQ(ReadOf(*in, "u", "k"), GetRequSub{});
}

TEST(GetOptBuilders, LinkTagsMasterAndSlaves) {
  auto in = Named({{"u", "bag"}, {"u", "old"}, {"v", "bag"}});
  NewGetOpt(in, "u", "old").Search("x");
  NewGetOpt(in, "u", "bag").Link({"bag", "new", "old", "new"});
  const std::string tag = ReadOf(*in, "u", "bag").LinkMaster;
  ASSERT_EQ(tag.size(), 22u);
  EXPECT_EQ(tag.find_first_not_of(kAlphabet), std::string::npos);
  // The own key is skipped; a key never named gets an empty read carrying only the tag and an
  // empty write, so that the write releases it; a named key keeps its options.
  EXPECT_TRUE(ReadOf(*in, "u", "bag").LinkSlave.empty());
  EXPECT_EQ(ReadOf(*in, "u", "new"), GetRequSub{.LinkSlave = tag});
  EXPECT_EQ(WriteOf(*in, "u", "new"), PutRequSub{});
  EXPECT_EQ(ReadOf(*in, "u", "old"), (GetRequSub{.Search = "x", .LinkSlave = tag}));
  EXPECT_EQ(WriteOf(*in, "u", "old"), PutRequSub{});
  // Only the same ID is touched.
  EXPECT_EQ(InputGet(*in)->IDKey.at("v")->KeySub.size(), 1u);

  // Each call draws a fresh tag; slaves of the first call keep the first.
  NewGetOpt(in, "u", "bag").Link({"third"});
  const std::string tag2 = ReadOf(*in, "u", "bag").LinkMaster;
  EXPECT_NE(tag2, tag);
  EXPECT_EQ(ReadOf(*in, "u", "third").LinkSlave, tag2);
  EXPECT_EQ(ReadOf(*in, "u", "new").LinkSlave, tag);

  // With no slave keys only the own key gets a new tag.
  const auto before_put = *InputPut(*in);
  NewGetOpt(in, "u", "bag").Link({});
  EXPECT_NE(ReadOf(*in, "u", "bag").LinkMaster, tag2);
  EXPECT_EQ(InputGet(*in)->IDKey.at("u")->KeySub.size(), 4u);
  EXPECT_EQ(*InputPut(*in), before_put);
}

TEST(PutOptBuilders, LinkTouchesOnlyThePendingWrite) {
  auto in = Named({{"u", "list"}, {"u", "named"}});
  NewPutOpt(in, "u", "named").Clear();
  NewPutOpt(in, "u", "list").Link({"list", "named", "unnamed"});
  const std::string tag = WriteOf(*in, "u", "list").LinkMaster;
  ASSERT_EQ(tag.size(), 22u);
  EXPECT_EQ(WriteOf(*in, "u", "named"), (PutRequSub{.Clear = true, .LinkSlave = tag}));
  EXPECT_EQ(WriteOf(*in, "u", "unnamed"), PutRequSub{.LinkSlave = tag});
  EXPECT_TRUE(WriteOf(*in, "u", "list").LinkSlave.empty());
  EXPECT_EQ(InputGet(*in)->IDKey.at("u")->KeySub.count("unnamed"), 0u);
  EXPECT_TRUE(ReadOf(*in, "u", "list").LinkMaster.empty());
}

// Builders on records that are not there raise InputError and change nothing.
TEST(Builders, MissingPendingRecordsRaise) {
  auto empty = std::make_shared<Input>();
  auto named = Named({{"u", "k"}});
  auto null_entry = Named({{"u", "k"}});
  InputGet(*null_entry)->IDKey["u"]->KeySub["k"] = nullptr;
  InputPut(*null_entry)->IDKey["u"] = nullptr;
  auto no_put_key = Named({{"u", "k"}});
  InputPut(*no_put_key)->IDKey.clear();

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"no pending requests", [&] { NewGetOpt(empty, "u", "k").Sum(); }},
      {"no pending write", [&] { NewPutOpt(empty, "u", "k").Clear(); }},
      {"no Input", [&] { GetOpt(nullptr, "u", "k").Len(); }},
      {"no Input for a write", [&] { PutOpt(nullptr, "u", "k").List(1); }},
      {"unknown id", [&] { NewGetOpt(named, "x", "k").Max(1, 1); }},
      {"unknown key", [&] { NewPutOpt(named, "u", "x").Link({"k"}); }},
      {"null read record", [&] { NewGetOpt(null_entry, "u", "k").Group(); }},
      {"null write key", [&] { NewPutOpt(null_entry, "u", "k").Clear(); }},
      {"get link without the write's id", [&] { NewGetOpt(no_put_key, "u", "k").Link({"s"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), InputError);
  }
  EXPECT_EQ(ReadOf(*no_put_key, "u", "k"), GetRequSub{});  // the check comes before any change
  EXPECT_EQ(InputGet(*no_put_key)->IDKey.at("u")->KeySub.size(), 1u);
  // Linking only the own key needs no write record.
  EXPECT_NO_THROW(NewGetOpt(no_put_key, "u", "k").Link({"k"}));
}

TEST(Builders, PutSubValPairs) {
  auto in = Named({{"u", "k"}});
  SetPutSubVals(*in, "u", "k", {"a", "1", "b", "", "a", "2"}, nullptr);
  EXPECT_EQ(WriteOf(*in, "u", "k").SubVal, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}}));

  struct Raised {};
  auto raise = [] { throw Raised{}; };
  // An odd count raises after the whole pairs before it are set.
  EXPECT_THROW(SetPutSubVals(*in, "u", "k", {"c", "3", "d"}, raise), InputError);
  EXPECT_EQ(WriteOf(*in, "u", "k").SubVal.at("c"), "3");
  EXPECT_EQ(WriteOf(*in, "u", "k").SubVal.count("d"), 0u);
  // An empty sub-key raises the caller's error; without one, InputError.
  EXPECT_THROW(SetPutSubVals(*in, "u", "k", {"e", "5", "", "x"}, raise), Raised);
  EXPECT_EQ(WriteOf(*in, "u", "k").SubVal.at("e"), "5");
  EXPECT_THROW(SetPutSubVals(*in, "u", "k", {"", "x"}, nullptr), InputError);
  EXPECT_THROW(SetPutSubVals(*in, "u", "k", {"", "x"}, [] {}), InputError);
  // A pair never named for reading.
  EXPECT_THROW(SetPutSubVals(*in, "u", "never", {"a", "1"}, raise), InputError);
  auto empty = std::make_shared<Input>();
  EXPECT_THROW(SetPutSubVals(*empty, "u", "k", {"a", "1"}, raise), InputError);
  EXPECT_NO_THROW(SetPutSubVals(*empty, "u", "k", {}, raise));
}

// What a binding looks like: the operations capture the Input by plain reference and make builders
// from it; a builder kept after the Input's owner let go still edits a live record.
TEST(Builders, BoundOperationsAndLifetime) {
  auto in = Named({{"u", "k"}});
  Input* self = in.get();
  in->GetSubVal = [self](const std::string& id, const std::string& key,
                         const std::vector<std::string>& subs) {
    auto& sub = InputGet(*self)->IDKey.at(id)->KeySub.at(key);
    sub->SubVal.insert(sub->SubVal.end(), subs.begin(), subs.end());
    return NewGetOpt(*self, id, key);
  };
  in->GetSubVal("u", "k", {"a"}).Max(1, 2).Sum();
  EXPECT_EQ(ReadOf(*in, "u", "k"), (GetRequSub{.SubVal = {"a"}, .MaxNum = 1, .MaxVal = 2, .Sum = true}));

  GetOpt kept = NewGetOpt(in, "u", "k");
  std::weak_ptr<Input> watch = in;
  in.reset();
  EXPECT_FALSE(watch.expired());
  kept.Len();
  EXPECT_TRUE(ReadOf(*watch.lock(), "u", "k").Len);

  Input on_stack;
  EXPECT_THROW(NewGetOpt(on_stack, "u", "k"), std::bad_weak_ptr);
}

}  // namespace
}  // namespace quorbex::modbridge
