/*
 * Checks the record types of the API from the inside, without outside tools. Hex strings state the
 * expected wire bytes, and Bytes, Hex, ToHex and Decode turn records and bytes into each other for
 * the tables of cases. The tests go from encoding and buffer writing through decoding, with its
 * errors and merge rules, to the text form, copying, null-safe getters and the type registry. Much
 * of the weight lies on the difference between a null record and an empty one in a map, which must
 * survive a round trip.
 */
#include "modbridge/api/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace quorbex::modbridge {
namespace {

// Turns spaced hex into bytes. Spaces may stand between bytes but not inside one, because two
// characters are taken at a time once a digit is found. Text that is not hex makes std::stoi
// throw.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string ToHex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up index the digit table correctly. A
  // signed char would shift to a negative index.
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Encodes a record for the other tests and also compares the length with Size(), so each test that
// goes through here checks the sizer against the writer too.
template <class R>
std::string Bytes(const R& m) {
  auto r = m.Marshal();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r->size(), m.Size());
  return *r;
}

using AllRecords =
    std::tuple<GetRequSub, GetRequKey, GetAndLockRequ, GetRespSub, GetRespKey, GetAndLockResp, PutRequSub,
               PutRequKey, PutAndUnlockRequ, PutRespSub, PutRespKey, PutAndUnlockResp>;

TEST(ApiRecords, EmptyRecordsAreZeroBytesBothWays) {
  // Unpacks the tuple into default-made records and folds the check over them. A new record type
  // is covered once it is added to AllRecords.
  std::apply(
      [](auto... rec) {
        auto check = [](auto r) {
          using R = decltype(r);
          EXPECT_EQ(Bytes(r), "") << R::kName;
          EXPECT_EQ(r.String(), "") << R::kName;
          R back;
          EXPECT_TRUE(back.Unmarshal("").ok());
          EXPECT_EQ(back, R{}) << R::kName;
        };
        (check(rec), ...);
      },
      AllRecords{});
}

// Known encodings; each also decodes back to the record it came from.
TEST(ApiRecords, GoldenEncodings) {
  // An empty record, shared by the case that sets it against a null map value.
  auto sub = std::make_shared<GetRequSub>();
  // The closures hide the record type, so cases for different records fit in one table.
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::function<bool(const std::string&)> round_trip;
    const char* hex;
  };
  // The record is captured by value and compared with what is decoded. decltype(rec) gives the
  // declared type, so back can be changed even though the captured copy is const inside the
  // lambda.
  auto rt = [](auto rec) {
    return [rec](const std::string& b) {
      decltype(rec) back;
      return back.Unmarshal(b).ok() && back == rec;
    };
  };
  auto enc = [](auto rec) { return [rec] { return Bytes(rec); }; };
  // Each list element gets its own key: 0A is field 1 with wire type 2, then length 1 and the
  // letter. 60 is field 12 as a varint, holding 1 for true.
  GetRequSub list_sum{.SubVal = {"a", "b"}, .Sum = true};
  // Sign extension makes -1 sixty-four one bits, which take ten varint bytes: nine FF and a final
  // 01.
  GetRequSub range_neg{.Range = -1};
  // A null value leaves field 2 out, so the entry is 3 bytes long. The empty record in the next
  // case writes 12 00 and makes it 5, which is how a reader tells them apart.
  GetRequKey null_value{.KeySub = {{"k", nullptr}}};
  GetRequKey empty_value{.KeySub = {{"k", sub}}};
  // Inside a map entry an empty text is still written, as 12 00, although an empty text field of a
  // record is left out.
  PutRequSub empty_text{.SubVal = {{"k", ""}}};
  // A zero count in an entry is likewise written, as 10 00, while a zero scalar field is omitted.
  GetRespSub zero_count{.Group = {{"v", 0}}};
  // 300 is 2 * 128 + 44, so the varint is 44 with the high bit set (AC), then 02.
  PutRespSub index{.SubVal = {{"a", "1"}}, .Index = 300};
  GetRespSub neg_len{.Len = -2, .Sum = -3};
  PutRequSub list{.List = true, .ListVal = -1, .LinkMaster = "m"};
  std::vector<Case> cases = {
      {"list and sum", enc(list_sum), rt(list_sum), "0A 01 61 0A 01 62 60 01"},
      {"negative range", enc(range_neg), rt(range_neg), "10 FF FF FF FF FF FF FF FF FF 01"},
      {"null map value", enc(null_value), rt(null_value), "0A 03 0A 01 6B"},
      {"empty map value", enc(empty_value), rt(empty_value), "0A 05 0A 01 6B 12 00"},
      {"empty text value", enc(empty_text), rt(empty_text), "0A 05 0A 01 6B 12 00"},
      {"zero group count", enc(zero_count), rt(zero_count), "42 05 0A 01 76 10 00"},
      {"index", enc(index), rt(index), "0A 06 0A 01 61 12 01 31 10 AC 02"},
      {"negative len and sum", enc(neg_len), rt(neg_len),
       "48 FE FF FF FF FF FF FF FF FF 01 50 FD FF FF FF FF FF FF FF FF 01"},
      {"list options", enc(list), rt(list), "18 01 20 FF FF FF FF FF FF FF FF FF 01 2A 01 6D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = c.encode();
    EXPECT_EQ(ToHex(b), c.hex);
    EXPECT_TRUE(c.round_trip(b));
  }
}

