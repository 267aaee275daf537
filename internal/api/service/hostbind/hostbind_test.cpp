/*
 * Exercises the host records, the builders, the response trees, the configuration view and the log
 * formatting with no script engine involved. Call and Get reach members by name through the class
 * descriptions, as the JS bridge does, so a test covers the lookup and the argument conversion
 * along with the bound function. MakeInput supplies an Input with pending get and put requests,
 * and the builder test then looks straight into those records to see what each call changed.
 * Conversion failures are kept apart from errors raised by the host operations themselves.
 */
#include <gtest/gtest.h>

#include <limits>

#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/evallog.h"
#include "internal/api/service/hostbind/hostbind.h"
#include "internal/api/service/hostbind/records.h"

namespace quorbex::api::hostbind {
namespace {

using codec::Value;
using namespace modbridge;

// Passes the owning pointer from shared_from_this, because a builder method returns the very
// object it received and needs shared ownership to do so.
Value Call(const Value& obj, std::string_view name, std::vector<Value> args = {}) {
  Object* o = AsObject(obj);
  EXPECT_NE(o, nullptr);
  const MethodDesc* m = o->Class().Method(name);
  EXPECT_NE(m, nullptr) << name;
  return m->call(o->shared_from_this(), Args(args));
}

Value Get(const Value& obj, std::string_view name) {
  Object* o = AsObject(obj);
  EXPECT_NE(o, nullptr);
  const FieldDesc* f = o->Class().Field(name);
  EXPECT_NE(f, nullptr) << name;
  return f->get(*o);
}

// An Input whose naming operation makes the pending records the way the data session does.
std::shared_ptr<Input> MakeInput() {
  auto in = std::make_shared<Input>();
  SetInputGet(*in, std::make_shared<GetAndLockRequ>());
  SetInputPut(*in, std::make_shared<PutAndUnlockRequ>());
  // The lambda captures a raw pointer because the Input owns the lambda: capturing the shared_ptr
  // would form a cycle and the Input would never be freed.
  in->GetSubVal = [p = in.get()](const std::string& id, const std::string& key, const std::vector<std::string>& subs) {
    auto& gk = InputGet(*p)->IDKey[id];
    if (!gk) gk = std::make_shared<GetRequKey>();
    auto& gs = gk->KeySub[key];
    if (!gs) gs = std::make_shared<GetRequSub>();
    // Naming the same (ID, key) twice reuses the record and appends to its sub-keys.
    for (const auto& s : subs) gs->SubVal.push_back(s);
    // The put side gets an empty record at the same time, which is what lets a later PutSubVal
    // find this (ID, key).
    auto& pk = InputPut(*p)->IDKey[id];
    if (!pk) pk = std::make_shared<PutRequKey>();
    auto& ps = pk->KeySub[key];
    if (!ps) ps = std::make_shared<PutRequSub>();
    return NewGetOpt(*p, id, key);
  };
  in->PutSubVal = [p = in.get()](const std::string& id, const std::string& key, const std::vector<std::string>& pairs) {
    SetPutSubVals(*p, id, key, pairs, [] { throw InputError("empty sub-key"); });
    return NewPutOpt(*p, id, key);
  };
  return in;
}

TEST(HostBind, BuildersChainOnTheSameObjectAndEditThePendingRecords) {
  auto in = MakeInput();
  Value i = WrapInput(in);
  Value g = Call(i, "GetSubVal", {"u1", "gold", "g", "h"});
  // 2^32 + 5 wraps to 5 for the unsigned 32-bit count; 2.9 truncates to 2.
  Value chained = Call(Call(g, "Max", {Value(4294967301.0), Value(-7)}), "Sum");
  // Compares pointers, not contents: a chain must hand back the same object.
  EXPECT_EQ(AsObject(chained), AsObject(g));
  Call(g, "Range", {Value(2.9)});
  const auto& sub = *InputGet(*in)->IDKey["u1"]->KeySub["gold"];
  EXPECT_EQ(sub.SubVal, (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(sub.MaxNum, 5u);
  EXPECT_EQ(sub.MaxVal, -7);
  EXPECT_TRUE(sub.Sum);
  EXPECT_EQ(sub.Range, 2);

  // The put record exists already, since GetSubVal above named u1 and gold. The number 10 is
  // expected back as the text "10".
  Value p = Call(i, "PutSubVal", {"u1", "gold", "g", Value(10)});
  // List ends up true even though the argument is 0.
  Call(Call(p, "List", {Value(0)}), "Clear");
  const auto& put = *InputPut(*in)->IDKey["u1"]->KeySub["gold"];
  EXPECT_EQ(put.SubVal.at("g"), "10");
  EXPECT_TRUE(put.List);
  EXPECT_TRUE(put.Clear);
}

TEST(HostBind, ArgumentsThatCannotConvertRaiseArgErrorAndHostErrorsPassThrough) {
  auto in = MakeInput();
  Value i = WrapInput(in);
  // A list has no text form, so converting the second argument raises before the bound operation
  // is entered.
  EXPECT_THROW(Call(i, "GetSubVal", {"u1", Value(codec::List{})}), ArgError);
  // An operation the filler did not bind.
  EXPECT_THROW(Call(i, "Throw", {Value(7), "no gold"}), ArgError);
  // What the bound operation raises is not turned into an argument error.
  in->Throw = [](int64_t code, const std::string& msg) { throw std::runtime_error(std::to_string(code) + msg); };
  // The ArgError handler stands first so that a wrongly converted error fails the test even if
  // ArgError is itself a runtime_error.
  try {
    Call(i, "Throw", {Value(7), "no gold"});
    FAIL();
  } catch (const ArgError&) {
    FAIL();
  } catch (const std::runtime_error& e) {
    // The text is the code 7 followed directly by the message, which shows that both arguments
    // arrived.
    EXPECT_STREQ(e.what(), "7no gold");
  }
  // PutSubVal on an (ID, key) never named: the builder's misuse error.
  EXPECT_THROW(Call(i, "PutSubVal", {"u2", "k", "a", "b"}), InputError);
}

TEST(HostBind, ResponseTreesReadThroughTheirDeclarations) {
  auto in = MakeInput();
  auto resp = std::make_shared<GetAndLockResp>();
  auto key = std::make_shared<GetRespKey>();
  auto sub = std::make_shared<GetRespSub>();
  sub->SubVal["g"] = "12";
  sub->Len = 3;
  key->KeySub["gold"] = sub;
  // A null record inside a map keeps its key and reads as null, rather than dropping out.
  key->KeySub["none"] = nullptr;
  resp->IDKey["u1"] = key;
  in->GetResp = resp;
  Value r = Get(WrapInput(in), "GetResp");
  Value keys = Get(r, "IDKey");
  ASSERT_TRUE(keys.is_map());
  Value k = Get(*keys.find("u1"), "KeySub");
  EXPECT_TRUE(k.find("none")->is_null());
  Value s = *k.find("gold");
  EXPECT_EQ(*Get(s, "SubVal").find("g"), Value("12"));
  EXPECT_EQ(Get(s, "Len"), Value(3));
  EXPECT_EQ(AsObject(s)->Class().name, "GetRespSub");
  // Counts the declared fields of GetRespSub, so adding a field to that record means changing this
  // number.
  EXPECT_EQ(AsObject(s)->Class().fields.size(), 10u);
  // Before any read the field is null.
  EXPECT_TRUE(Get(WrapInput(MakeInput()), "GetResp").is_null());
}

TEST(HostBind, BuiltinMapKeysCallsBackOnlyForMaps) {
  struct Collect : Callable {
    std::vector<Value> seen;
    Value Call(std::span<const Value> a) override {
      seen.push_back(a[0]);
      return {};
    }
  };
  auto b = std::make_shared<Builtin>();
  // as_map needs a map. The MapKeys method returns before reaching this function for any other
  // value.
  b->MapKeys = [](const Value& m, const std::function<void(const Value&)>& f) {
    for (const auto& [k, v] : m.as_map()) f(Value(k));
  };
  Value bi = WrapBuiltin(b);
  auto f = std::make_shared<Collect>();
  Value fv(std::static_pointer_cast<codec::Function>(f));
  Call(bi, "MapKeys", {Value(codec::Map{{"a", 1}, {"b", 2}}), fv});
  // The list adds nothing to seen, so the expectation below still holds only the two map keys.
  Call(bi, "MapKeys", {Value(codec::List{Value(1)}), fv});
  EXPECT_EQ(f->seen, (std::vector<Value>{"a", "b"}));
  // With a real map the second argument is converted, and 3 is no function.
  EXPECT_THROW(Call(bi, "MapKeys", {Value(codec::Map{{"a", 1}}), Value(3)}), ArgError);
}

TEST(HostBind, ConfigViewReadsWithNegativeIndexes) {
  Value v = MakeConfigView(Value(codec::Map{{"a", Value(codec::List{Value(1), Value(2), Value(3)})}, {"n", 5}}));
  const ConfigNode* root = AsConfig(v);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(*root->Member("n"), Value(5.0));
  EXPECT_FALSE(root->Member("x"));
  Value av = *root->Member("a");  // the node lives as long as the value that holds it
  const ConfigNode* a = AsConfig(av);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsArray());
  struct Case {
    int64_t i;
    std::optional<Value> want;
  } cases[] = {{0, Value(1.0)}, {2, Value(3.0)}, {-1, Value(3.0)}, {-3, Value(1.0)}, {3, {}}, {-4, {}}};
  // With three elements, -1 names index 2 and -3 names index 0, while 3 and -4 lie just outside
  // and give nullopt.
  for (const auto& c : cases) EXPECT_EQ(a->Element(c.i), c.want) << c.i;
}

TEST(EvalLog, SpansAndIndentedJSON) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5µs"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {2000312000, "2.000312s"},
      {90000000000, "1m30s"},
      {3723500000000, "1h2m3.5s"},
      {3600000000000, "1h0m0s"},
      {-1500000, "-1.5ms"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  // Fractions lose their trailing zeros, and hours keep the zero units below them, as in 1h0m0s.
  // 3723.5 seconds is 3600 + 120 + 3.5, hence 1h2m3.5s. The smallest int64 is included because its
  // negation does not fit in an int64.
  for (const auto& c : cases) EXPECT_EQ(FormatSpan(c.ns), c.want) << c.ns;
  // The text "x,{" holds JSON punctuation, which must not cause a line break inside a string, and
  // the empty list must stay on one line.
  auto j = IndentedJSON(Value(codec::Map{{"a", 1}, {"b", Value(codec::List{})}, {"c", Value(codec::List{Value("x,{")})}}));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": [\n    \"x,{\"\n  ]\n}");
  // A host object has no JSON form, so the result is an error.
  EXPECT_FALSE(IndentedJSON(WrapBuiltin(std::make_shared<Builtin>())).ok());
}

}  // namespace
}  // namespace quorbex::api::hostbind
