/*
 * Drives the bridge through the interpreter's own operations, such as GetAttr, Index, SetIndex and
 * Call, so the wrappers are met the way a script meets them. Many cases start from SampleInput and
 * compare what the script side sees with what changed in the host Input. Others check integer
 * sizing, the depth limit and shared reading from several threads. Failures are told apart by
 * type: ErrorOf accepts script errors only, while host errors need a handler of their own.
 */
#include "internal/api/service/starlark/bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/api/service/hostbind/records.h"
#include "starlark/ops.h"

namespace quorbex::api::starlark {
namespace {

using sl::MakeInt;
using sl::MakeString;

// Gives the message of a script error, or an empty string if f finishes. A BridgeError is not
// caught here and would escape to the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const sl::Error& e) {
    return e.msg;
  }
  return "";
}

// The tests count on these values: gold is 5, items has four elements for the slices, and GetResp
// is left unset so that it reads as null.
std::shared_ptr<modbridge::Input> SampleInput() {
  auto in = std::make_shared<modbridge::Input>();
  in->UID = "u1";
  in->Requ["gold"] = codec::Value(int64_t{5});
  in->Requ["items"] = codec::Value(codec::List{int64_t{10}, int64_t{20}, int64_t{30}, int64_t{40}});
  return in;
}

// Covers a host null as a script meets it: false yet distinct from None, open to attribute chains
// but not to subscripts.
TEST(StarlarkBridge, UserNoneIsFalsyReachableAndNotNone) {
  sl::Thread th;
  sl::Value in = LazyInput(SampleInput());
  sl::Value resp = sl::GetAttr(th, in, "GetResp");  // nothing read yet
  EXPECT_EQ(sl::TypeNameOf(resp), "UserNone");
  EXPECT_FALSE(sl::Truth(resp));
  EXPECT_FALSE(sl::Equal(resp, sl::None()));
  EXPECT_TRUE(IsUserNone(sl::GetAttr(th, sl::GetAttr(th, resp, "Keys"), "Sub")));
  EXPECT_EQ(ErrorOf([&] { sl::Index(resp, MakeString("k")); }), "key \"k\" not in UserNone");
  // It can be a dictionary key.
  sl::Value d = sl::MakeDict();
  sl::DictSet(d, resp, MakeInt(1));
  // The way back loses the distinction, and UserNone is a plain host null again.
  EXPECT_TRUE(ToHost(resp).is_null());
}

// Writes go through the wrappers and are then checked on input itself, which shows that no copy
// sits in between.
TEST(StarlarkBridge, LazyInputReadsAndWritesInPlace) {
  sl::Thread th;
  auto input = SampleInput();
  sl::Value in = LazyInput(input);
  sl::Value requ = sl::GetAttr(th, in, "Requ");
  EXPECT_EQ(sl::Repr(sl::Index(requ, MakeString("gold"))), "5");
  EXPECT_EQ(ErrorOf([&] { sl::Index(requ, MakeString("silver")); }), "key \"silver\" not in codec.Map");
  sl::SetIndex(requ, MakeString("silver"), MakeInt(7));
  EXPECT_EQ(input->Requ.at("silver"), codec::Value(int64_t{7}));
  sl::SetIndex(requ, MakeString("gold"), sl::None());  // None removes the entry
  EXPECT_EQ(input->Requ.count("gold"), 0u);

  sl::Value items = sl::Index(requ, MakeString("items"));
  EXPECT_EQ(sl::Len(items), 4);
  // Step 2 from 0 up to 4 takes positions 0 and 2, hence 10 and 30.
  EXPECT_EQ(sl::Repr(sl::Slice(items, MakeInt(0), MakeInt(4), MakeInt(2))), "[10, 30]");
  EXPECT_EQ(sl::Repr(sl::Slice(items, MakeInt(1), MakeInt(3), sl::None())), "[20, 30]");
  // A subscript is a key lookup, which a host list refuses with a raised (host) error.
  for (const sl::Value& k : {MakeInt(0), MakeInt(9), MakeString("k")}) {
    // Position 0 exists, 9 does not and "k" is no position, yet all three must fail alike, because
    // LazyList::Get refuses without looking the key up.
    try {
      sl::Index(items, k);
      ADD_FAILURE() << "subscript " << sl::Repr(k) << " gave a value";
    } catch (const sl::Error& e) {
      // sl::Error is tried before runtime_error, so landing here means the refusal came as a
      // script error instead of a host error.
      ADD_FAILURE() << "a script error: " << e.msg;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("cannot subscript codec.List"), std::string::npos) << e.what();
    }
  }
  std::vector<std::string> seen;
  sl::Iterate(items, [&](const sl::Value& v) { seen.push_back(sl::Repr(v)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "20", "30", "40"}));
  // A nested list is written in place too.
  sl::SetIndex(items, MakeInt(1), MakeInt(21));
  EXPECT_EQ(input->Requ.at("items").as_list()[1], codec::Value(int64_t{21}));
  seen.clear();
  sl::Iterate(requ, [&](const sl::Value& v) { seen.push_back(sl::Repr(v)); });
  // gold was erased and silver added above, which leaves these two keys.
  EXPECT_EQ(seen, (std::vector<std::string>{"\"items\"", "\"silver\""}));

  // Fields and attributes.
  EXPECT_EQ(sl::Repr(sl::GetAttr(th, in, "UID")), "\"u1\"");
  EXPECT_EQ(ErrorOf([&] { sl::GetAttr(th, in, "Nope"); }), "Attr Nope not in Input");
  EXPECT_EQ(sl::TypeNameOf(in), "Input");
  auto names = sl::AttrNames(in);
  EXPECT_NE(std::find(names.begin(), names.end(), "GetResp"), names.end());
  // Lazy values cannot be keys.
  for (const sl::Value& v : {in, requ, items}) {
    sl::Value d = sl::MakeDict();
    EXPECT_EQ(ErrorOf([&] { sl::DictSet(d, v, MakeInt(1)); }), "unhashable");
  }
}

