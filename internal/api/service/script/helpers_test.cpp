#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/api/service/script/indentjson.h"
#include "internal/api/service/script/modorder.h"

namespace quorbex::api::script {
namespace {

std::vector<std::string> Names(const std::vector<ModuleDeps>& mods, const std::vector<size_t>& order) {
  std::vector<std::string> out;
  for (size_t i : order) out.push_back(mods[i].name);
  return out;
}

TEST(ModuleOrder, DependenciesFirstArrivalOrderOtherwise) {
  const std::vector<std::string_view> js = {"exports", "require"};
  struct Case {
    const char* name;
    std::vector<ModuleDeps> mods;
    std::vector<std::string> want;  // empty: a cycle
  } cases[] = {
      {"independent keep definition order", {{"c", {}}, {"a", {"exports"}}, {"b", {}}}, {"c", "a", "b"}},
      {"dependency first", {{"main", {"exports", "util"}}, {"util", {"exports"}}}, {"util", "main"}},
      {"chain and fan-in",
       {{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}, {"d", {}}},
       {"c", "d", "b", "a"}},
      {"unknown names add no edge", {{"a", {"nosuch", "require"}}, {"b", {"a"}}}, {"a", "b"}},
      {"self is a cycle", {{"a", {"a"}}, {"b", {}}}, {}},
      {"two-module ring", {{"a", {"b"}}, {"b", {"a"}}}, {}},
      {"ring behind a good module", {{"ok", {}}, {"x", {"ok", "z"}}, {"y", {"x"}}, {"z", {"y"}}}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ModuleOrder(c.mods, js);
    if (c.want.empty() && !c.mods.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "cycle detected");
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(Names(c.mods, r.value()), c.want);
    }
  }
  // Only "exports" is special for Lua: a module named "require" is an ordinary dependency.
  std::vector<ModuleDeps> lua = {{"a", {"require"}}, {"require", {"exports"}}};
  auto r = ModuleOrder(lua, {"exports"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Names(lua, r.value()), (std::vector<std::string>{"require", "a"}));
}

TEST(IndentedJSON, TwoSpacesSortedKeysWholeDoubles) {
  codec::Value v = codec::Map{{"b", codec::List{1, 2.5, 3.0}}, {"a", codec::Map{}}, {"c", codec::List{}},
                              {"d", codec::Map{{"x", nullptr}, {"t", true}}}};
  auto r = IndentedJSON(v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    3\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"t\": true,\n"
            "    \"x\": null\n"
            "  }\n"
            "}");

  struct Case {
    codec::Value v;
    const char* want;
  } cases[] = {
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789.0, "123456789"},
      {0.000001, "0.000001"},
      {-0.5, "-0.5"},
      {int64_t{-9007199254740993}, "-9007199254740993"},
      {"a\"\\\n\t<&>\x01", "\"a\\\"\\\\\\n\\t\\u003c\\u0026\\u003e\\u0001\""},
      {"\xe2\x80\xa8\xc3\xa9\xff", "\"\\u2028\xc3\xa9\\ufffd\""},
      {codec::Bytes("hi!?"), "\"aGkhPw==\""},
  };
  for (const auto& c : cases) {
    auto got = IndentedJSON(c.v);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.want);
  }
  auto nan = IndentedJSON(codec::Map{{"n", std::nan("")}});
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().text(), "json: unsupported value: NaN");
  struct F : codec::Function {};
  EXPECT_FALSE(IndentedJSON(codec::List{std::shared_ptr<codec::Function>(std::make_shared<F>())}).ok());
}

}  // namespace
}  // namespace quorbex::api::script