// The ids are inserted out of order on purpose, so the sorted output cannot come from insertion
// order.
TEST(ApiRecords, MapEntriesComeInKeyOrderAndNestedRecordsRoundTrip) {
  GetAndLockResp resp;
  for (const char* id : {"u2", "u1", "u3"}) {
    auto key = std::make_shared<GetRespKey>();
    key->KeySub["bag"] = std::make_shared<GetRespSub>(
        GetRespSub{.SubVal = {{"z", "1"}, {"a", ""}}, .Group = {{"1", 1}}, .Len = 2});
    key->KeySub["none"] = nullptr;
    key->KeySub["empty"] = std::make_shared<GetRespSub>();
    resp.IDKey[id] = key;
  }
  const std::string b = Bytes(resp);
  EXPECT_LT(b.find("u1"), b.find("u2"));
  EXPECT_LT(b.find("u2"), b.find("u3"));
  // The first argument is kept in front of the encoding, so XXX_Marshal appends to the bytes it is
  // given.
  auto det = resp.XXX_Marshal("prefix", true);
  EXPECT_EQ(det.value(), "prefix" + b);

  GetAndLockResp back;
  ASSERT_TRUE(back.Unmarshal(b).ok());
  EXPECT_EQ(back, resp);
  // A null record and an empty one must come back as different things: "none" as null, "empty" as
  // a real object.
  EXPECT_EQ(back.IDKey["u1"]->KeySub["none"], nullptr);
  ASSERT_NE(back.IDKey["u1"]->KeySub["empty"], nullptr);
}

