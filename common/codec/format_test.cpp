// Byte-level forms of each codec.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "common/base/records.h"
#include "common/codec/bson.h"
#include "common/codec/cbor.h"
#include "common/codec/json.h"
#include "common/codec/msgp.h"
#include "common/codec/testrecords.h"

namespace quorbex::codec {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

std::string Unhex(std::string_view h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2) o.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return o;
}

TEST(Cbor, GoldenRecords) {
  EXPECT_EQ(Hex(cbor::Marshal(base::UnWatch{"u1", "u2", false})),
            "A36857415443485549446275316355494462753265436C656172F4");
}

TEST(Cbor, IntegersTakeTheirShortestForm) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00"},           {23, "17"},         {24, "1818"},       {255, "18FF"},
      {256, "190100"},     {65535, "19FFFF"},  {65536, "1A00010000"},
      {4294967296, "1B0000000100000000"},       {-1, "20"},         {-24, "37"},
      {-25, "3818"},       {INT64_MIN, "3B7FFFFFFFFFFFFFFF"},
  };
  for (auto [v, hex] : cases) {
    EXPECT_EQ(Hex(cbor::Marshal(v)), hex) << v;
    int64_t back = 0;
    ASSERT_FALSE(cbor::Unmarshal(Unhex(hex), back));
    EXPECT_EQ(back, v);
  }
  EXPECT_EQ(Hex(cbor::Marshal(uint64_t{UINT64_MAX})), "1BFFFFFFFFFFFFFFFF");
  EXPECT_EQ(Hex(cbor::Marshal(1.5)), "FB3FF8000000000000");
  EXPECT_EQ(Hex(cbor::Marshal(std::string("a"))), "6161");
  EXPECT_EQ(Hex(cbor::Marshal(Bytes("a"))), "4161");
  EXPECT_EQ(Hex(cbor::Marshal(nullptr)), "F6");
}

TEST(Cbor, ReadsWhatOtherEncodersMayWrite) {
  Value v;
  // Indefinite-length map holding an indefinite-length text in two chunks, a tagged value and
  // half- and single-precision floats.
  ASSERT_FALSE(cbor::Unmarshal(Unhex("BF6161" "7F6268696121FF" "6162" "C11A5F000000" "6163F93E00" "6164FA3FC00000" "FF"), v));
  EXPECT_EQ(v, Value(Map{{"a", Value("hi!")}, {"b", Value(int64_t{0x5F000000})}, {"c", Value(1.5)}, {"d", Value(1.5)}}));

  std::string text;
  int32_t small = 0;
  uint32_t u = 0;
  EXPECT_TRUE(cbor::Unmarshal(Unhex("1A80000000"), small));   // above int32
  EXPECT_TRUE(cbor::Unmarshal(Unhex("20"), u));               // negative into unsigned
  EXPECT_TRUE(cbor::Unmarshal(Unhex("616100"), text));        // trailing byte
  EXPECT_TRUE(cbor::Unmarshal(Unhex("1C"), small));           // reserved additional information
  EXPECT_TRUE(cbor::Unmarshal(Unhex("FF"), v));               // a break outside a container
  EXPECT_TRUE(cbor::Unmarshal(Unhex("7F6161"), text));        // unterminated chunks
  EXPECT_TRUE(cbor::Unmarshal(Unhex("7F4161FF"), text));      // byte chunk inside a text
  EXPECT_TRUE(cbor::Unmarshal(Unhex("A1016161"), v));         // integer key in a map value
}

// Announced sizes are checked against the limits and the bytes left before anything is
// allocated: these heads claim far more than they carry.
TEST(Limits, HugeAnnouncedSizesFailAtOnce) {
  const std::pair<const char*, std::string> cbor_cases[] = {
      {"array", Unhex("9BFFFFFFFFFFFFFFFF")}, {"map", Unhex("BA7FFFFFFF")},
      {"text", Unhex("7B00000000FFFFFFFF61")}, {"array just over", Unhex("9A00020001")},
      {"count above bytes", Unhex("9A0000100000")},
  };
  for (const auto& [name, in] : cbor_cases) {
    Value v;
    testing::Rich r;
    std::vector<std::string> l;
    EXPECT_TRUE(cbor::Unmarshal(in, v)) << name;
    EXPECT_TRUE(cbor::Unmarshal(in, l)) << name;
  }
  const std::string msgp_cases[] = {Unhex("DDFFFFFFFF"), Unhex("DF7FFFFFFF"), Unhex("DBFFFFFFFF61"),
                                    Unhex("C6FFFFFFFF")};
  for (const auto& in : msgp_cases) {
    Value v;
    EXPECT_TRUE(msgp::Unmarshal(in, v)) << Hex(in);
  }
  // BSON lengths: document longer than the input, string longer than its document, negative.
  const std::string bson_cases[] = {Unhex("FFFFFF7F00"), Unhex("0E0000000261000500000061620000"),
                                    Unhex("0E00000002610000000080616200"), Unhex("0500000001")};
  for (const auto& in : bson_cases) {
    Value v;
    EXPECT_TRUE(bson::Unmarshal(in, v)) << Hex(in);
  }
}

