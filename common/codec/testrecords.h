#pragma once
// Small records for the codec tests: one member of every type the codecs know.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/codec/record.h"
#include "common/codec/value.h"

namespace quorbex::codec::testing {

struct Sub {
  std::map<std::string, std::string> SubVal;
  int32_t Len = 0;
  static constexpr std::string_view kName = "Sub";
  static constexpr auto kFields =
      std::make_tuple(field("SubVal", &Sub::SubVal), field("Len", &Sub::Len));
  friend bool operator==(const Sub&, const Sub&) = default;
};

struct Rich {
  std::string Text;
  Bytes Raw;
  bool Flag = false;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double Real = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Texts;
  std::map<std::string, Bytes> Raws;
  std::map<std::string, int32_t> Counts;
  std::map<std::string, Ref<Sub>> Subs;
  Ref<Sub> One;
  Value Any;
  static constexpr std::string_view kName = "Rich";
  static constexpr auto kFields = std::make_tuple(
      field("Text", &Rich::Text), field("Raw", &Rich::Raw), field("Flag", &Rich::Flag),
      field("I32", &Rich::I32), field("I64", &Rich::I64), field("U32", &Rich::U32),
      field("U64", &Rich::U64), field("Real", &Rich::Real), field("List", &Rich::List),
      field("Texts", &Rich::Texts), field("Raws", &Rich::Raws), field("Counts", &Rich::Counts),
      field("Subs", &Rich::Subs), field("One", &Rich::One), field("Any", &Rich::Any));
};

inline bool SameRef(const Ref<Sub>& a, const Ref<Sub>& b) {
  return (!a && !b) || (a && b && *a == *b);
}

inline bool operator==(const Rich& a, const Rich& b) {
  if (a.Subs.size() != b.Subs.size()) return false;
  for (const auto& [k, v] : a.Subs) {
    auto it = b.Subs.find(k);
    if (it == b.Subs.end() || !SameRef(v, it->second)) return false;
  }
  return a.Text == b.Text && a.Raw == b.Raw && a.Flag == b.Flag && a.I32 == b.I32 &&
         a.I64 == b.I64 && a.U32 == b.U32 && a.U64 == b.U64 && a.Real == b.Real &&
         a.List == b.List && a.Texts == b.Texts && a.Raws == b.Raws && a.Counts == b.Counts &&
         SameRef(a.One, b.One) && a.Any == b.Any;
}

// Every member set, extreme integers, a null record inside a map.
inline Rich FullRich() {
  Rich r;
  r.Text = std::string("h\xc3\xa9llo <&> \"q\"\n\0z", 17);
  r.Raw = Bytes(std::string("\x00\xff\x10", 3));
  r.Flag = true;
  r.I32 = INT32_MIN;
  r.I64 = INT64_MIN;
  r.U32 = UINT32_MAX;
  r.U64 = 1ull << 40;
  r.Real = -2.5e-3;
  r.List = {"a", "", "c"};
  r.Texts = {{"k1", "v1"}, {"k2", ""}};
  r.Raws = {{"b", Bytes("\x01\x02")}};
  r.Counts = {{"x", -7}, {"y", 0}};
  r.Subs["null"] = nullptr;
  r.Subs["empty"] = std::make_shared<Sub>();
  r.Subs["full"] = std::make_shared<Sub>(Sub{{{"s", "1"}}, 3});
  r.One = std::make_shared<Sub>(Sub{{}, -1});
  r.Any = Map{{"s", Value("x")}, {"l", List{Value(true), Value(nullptr), Value("t")}}};
  return r;
}

// A record with fewer fields, to read what Rich wrote.
struct Narrow {
  std::string Text;
  int64_t I64 = 0;
  static constexpr std::string_view kName = "Narrow";
  static constexpr auto kFields = std::make_tuple(field("Text", &Narrow::Text), field("I64", &Narrow::I64));
};

}  // namespace quorbex::codec::testing