// Follows a script call through CallMethod into a host callback, and checks both ways an error can
// leave it.
TEST(StarlarkBridge, HostMethodsTakeScriptValues) {
  sl::Thread th;
  auto input = SampleInput();
  std::string logged;
  input->Log = [&](const codec::Value& v) { logged = v.is_text() ? v.as_text() : "?"; };
  sl::Value in = LazyInput(input);
  th.Call(sl::GetAttr(th, in, "Log"), {MakeString("hello")});
  EXPECT_EQ(logged, "hello");
  // A session without Throw refuses it as a script error; a bound one raises past the script.
  EXPECT_EQ(ErrorOf([&] { th.Call(sl::GetAttr(th, in, "Throw"), {MakeInt(3), MakeString("x")}); }),
            "Throw: Throw is not available here");
  // Setting Throw after in was wrapped still takes effect, because the record refers to the same
  // Input. runtime_error is no ArgError, so CallMethod lets it through unchanged.
  input->Throw = [](int64_t code, const std::string&) { throw std::runtime_error("thrown " + std::to_string(code)); };
  EXPECT_THROW(th.Call(sl::GetAttr(th, in, "Throw"), {MakeInt(3), MakeString("x")}), std::runtime_error);
}

TEST(StarlarkBridge, IntegersSizedByTheReceivingKind) {
  // Fits neither signed nor unsigned 64 bits, so the integer kinds give 0 while kBool gives true.
  sl::Value big = sl::Binary(sl::LTLT, MakeInt(1), MakeInt(70));
  // Narrow kinds keep the low bits: 70000 as kInt16 is 70000 - 65536 = 4464, and 2^32 + 5 as
  // kUint32 is 5. 1 << 63 fits kUint64 but not kInt64, so the first keeps its bit pattern in a
  // signed integer and the second gives 0.
  struct Case {
    sl::Value v;
    int kind;
    codec::Value want;
  } cases[] = {
      {big, kInt64, int64_t{0}},
      {big, kUint64, int64_t{0}},
      {MakeInt(-1), kUint32, int64_t{0}},
      {MakeInt(300), kInt8, int64_t{44}},
      {MakeInt(300), kUint8, int64_t{44}},
      {MakeInt(70000), kInt16, int64_t{4464}},
      {MakeInt((int64_t{1} << 32) + 5), kUint32, int64_t{5}},
      {MakeInt(0), kBool, false},
      {big, kBool, true},
      {MakeInt(3), kFloat64, 3.0},
      {sl::Binary(sl::LTLT, MakeInt(1), MakeInt(63)), kUint64, int64_t(uint64_t{1} << 63)},
      {sl::Binary(sl::LTLT, MakeInt(1), MakeInt(63)), kInt64, int64_t{0}},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToHost(c.v, c.kind), c.want) << sl::Repr(c.v) << " kind " << c.kind;
}