// A tag holds one item, so a chain of tags nests as deep as a chain of arrays would.
TEST(Cbor, TagsCountAgainstTheDepthLimit) {
  auto tagged = [](int tags, std::string_view item) { return std::string(static_cast<size_t>(tags), '\xc1') + std::string(item); };
  auto arrays = [](int levels) { return std::string(static_cast<size_t>(levels), '\x81') + '\x80'; };
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"a million tags", tagged(1000000, std::string(1, '\x00')), false},
      {"32 tags on a scalar", tagged(32, std::string(1, '\x00')), true},
      {"33 tags on a scalar", tagged(33, std::string(1, '\x00')), false},
      {"a tag on 32 arrays", tagged(1, arrays(31)), false},
      {"a tag on 31 arrays", tagged(1, arrays(30)), true},
      // The tagged list is left before its sibling: the sibling may use the full depth again.
      {"siblings after a tagged list", "\x82" + tagged(20, "\x80") + arrays(30), true},
  };
  for (const auto& c : cases) {
    Value v;
    Error e = cbor::Unmarshal(c.in, v);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.text();
    if (!c.ok) {
      EXPECT_NE(e.text().find("32"), std::string::npos) << c.name << ": " << e.text();
    }
  }
  // The same when the tags stand under a skipped field (one level down) or before a typed target.
  testing::Narrow n;
  EXPECT_FALSE(cbor::Unmarshal("\xa1\x61x" + tagged(31, std::string(1, '\x00')), n));
  EXPECT_TRUE(cbor::Unmarshal("\xa1\x61x" + tagged(32, std::string(1, '\x00')), n));
  EXPECT_TRUE(cbor::Unmarshal("\xa1\x61x" + tagged(1000000, std::string(1, '\x00')), n));
  int64_t i = 0;
  EXPECT_FALSE(cbor::Unmarshal(tagged(32, std::string(1, '\x01')), i));
  EXPECT_TRUE(cbor::Unmarshal(tagged(1000000, std::string(1, '\x01')), i));
}

