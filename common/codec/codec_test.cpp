// Behaviour every codec shares: round trips, skipped keys, limits, truncated input.
#include <gtest/gtest.h>

#include "common/base/records.h"
#include "common/codec/bson.h"
#include "common/codec/cbor.h"
#include "common/codec/json.h"
#include "common/codec/msgp.h"
#include "common/codec/testrecords.h"

namespace quorbex::codec {
namespace {

using testing::FullRich;
using testing::Narrow;
using testing::Rich;

// Two keys that are equal once case is ignored, declared with Name first; MatchingRules uses them
// to see which field a key lands in.
struct TwoCases {
  std::string Name, NAME;
  static constexpr std::string_view kName = "TwoCases";
  static constexpr auto kFields = std::make_tuple(field("Name", &TwoCases::Name), field("NAME", &TwoCases::NAME));
};

// Each codec is a namespace of free functions, which cannot be a template argument. The macro
// wraps one in a struct with static members, so that a typed test can call it as TypeParam.
#define QUORBEX_CODEC_TAG(Tag, ns)                                          \
  struct Tag {                                                              \
    template <class T>                                                      \
    static std::string Marshal(const T& v) { return ns::Marshal(v); }       \
    template <class T>                                                      \
    static Error Encode(std::string& o, const T& v) { return ns::Encode(o, v); } \
    template <class T>                                                      \
    static Error Unmarshal(std::string_view s, T& v) { return ns::Unmarshal(s, v); } \
  };
QUORBEX_CODEC_TAG(Json, json)
QUORBEX_CODEC_TAG(Cbor, cbor)
QUORBEX_CODEC_TAG(Msgp, msgp)
QUORBEX_CODEC_TAG(Bson, bson)

template <class C>
class AllCodecs : public ::testing::Test {};
using Codecs = ::testing::Types<Json, Cbor, Msgp, Bson>;
TYPED_TEST_SUITE(AllCodecs, Codecs);

TYPED_TEST(AllCodecs, RecordRoundTripKeepsEveryMemberAndNullRecords) {
  const Rich in = FullRich();
  Rich out;
  ASSERT_FALSE(TypeParam::Unmarshal(TypeParam::Marshal(in), out));
  EXPECT_TRUE(out == in);
  // The key is looked up with count first: operator[] adds a missing key with a null pointer, so
  // the next check alone would pass even if the entry had been lost.
  ASSERT_TRUE(out.Subs.count("null"));
  EXPECT_EQ(out.Subs["null"], nullptr);
  ASSERT_NE(out.Subs["empty"], nullptr);

  Rich empty_out;
  ASSERT_FALSE(TypeParam::Unmarshal(TypeParam::Marshal(Rich{}), empty_out));
  EXPECT_TRUE(empty_out == Rich{});
}

TYPED_TEST(AllCodecs, UnknownKeysAreSkipped) {
  Narrow n;
  ASSERT_FALSE(TypeParam::Unmarshal(TypeParam::Marshal(FullRich()), n));
  EXPECT_EQ(n.Text, FullRich().Text);
  EXPECT_EQ(n.I64, INT64_MIN);
}

// Every cut of a valid encoding is refused, never read past its end.
TYPED_TEST(AllCodecs, TruncatedInputFails) {
  const std::string full = TypeParam::Marshal(FullRich());
  // Cuts run from zero bytes to one byte short of the whole, and each is tried on a typed record
  // and on a generic Value.
  for (size_t n = 0; n < full.size(); ++n) {
    Rich r;
    Value v;
    EXPECT_TRUE(TypeParam::Unmarshal(std::string_view(full.data(), n), r)) << n;
    EXPECT_TRUE(TypeParam::Unmarshal(std::string_view(full.data(), n), v)) << n;
  }
}

// Builds maps inside one another, the innermost empty and counted as level one: Nested(1) is {}
// and Nested(3) is {"a":{"a":{}}}.
Value Nested(int levels) {
  Value v = Map{};
  for (int i = 1; i < levels; ++i) v = Map{{"a", v}};
  return v;
}

TYPED_TEST(AllCodecs, NestingDeeperThan32Fails) {
  Value v;
  EXPECT_FALSE(TypeParam::Unmarshal(TypeParam::Marshal(Nested(32)), v));
  EXPECT_EQ(v, Nested(32));
  Error e = TypeParam::Unmarshal(TypeParam::Marshal(Nested(33)), v);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("32"), std::string::npos) << e.text();
  // Skipped values count as well.
  Narrow n;
  // Nested(32) passes alone, but the map around it makes 33 levels, one too many even though
  // Narrow does not keep the value.
  Value wrapped = Map{{"Unknown", Nested(32)}};
  EXPECT_TRUE(TypeParam::Unmarshal(TypeParam::Marshal(wrapped), n));
}

TYPED_TEST(AllCodecs, MoreThan131072ElementsFails) {
  // The limit itself is allowed and one more is not. The list sits in a map because BSON has no
  // top-level form for a bare list.
  for (size_t count : {size_t{131072}, size_t{131073}}) {
    Value v = Map{{"l", List(count, Value(true))}};
    Value back;
    Error e = TypeParam::Unmarshal(TypeParam::Marshal(v), back);
    EXPECT_EQ(bool(e), count > kMaxElements) << count << " " << e.text();
  }
}

TYPED_TEST(AllCodecs, HostValuesAreReportedWhenEncoding) {
  struct Host : HostObject {
    std::string_view TypeName() const override { return "h"; }
  };
  Value v = Map{{"h", Value(std::shared_ptr<HostObject>(std::make_shared<Host>()))}};
  std::string out;
  EXPECT_TRUE(TypeParam::Encode(out, v));
  out.clear();
  EXPECT_FALSE(TypeParam::Encode(out, FullRich()));
}

// The key each codec writes for a field, and whether empty fields are left out.
TEST(Keys, PerCodec) {
  base::UserError u{"m", 3, "e"};
  auto keys = [](const Value& v) {
    std::string k;
    for (const auto& [key, _] : v.as_map()) k += key + ",";
    return k;
  };
  Value j, c, m, b;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(u), j));
  ASSERT_FALSE(cbor::Unmarshal(cbor::Marshal(u), c));
  ASSERT_FALSE(msgp::Unmarshal(msgp::Marshal(u), m));
  ASSERT_FALSE(bson::Unmarshal(bson::Marshal(u), b));
  EXPECT_EQ(keys(j), "Code,Error,MD5,");
  EXPECT_EQ(keys(c), "Code,Error,MD5,");
  EXPECT_EQ(keys(m), "Code,Error,MD5,");
  // BSON writes the lower-case form of the declared key: MD5 becomes md5.
  EXPECT_EQ(keys(b), "code,error,md5,");

  // Every field of a base record is written, an absent list as null.
  EXPECT_EQ(json::Marshal(base::LoginMsg{}), R"({"PWD":"","DBToken":"","UID":"","Keeps":null})");
  // Read back as a Value, since a typed list cannot tell a null from a missing key.
  Value lm;
  ASSERT_FALSE(cbor::Unmarshal(cbor::Marshal(base::LoginMsg{}), lm));
  ASSERT_NE(lm.find("Keeps"), nullptr);
  EXPECT_TRUE(lm.find("Keeps")->is_null());
  // MessagePack and BSON never leave a field out.
  Value mr, br;
  ASSERT_FALSE(msgp::Unmarshal(msgp::Marshal(Rich{}), mr));
  ASSERT_FALSE(bson::Unmarshal(bson::Marshal(Rich{}), br));
  // Counting the keys of a default record shows this: 15 fields come back here, while JSON below
  // leaves out every one.
  EXPECT_EQ(mr.as_map().size(), 15u);
  EXPECT_EQ(br.as_map().size(), 15u);
  EXPECT_EQ(json::Marshal(Rich{}), "{}");
}

