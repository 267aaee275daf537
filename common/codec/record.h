#pragma once
// One declaration of a record's fields, walked by every codec (JSON, CBOR, MessagePack, BSON) and
// by the protocol-buffer forms of the value-operation records.
//
// A record declares, in declaration order, each field's key, member and whether an empty value is
// left out; value-operation records also give the field's protocol-buffer number:
//
//   struct UnWatch {
//     std::string WATCHUID, UID;
//     bool Clear = false;
//     static constexpr std::string_view kName = "UnWatch";
//     static constexpr auto kFields = std::make_tuple(
//         codec::field("WATCHUID", &UnWatch::WATCHUID, codec::kAlways),
//         codec::field("UID", &UnWatch::UID, codec::kAlways),
//         codec::field("Clear", &UnWatch::Clear, codec::kAlways));
//   };
//
// Member types the codecs know: std::string (text), Bytes (byte string), bool, int32_t, int64_t,
// uint32_t, uint64_t, double, std::vector<std::string>, std::map<std::string, V> for V one of
// std::string, Bytes, int32_t, Ref<R>; Ref<R> (a record reference that may be null), and Value.
//
// The codecs: codec::cbor, codec::json, codec::msgp and codec::bson (common/codec/<name>.h), each
// with Append(out, v), Marshal(v), Encode(out, v) -> Error and Unmarshal(bytes, v) -> Error; the
// body codec chosen by the `serialization` setting is in common/varflag/serialization.h.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quorbex::codec {

// A byte string: travels as CBOR major type 2, MessagePack bin, BSON binary, JSON base64.
struct Bytes : std::string {
  using std::string::string;
  Bytes() = default;
  explicit Bytes(std::string s) : std::string(std::move(s)) {}
  std::string& str() { return *this; }
  const std::string& str() const { return *this; }
};

// A reference to a record that may be null (a map value or a nested record field).
template <class R>
using Ref = std::shared_ptr<R>;

inline constexpr bool kOmitEmpty = true;
inline constexpr bool kAlways = false;

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*ptr;
  bool omit_empty;
  int number;  // protocol-buffer field number; 0 when the record has no such form
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*ptr, bool omit_empty = kOmitEmpty,
                            int number = 0) {
  return Field<C, M>{key, ptr, omit_empty, number};
}

template <class T>
concept Record = requires {
  T::kFields;
  T::kName;
};

template <class T>
struct is_ref : std::false_type {};
template <class R>
struct is_ref<std::shared_ptr<R>> : std::true_type {};

// Calls f(field) for every declared field of R, in declaration order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, R::kFields);
}

// Whether a member holds its type's zero value (what "left out when empty" tests).
template <class M>
bool is_empty_value(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (is_ref<M>::value) {
    return v == nullptr;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.is_null(); }) {
    return v.is_null();
  } else {
    return false;
  }
}

}  // namespace quorbex::codec