// RFC 8949 makes a text string that is not valid UTF-8 invalid: it is refused wherever it stands,
// while byte strings carry any bytes, except as map keys, which are decoded as text.
TEST(Cbor, TextMustBeValidUtf8) {
  const char* bad_texts[] = {"\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3",
                             "0123456789012345678901234567890123456789\x80"};
  for (const char* t : bad_texts) {
    const std::string text = cbor::Marshal(std::string(t));
    const std::string where[] = {text, "\xa1\x64Text" + text, "\xa1" + text + "\x00", "\xa1\x61x" + text,
                                 "\x81\xc1" + text, "\xa1" + cbor::Marshal(Bytes(t)) + "\x00",
                                 "\xbf\x5f" + cbor::Marshal(Bytes(t)) + "\xff\x00\xff"};
    for (size_t k = 0; k < std::size(where); ++k) {
      Value v;
      testing::Narrow n;
      Error e = cbor::Unmarshal(where[k], v);
      EXPECT_TRUE(e) << Hex(where[k]);
      EXPECT_NE(e.text().find("UTF-8"), std::string::npos) << e.text();
      EXPECT_TRUE(cbor::Unmarshal(where[k], n)) << Hex(where[k]);
    }
    std::string s;
    EXPECT_TRUE(cbor::Unmarshal(text, s)) << Hex(text);
    Bytes b;
    ASSERT_FALSE(cbor::Unmarshal(cbor::Marshal(Bytes(t)), b)) << Hex(t);
    EXPECT_EQ(b, Bytes(t));
  }
  // A sequence split over two chunks of an indefinite-length text: each chunk is invalid alone.
  Value v;
  EXPECT_TRUE(cbor::Unmarshal(Unhex("7F61C361A9FF"), v));
  ASSERT_FALSE(cbor::Unmarshal(Unhex("7F62C3A9FF"), v));
  EXPECT_EQ(v, Value("\xc3\xa9"));
  // A byte-string key that is valid text is a key like any other.
  ASSERT_FALSE(cbor::Unmarshal(Unhex("A1417801"), v));
  EXPECT_EQ(v, Value(Map{{"x", 1}}));
  // The db body that came back with invalid text: an ID key of FF FE.
  EXPECT_TRUE(cbor::Unmarshal(Unhex("A16549444B6579A162FFFEA1664B6579537562A1616BA0"), v));
  const std::string good[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"};
  for (const auto& t : good) {
    std::string s;
    ASSERT_FALSE(cbor::Unmarshal(cbor::Marshal(t), s)) << Hex(t);
    EXPECT_EQ(s, t);
  }
}

TEST(Json, TextMustBeValidUtf8) {
  const char* bad[] = {"{\"Name\":\"ab\xff" "cd\"}", "{\"Text\":\"\xc0\xaf\"}", "{\"x\":\"\xed\xa0\x80\"}",
                       "{\"a\xff\":1}", "[\"\xf4\x90\x80\x80\"]", "\"abc\xe2\x82\"",
                       "{\"Text\":\"with \\\"escape\\\" and \xfe\"}"};
  for (const char* in : bad) {
    Value v;
    testing::Narrow n;
    Error e = json::Unmarshal(in, v);
    EXPECT_TRUE(e) << in;
    EXPECT_NE(e.text().find("UTF-8"), std::string::npos) << e.text();
    EXPECT_TRUE(json::Unmarshal(in, n)) << in;
  }
  testing::Narrow n;
  ASSERT_FALSE(json::Unmarshal("{\"Text\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"\xc3\xa9\":\"\xe2\x82\xac\"}", n));
  EXPECT_EQ(n.Text, "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

TEST(Json, TextEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\t nl\n cr\r bs\\ \x01", R"("tab\t nl\n cr\r bs\\ \u0001")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff \xc3 \xed\xa0\x80", R"("bad \ufffd \ufffd \ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json::Marshal(in), out);
  EXPECT_EQ(json::Marshal(Bytes("\x00\xff\x01", 3)), R"("AP8B")");
  EXPECT_EQ(json::Marshal(Bytes("ab")), R"("YWI=")");
}

TEST(Json, Numbers) {
  const std::pair<double, const char*> doubles[] = {
      {0, "0"}, {100, "100"}, {0.5, "0.5"}, {-2.5e-3, "-0.0025"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1.5e-7, "1.5e-7"}, {123456789.125, "123456789.125"},
  };
  for (auto [v, text] : doubles) EXPECT_EQ(json::Marshal(v), text);
  // Numbers with few decimals take a quicker path; it must print what the general shortest
  // form prints, for those and for any other double.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    double d;
    switch (i % 4) {
      case 0: d = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 100; break;
      case 1: d = static_cast<double>(rng() % 100000) * 1.25 + 0.1; break;
      case 2: d = static_cast<double>(rng() % 1000000000) / 1e9; break;
      default: {
        uint64_t bits = rng();
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d) || std::fabs(d) < 1e-6 || std::fabs(d) >= 1e21) d = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 60));
      }
    }
    char b[64];
    auto r = std::to_chars(b, b + sizeof b, d, std::chars_format::fixed);
    ASSERT_EQ(json::Marshal(d), std::string(b, r.ptr)) << d;
  }
  EXPECT_EQ(json::Marshal(-0.0), "-0");
  // Reading numbers back: short decimals take a quicker path than the general conversion and
  // must give the very same doubles.
  const char* texts[] = {"0", "-0", "1.5", "126.35", "0.1", "-99999.99999", "123456789012345",
                         "1234567890123456", "0.000000000000001", "9007199254740993", "1e2",
                         "-1.25E-3", "3.141592653589793", "100000000000000000000"};
  for (const char* t : texts) {
    Value v;
    ASSERT_FALSE(json::Unmarshal(t, v)) << t;
    double want;
    std::from_chars(t, t + std::strlen(t), want);
    const double got = v.as_double();
    EXPECT_EQ(std::memcmp(&got, &want, 8), 0) << t;
  }
  for (int i = 0; i < 100000; ++i) {
    const std::string t = std::to_string(rng() % 10000000) + "." + std::to_string(rng() % 100000000);
    Value v;
    ASSERT_FALSE(json::Unmarshal(t, v));
    double want;
    std::from_chars(t.data(), t.data() + t.size(), want);
    ASSERT_EQ(v.as_double(), want) << t;
  }

  std::string out;
  EXPECT_TRUE(json::Encode(out, Value(NAN)));
  EXPECT_EQ(out, "null");

  Value v;
  ASSERT_FALSE(json::Unmarshal(R"({"a":1,"b":[2,-3.5e1]})", v));
  EXPECT_TRUE(v.find("a")->is_double());
  EXPECT_EQ(v.find("a")->as_double(), 1.0);
  EXPECT_EQ(v.find("b")->as_list()[1].as_double(), -35.0);

  int32_t i = 0;
  ASSERT_FALSE(json::Unmarshal("-2147483648", i));
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_TRUE(json::Unmarshal("2147483648", i));
  EXPECT_TRUE(json::Unmarshal("1.5", i));
  EXPECT_TRUE(json::Unmarshal("1e2", i));
  uint64_t u = 0;
  EXPECT_TRUE(json::Unmarshal("-1", u));
}