TEST(StarlarkBridge, ConversionBack) {
  sl::Thread th;
  sl::Heap::Scope hs(&th.heap());
  sl::Value d = sl::MakeDict();
  sl::DictSet(d, MakeString("a"), MakeInt(1));
  sl::DictSet(d, MakeInt(2), MakeString("dropped"));
  sl::DictSet(d, MakeString("t"), sl::MakeTuple({MakeInt(1), sl::MakeFloat(2.5)}));
  sl::DictSet(d, MakeString("s"), sl::MakeSet());
  codec::Value h = ToHost(d);
  ASSERT_TRUE(h.is_map());
  // Four entries go in and three come out: the one under the integer key 2 is dropped, while the
  // set stays as a null entry.
  EXPECT_EQ(h.as_map().size(), 3u);
  EXPECT_EQ(h.as_map().at("a"), codec::Value(int64_t{1}));
  EXPECT_EQ(h.as_map().at("t"), codec::Value(codec::List{int64_t{1}, 2.5}));
  EXPECT_TRUE(h.as_map().at("s").is_null());

  // A list that holds itself, and one nested past the limit, are errors, never a crash.
  sl::Value l = sl::MakeList();
  // Each step down finds the same list again, so only the depth limit ends the conversion.
  sl::As<sl::List>(l)->elems.push_back(l);
  EXPECT_NE(ErrorOf([&] { ToHost(l); }).find("deeper than 32"), std::string::npos);
  sl::Value deep = sl::MakeList();
  // Forty wrappings pass the limit of 32 with no cycle involved.
  for (int i = 0; i < 40; ++i) deep = sl::MakeList({deep});
  EXPECT_NE(ErrorOf([&] { ToHost(deep); }).find("deeper than 32"), std::string::npos);
  // Breaks the cycle by hand, since a list that holds a reference to itself never drops to a count
  // of zero.
  sl::As<sl::List>(l)->elems.clear();
}

// The same Input converted eagerly: a module of copied fields, with None where the lazy form gives
// UserNone.
TEST(StarlarkBridge, EagerConversion) {
  sl::Thread th;
  auto input = SampleInput();
  sl::Value in = ToStarlark(hostbind::WrapInput(input));
  EXPECT_EQ(sl::TypeNameOf(in), "module");
  EXPECT_EQ(sl::Repr(sl::GetAttr(th, in, "UID")), "\"u1\"");
  EXPECT_TRUE(sl::IsNone(sl::GetAttr(th, in, "GetResp")));  // eagerly, a null record is None
  EXPECT_TRUE(sl::IsNone(sl::GetAttr(th, in, "Json")));
  sl::Value requ = sl::GetAttr(th, in, "Requ");
  EXPECT_EQ(requ.kind(), sl::Kind::kDict);
  sl::DictSet(requ, MakeString("more"), MakeInt(1));  // a copy: the host is untouched
  EXPECT_EQ(input->Requ.count("more"), 0u);
  EXPECT_EQ(sl::GetAttr(th, in, "GetAndLock").kind(), sl::Kind::kBuiltin);
}

TEST(StarlarkBridge, SharedValueIsFrozenAndReadFromManyThreads) {
  auto shared = std::make_shared<const SharedValue>([] {
    // The host map is local to the builder. ToStarlark copies out of it, so the shared tree does
    // not depend on it afterwards.
    codec::Map m{{"k", codec::Value(codec::List{int64_t{1}, "two"})}};
    return ToStarlark(codec::Value(m));
  });
  sl::Value root = shared->value();
  EXPECT_TRUE(sl::IsFrozen(root));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // Each thread has an interpreter of its own; only the tree under root is common to them.
      sl::Thread th;
      for (int i = 0; i < 1000; ++i) {
        sl::Value v = sl::Index(root, MakeString("k"));  // counted copies of an uncounted value
        EXPECT_EQ(sl::Len(v), 2);
      }
      EXPECT_EQ(ErrorOf([&] { sl::DictSet(root, MakeString("x"), MakeInt(1)); }), "cannot insert into frozen hash table");
    });
  }
  // All readers must be done before shared is destroyed, because its destructor makes the objects
  // counted again.
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace quorbex::api::starlark