TEST(ApiRecords, BufferWriters) {
  GetRequSub m{.SubVal = {"a", "b"}, .Sum = true};
  // The buffer has 12 bytes for an 8-byte message. MarshalToSizedBuffer fills it from the end, so
  // the first 12 - 8 = 4 bytes must keep their dots.
  std::string buf(12, '.');
  auto n = m.MarshalToSizedBuffer(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(buf.substr(0, 4), "....");
  EXPECT_EQ(ToHex(buf.substr(4)), "0A 01 61 0A 01 62 60 01");

  // MarshalTo places the message at the front, which leaves the last two of the ten bytes alone.
  std::string front(10, '.');
  EXPECT_EQ(m.MarshalTo(front).value(), 8u);
  EXPECT_EQ(ToHex(front.substr(0, 8)), "0A 01 61 0A 01 62 60 01");
  EXPECT_EQ(front.substr(8), "..");

  // A short buffer is refused before anything outside it is touched.
  std::string small(9, '.');
  // The span covers 7 bytes, one too few, inside a string of 9. The two dots behind it would show
  // a write past the span's end.
  EXPECT_THROW(m.MarshalTo(std::span<char>(small).first(7)), std::length_error);
  EXPECT_EQ(small.substr(7), "..");
  // The same check for the writer that works from the back: the span starts at index 2, so an
  // overrun would hit the two bytes before it.
  EXPECT_THROW(m.MarshalToSizedBuffer(std::span<char>(small).subspan(2)), std::length_error);
  EXPECT_EQ(small.substr(0, 2), "..");
}

// Returns only the error; the partly filled record is dropped.
template <class R>
Error Decode(std::string_view hex) {
  R r;
  return r.Unmarshal(Hex(hex));
}

TEST(ApiRecords, DecodeErrors) {
  // identity is set where the error must be one of the shared error values and not merely carry
  // the same text. It is null for messages built from the record or field name.
  struct Case {
    const char* name;
    Error got;
    std::string want;
    const Error* identity;
  };
  // Keys split into number and wire type: 12 is field 2 with wire type 2, refused because Range is
  // a varint. F8 FF FF FF 7F has 32 one bits above its low three, which read as field number -1. A
  // length of FF (eight times) 7F is 2^63 - 1, so adding it to the position overflows. The entry
  // cases declare a short entry whose inner length runs further: the bytes may exist in the input,
  // but the entry's own end is the limit.
  std::vector<Case> cases = {
      {"field number 0", Decode<GetRequSub>("00"), "proto: GetRequSub: illegal tag 0 (wire type 0)", nullptr},
      {"field 0 wire 2", Decode<GetRequKey>("02"), "proto: GetRequKey: illegal tag 0 (wire type 2)", nullptr},
      {"negative field number", Decode<PutRespSub>("F8 FF FF FF 7F"),
       "proto: PutRespSub: illegal tag -1 (wire type 0)", nullptr},
      {"wrong wire type", Decode<GetRequSub>("12 00"), "proto: wrong wireType = 2 for field Range", nullptr},
      {"wrong wire type for map", Decode<GetRespSub>("40 00"), "proto: wrong wireType = 0 for field Group",
       nullptr},
      {"end group", Decode<GetRequSub>("0C"), "proto: GetRequSub: wiretype end group for non-group", nullptr},
      {"illegal wire type", Decode<GetRequSub>("7F"), "proto: illegal wireType 7", nullptr},
      {"illegal wire type 6", Decode<PutRequSub>("7E"), "proto: illegal wireType 6", nullptr},
      {"eleven-byte key", Decode<GetRequSub>("80 80 80 80 80 80 80 80 80 80 01"), "proto: integer overflow",
       &ErrIntOverflowApi},
      {"eleven-byte value", Decode<GetRequSub>("10 FF FF FF FF FF FF FF FF FF FF 01"),
       "proto: integer overflow", &ErrIntOverflowApi},
      {"text past the end", Decode<GetRequSub>("0A 05 61"), "unexpected EOF", &ErrUnexpectedEOF},
      {"key without value", Decode<GetRequSub>("10"), "unexpected EOF", &ErrUnexpectedEOF},
      {"unfinished varint", Decode<GetRequSub>("10 80"), "unexpected EOF", &ErrUnexpectedEOF},
      {"negative length", Decode<GetRequSub>("0A FF FF FF FF FF FF FF FF FF 01"),
       "proto: negative length found during unmarshaling", &ErrInvalidLengthApi},
      {"length end overflows", Decode<GetRequSub>("0A FF FF FF FF FF FF FF FF 7F"),
       "proto: negative length found during unmarshaling", &ErrInvalidLengthApi},
      {"skipped length overflows", Decode<GetRequSub>("7A FF FF FF FF FF FF FF FF 7F"),
       "proto: negative length found during unmarshaling", &ErrInvalidLengthApi},
      {"skipped length past the end", Decode<GetRequSub>("7A 03 01"), "unexpected EOF", &ErrUnexpectedEOF},
      {"unclosed group", Decode<GetRequSub>("7B 08 01"), "unexpected EOF", &ErrUnexpectedEOF},
      {"skipped fixed64 past the end", Decode<GetRequSub>("79 01 02"), "unexpected EOF", &ErrUnexpectedEOF},
      {"end group inside an entry", Decode<GetRequKey>("0A 01 1C"), "proto: unexpected end of group",
       &ErrUnexpectedEndOfGroupApi},
      {"entry key past the entry", Decode<GetRequKey>("0A 02 0A 05 61 62 63 64 65"), "unexpected EOF",
       &ErrUnexpectedEOF},
      {"entry skip past the entry", Decode<PutRespKey>("0A 02 1A 05 00 00 00 00 00"), "unexpected EOF",
       &ErrUnexpectedEOF},
      {"entry value past the entry", Decode<GetRequKey>("0A 05 0A 01 6B 12 00 0A 04 0A 00 12 01"),
       "unexpected EOF", &ErrUnexpectedEOF},
      {"error two records down", Decode<GetAndLockRequ>("0A 0B 0A 00 12 07 0A 05 0A 00 12 01 00"),
       "proto: GetRequSub: illegal tag 0 (wire type 0)", nullptr},
      {"nested illegal tag", Decode<GetRequKey>("0A 05 0A 00 12 01 00"),
       "proto: GetRequSub: illegal tag 0 (wire type 0)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test at the first case that decodes without error, as there would be no message to
    // compare.
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.text(), c.want);
    if (c.identity) {
      EXPECT_TRUE(c.got.same(*c.identity));
    }
  }
}

TEST(ApiRecords, DecodingRules) {
  GetRequSub s;
  ASSERT_TRUE(s.Unmarshal(Hex("10 05")).ok());
  EXPECT_EQ(s.Range, 5);
  // Unknown fields, a varint and a group with content, leave no trace.
  GetRequSub u;
  // All of these use the unknown field 15: 78 is a varint, 7B to 7C a group holding 08 01, 7D four
  // fixed bytes and 79 eight. The reader must skip each by its exact length to reach the next key.
  ASSERT_TRUE(u.Unmarshal(Hex("78 01 7B 08 01 7C 7D 01 02 03 04 79 01 02 03 04 05 06 07 08")).ok());
  EXPECT_EQ(u, GetRequSub{});
  // 32-bit fields keep the low 32 bits; any non-zero varint is true.
  GetRequSub t;
  // The first value is 2^32 + 5, which keeps 5. The second is 2^33 - 1, which keeps 0xFFFFFFFF.
  // Field 9 holds 2 and reads as true.
  ASSERT_TRUE(t.Unmarshal(Hex("10 85 80 80 80 10 20 FF FF FF FF 1F 48 02")).ok());
  EXPECT_EQ(t.Range, 5);
  EXPECT_EQ(t.MaxNum, 0xFFFFFFFFu);
  EXPECT_TRUE(t.Unique);
  // Decoding twice merges: the list doubles, scalars are replaced.
  GetRequSub twice;
  const std::string b = Bytes(GetRequSub{.SubVal = {"a"}, .Range = 3});
  ASSERT_TRUE(twice.Unmarshal(b).ok());
  // Changing Range between the two decodes proves that the second one writes it again; otherwise 3
  // could be left over from the first.
  twice.Range = 9;
  ASSERT_TRUE(twice.Unmarshal(b).ok());
  EXPECT_EQ(twice.SubVal, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(twice.Range, 3);
}

TEST(ApiRecords, MapEntryDecoding) {
  // Missing key and value: the empty text mapped to null; a repeated key replaces the earlier
  // value; an unknown field inside an entry is skipped.
  GetRequKey k;
  // Three entries: 0A 00 is empty and gives "" mapped to null; the next maps "a" to a record with
  // Range 1; the last repeats "a" with unknown field 3 and no value, so null takes the record's
  // place.
  ASSERT_TRUE(k.Unmarshal(Hex("0A 00 0A 07 0A 01 61 12 02 10 01 0A 05 0A 01 61 18 07")).ok());
  ASSERT_EQ(k.KeySub.size(), 2u);
  EXPECT_EQ(k.KeySub.at(""), nullptr);
  EXPECT_EQ(k.KeySub.at("a"), nullptr);
  // Text and count entries; a missing value is the empty text or 0.
  GetRespSub r;
  // The entries are "x" without text, "v" without a count, and "w" with count 7. Key 42 is field 8
  // with wire type 2, the Group map.
  ASSERT_TRUE(r.Unmarshal(Hex("0A 03 0A 01 78 42 03 0A 01 76 42 05 0A 01 77 10 07")).ok());
  EXPECT_EQ(r.SubVal, (std::map<std::string, std::string>{{"x", ""}}));
  EXPECT_EQ(r.Group, (std::map<std::string, int32_t>{{"v", 0}, {"w", 7}}));
  // Decoding into a filled record merges its maps.
  PutRequSub p{.SubVal = {{"a", "old"}, {"b", "keep"}}};
  ASSERT_TRUE(p.Unmarshal(Bytes(PutRequSub{.SubVal = {{"a", "new"}}})).ok());
  EXPECT_EQ(p.SubVal, (std::map<std::string, std::string>{{"a", "new"}, {"b", "keep"}}));
  // What was decoded before an error stays.
  GetRequSub partial;
  // 10 05 sets Range before the text that claims 5 bytes but has 1. A caller that gets an error
  // must therefore not take the record to be unchanged.
  EXPECT_FALSE(partial.Unmarshal(Hex("10 05 0A 05 61")).ok());
  EXPECT_EQ(partial.Range, 5);
}

// Each item ends with a space, also before a closing bracket. Zero scalar fields are left out, but
// map entries show zero and empty values. A null record prints only its key, an empty one prints
// value:<>.
TEST(ApiRecords, TextForm) {
  auto sub = std::make_shared<GetRequSub>(GetRequSub{.Range = -1});
  struct Case {
    std::string got, want;
  };
  // In the Search case, control bytes and bytes from 0x7F up become three octal digits, so 0x7F
  // prints as \177 and 0xFF as \377. The single quote stays as it is.
  std::vector<Case> cases = {
      {GetRequSub{.SubVal = {"a"}, .Sum = true}.String(), "SubVal:\"a\" Sum:true "},
      {GetRequSub{.SubVal = {"a", ""}, .MaxNum = 4, .MaxVal = -5, .LinkSlave = "t"}.String(),
       "SubVal:\"a\" SubVal:\"\" MaxNum:4 MaxVal:-5 LinkSlave:\"t\" "},
      {GetRequKey{.KeySub = {{"m", sub}, {"k", nullptr}, {"e", std::make_shared<GetRequSub>()}}}.String(),
       "KeySub:<key:\"e\" value:<> > KeySub:<key:\"k\" > KeySub:<key:\"m\" value:<Range:-1 > > "},
      {GetRespSub{.Group = {{"v", 0}}, .Len = 1}.String(), "Group:<key:\"v\" value:0 > Len:1 "},
      {PutRequSub{.SubVal = {{"b", "2"}, {"a", ""}}, .Clear = true}.String(),
       "SubVal:<key:\"a\" value:\"\" > SubVal:<key:\"b\" value:\"2\" > Clear:true "},
      {GetRequSub{.Search = std::string("q\n\r\t\"\\'\x01\x7f\xff", 10)}.String(),
       "Search:\"q\\n\\r\\t\\\"\\\\'\\001\\177\\377\" "},
      {PutRespSub{.Index = 18446744073709551615u}.String(), "Index:18446744073709551615 "},
      {GetAndLockRequ{.IDKey = {{"u", std::make_shared<GetRequKey>(GetRequKey{.KeySub = {{"k", sub}}})}}}
           .String(),
       "IDKey:<key:\"u\" value:<KeySub:<key:\"k\" value:<Range:-1 > > > > "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ApiRecords, MergeAndClone) {
  // v1 carries fields that v2 lacks, so anything left of them after the merge would show that the
  // entry was merged and not replaced.
  auto v1 = std::make_shared<PutRequSub>(PutRequSub{.SubVal = {{"x", "1"}}, .Clear = true});
  PutRequKey dst{.KeySub = {{"a", v1}, {"b", std::make_shared<PutRequSub>()}}};
  auto v2 = std::make_shared<PutRequSub>(PutRequSub{.ListVal = 3});
  PutRequKey src{.KeySub = {{"a", v2}, {"c", nullptr}}};
  dst.XXX_Merge(src);
  // Map entries are replaced, not merged, by deep copies.
  ASSERT_EQ(dst.KeySub.size(), 3u);
  EXPECT_EQ(*dst.KeySub["a"], *v2);
  EXPECT_NE(dst.KeySub["a"], v2);
  EXPECT_EQ(dst.KeySub["c"], nullptr);
  // Changing the source after the merge must leave the copy at 3, which proves that they do not
  // share the record.
  v2->ListVal = 4;
  EXPECT_EQ(dst.KeySub["a"]->ListVal, 3);

  GetRequSub s{.SubVal = {"a"}, .Range = 2, .Search = "s", .Unique = true};
  // Lists are appended. The zero Range and empty Search of the source do not overwrite, so merging
  // cannot reset a scalar to its zero value.
  s.XXX_Merge(GetRequSub{.SubVal = {"b"}, .Range = 0, .Search = "", .MaxNum = 7});
  EXPECT_EQ(s, (GetRequSub{.SubVal = {"a", "b"}, .Range = 2, .Search = "s", .MaxNum = 7, .Unique = true}));

  auto deep = std::make_shared<GetAndLockRequ>();
  deep->IDKey["u"] =
      std::make_shared<GetRequKey>(GetRequKey{.KeySub = {{"k", std::make_shared<GetRequSub>()}}});
  auto copy = Clone(deep);
  EXPECT_EQ(*copy, *deep);
  // The change is made two maps down, so a copy that shared records at either level would alter
  // the original as well.
  copy->IDKey["u"]->KeySub["k"]->Sum = true;
  EXPECT_FALSE(deep->IDKey["u"]->KeySub["k"]->Sum);
  EXPECT_EQ(Clone(Ref<GetRequSub>()), nullptr);

  s.Reset();
  EXPECT_EQ(s, GetRequSub{});
}

// The free getters take a shared or a plain pointer and return the field's zero value for null, so
// calls can be chained without a check at each step.
TEST(ApiRecords, NullSafeAccess) {
  Ref<GetRequSub> none;
  EXPECT_TRUE(GetSubVal(none).empty());
  EXPECT_EQ(GetRange(none), 0);
  EXPECT_EQ(GetSearch(none), "");
  EXPECT_FALSE(GetSum(none));
  EXPECT_EQ(Size(none), 0u);
  EXPECT_EQ(GetIndex(Ref<PutRespSub>()), 0u);
  EXPECT_TRUE(GetIDKey(Ref<GetAndLockResp>()).empty());
  auto some = std::make_shared<GetRespSub>(GetRespSub{.Len = 3});
  EXPECT_EQ(GetLen(some), 3);
  EXPECT_EQ(GetLen(some.get()), 3);
  // Walking a reply through nulls never dereferences one.
  GetAndLockResp resp{.IDKey = {{"u", nullptr}}};
  EXPECT_TRUE(GetKeySub(resp.IDKey["u"]).empty());
}

TEST(ApiRecords, Registration) {
  std::vector<std::string> names;
  for (const auto& t : RegisteredTypes())
    names.push_back(std::string(t.name) + (t.map_entry ? " (entry)" : ""));
  // The order is part of the check: each record comes first, followed by the entry types of its
  // map fields in field order. Only map fields add an entry.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "modbridge.GetRequSub",
                       "modbridge.GetRequKey",
                       "modbridge.GetRequKey.KeySubEntry (entry)",
                       "modbridge.GetAndLockRequ",
                       "modbridge.GetAndLockRequ.IDKeyEntry (entry)",
                       "modbridge.GetRespSub",
                       "modbridge.GetRespSub.SubValEntry (entry)",
                       "modbridge.GetRespSub.RangeEntry (entry)",
                       "modbridge.GetRespSub.SearchEntry (entry)",
                       "modbridge.GetRespSub.MaxEntry (entry)",
                       "modbridge.GetRespSub.MinEntry (entry)",
                       "modbridge.GetRespSub.RandomEntry (entry)",
                       "modbridge.GetRespSub.UniqueEntry (entry)",
                       "modbridge.GetRespSub.GroupEntry (entry)",
                       "modbridge.GetRespKey",
                       "modbridge.GetRespKey.KeySubEntry (entry)",
                       "modbridge.GetAndLockResp",
                       "modbridge.GetAndLockResp.IDKeyEntry (entry)",
                       "modbridge.PutRequSub",
                       "modbridge.PutRequSub.SubValEntry (entry)",
                       "modbridge.PutRequKey",
                       "modbridge.PutRequKey.KeySubEntry (entry)",
                       "modbridge.PutAndUnlockRequ",
                       "modbridge.PutAndUnlockRequ.IDKeyEntry (entry)",
                       "modbridge.PutRespSub",
                       "modbridge.PutRespSub.SubValEntry (entry)",
                       "modbridge.PutRespKey",
                       "modbridge.PutRespKey.KeySubEntry (entry)",
                       "modbridge.PutAndUnlockResp",
                       "modbridge.PutAndUnlockResp.IDKeyEntry (entry)",
                   }));
  EXPECT_EQ(RegisteredFile("api.proto"), GetRequSub::Descriptor().first);
  EXPECT_TRUE(RegisteredFile("other.proto").empty());
  // The second part of Descriptor() is the record's zero-based position among the file's messages,
  // so reordering them in the schema changes these numbers.
  EXPECT_EQ(GetRequSub::Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(PutRespSub::Descriptor().second, std::vector<int>{9});
  EXPECT_EQ(PutAndUnlockResp::Descriptor().second, std::vector<int>{11});
  EXPECT_EQ(GetRespSub::kFullName, "modbridge.GetRespSub");
}

}  // namespace
}  // namespace quorbex::modbridge