TEST(Json, Decoding) {
  std::string s;
  ASSERT_FALSE(json::Unmarshal(R"( "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u20ac" )", s));
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xe2\x82\xac");
  ASSERT_FALSE(json::Unmarshal(R"("\ud800x")", s));  // a lone surrogate
  EXPECT_EQ(s, "\xef\xbf\xbdx");

  testing::Rich r;
  ASSERT_FALSE(json::Unmarshal(R"({"raw":"AP8B","list":["x"],"texts":{"k":"v"},"subs":{"n":null},"one":null,"extra":{"deep":[1,{"x":null}]}})", r));
  EXPECT_EQ(r.Raw, Bytes("\x00\xff\x01", 3));
  EXPECT_EQ(r.List, std::vector<std::string>{"x"});
  EXPECT_EQ(r.Texts.at("k"), "v");
  ASSERT_TRUE(r.Subs.count("n"));
  EXPECT_EQ(r.Subs.at("n"), nullptr);

  const char* bad[] = {"",         "{",           R"({"a":})",        R"({"a" 1})",   "[1,]",
                       "[1 2]",    R"("\x")",     "\"tab\there\"",     "01",           "1.",
                       "-",        "tru",         R"({"a":1}x)",       R"({1:2})",     "nul"};
  for (const char* in : bad) {
    Value v;
    EXPECT_TRUE(json::Unmarshal(in, v)) << in;
  }
  Bytes b;
  EXPECT_TRUE(json::Unmarshal(R"("not base64!")", b));
  testing::Narrow n;
  EXPECT_TRUE(json::Unmarshal(R"({"Text":5})", n));  // wrong type for a field
}

TEST(Msgp, Forms) {
  const std::pair<int64_t, const char*> ints[] = {
      {0, "00"}, {127, "7F"}, {128, "CC80"}, {65535, "CDFFFF"}, {65536, "CE00010000"},
      {-1, "FF"}, {-32, "E0"}, {-33, "D0DF"}, {-129, "D1FF7F"}, {INT64_MIN, "D38000000000000000"},
  };
  for (auto [v, hex] : ints) {
    EXPECT_EQ(Hex(msgp::Marshal(v)), hex) << v;
    int64_t back = 0;
    ASSERT_FALSE(msgp::Unmarshal(Unhex(hex), back));
    EXPECT_EQ(back, v);
  }
  EXPECT_EQ(Hex(msgp::Marshal(base::UnWatch{"a", "", true})),
            "83A85741544348554944A161A3554944A0A5436C656172C3");
}

TEST(Bson, TopLevelAndKeys) {
  std::string out = "keep";
  EXPECT_TRUE(bson::Encode(out, Value(int64_t{1})));
  EXPECT_EQ(out, "keep");  // nothing appended
  EXPECT_EQ(bson::Marshal(Value(List{})), "");
  std::map<std::string, std::string> nul_key{{std::string("a\0b", 3), "v"}};
  EXPECT_TRUE(bson::Encode(out, nul_key));
  EXPECT_EQ(out, "keep");

  // {"ClEAR": true} is neither the declared key nor its lower case.
  base::UnWatch u;
  ASSERT_FALSE(bson::Unmarshal(bson::Marshal(Value(Map{{"ClEAR", Value(true)}, {"uid", Value("x")}})), u));
  EXPECT_FALSE(u.Clear);
  EXPECT_EQ(u.UID, "x");

  EXPECT_EQ(Hex(bson::Marshal(base::GRPCERRMSG{"e", ""})),
            "1F000000026572726F72000200000065000267697476657200010000000000");
}

}  // namespace
}  // namespace quorbex::codec