TEST(Keys, MatchingRules) {
  // The table records that JSON and CBOR ignore case, MessagePack wants the exact key, and BSON
  // takes the exact key or its lower-case form, so text matches and TEXT does not.
  struct Case {
    const char* codec;
    const char* key;
    bool matched;
  };
  // A field "Text" read back under another spelling of its key.
  const Case cases[] = {
      {"json", "Text", true}, {"json", "TEXT", true}, {"json", "text", true},
      {"cbor", "Text", true}, {"cbor", "tExT", true}, {"msgp", "Text", true},
      {"msgp", "text", false}, {"bson", "Text", true}, {"bson", "text", true},
      {"bson", "TEXT", false},
  };
  for (const Case& c : cases) {
    Value in = Map{{c.key, Value("v")}};
    Narrow n;
    std::string codec = c.codec;
    Error e = codec == "json"   ? json::Unmarshal(json::Marshal(in), n)
              : codec == "cbor" ? cbor::Unmarshal(cbor::Marshal(in), n)
              : codec == "msgp" ? msgp::Unmarshal(msgp::Marshal(in), n)
                                : bson::Unmarshal(bson::Marshal(in), n);
    // A key that matches no field is skipped without an error, so only the member's value tells
    // whether it matched.
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(n.Text == "v", c.matched) << c.codec << " " << c.key;
  }
  // Two fields whose keys differ only in case: each takes its own key.
  Value both = Map{{"NAME", Value("upper")}, {"Name", Value("mixed")}};
  // With case ignored and the first declared match taken, NAME and Name would both land in Name
  // and leave NAME empty, so an exact match has to win first. Only JSON (0) and CBOR (1) ignore
  // case, so only they run here.
  for (int codec = 0; codec < 2; ++codec) {
    TwoCases t;
    Error e = codec == 0 ? json::Unmarshal(json::Marshal(both), t) : cbor::Unmarshal(cbor::Marshal(both), t);
    ASSERT_FALSE(e);
    EXPECT_EQ(t.Name, "mixed");
    EXPECT_EQ(t.NAME, "upper");
  }
}

}  // namespace
}  // namespace quorbex::codec
