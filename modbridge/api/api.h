#pragma once
// The value-operation records: what to lock and read, what was read, what to write and unlock,
// and what the write did, addressed by ID, key name and sub-key.
//
// Every record is a plain struct whose members are its fields, declared once in kFields (key,
// member, left out when empty, protocol-buffer field number), which the JSON, CBOR, MessagePack and
// BSON codecs walk. A map value that is a record is a Ref that may be null, on the wire too; readers
// treat a null record as an empty one (the Get* functions below do so).
//
// Each record also carries the protocol-buffer binary form of the schema "api.proto" (package
// modbridge, proto3), its compact text form and its schema descriptor.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/codec/record.h"

namespace quorbex::modbridge {

using codec::Ref;

// Decoding errors. The decoders return these very values, so callers may compare them with
// Error::same as well as by text. (The decoders reach them through functions, so that they are
// right even when used while the program's static objects are still being made.)
namespace api_errors {
const Error& InvalidLength();
const Error& IntOverflow();
const Error& UnexpectedEndOfGroup();
const Error& UnexpectedEOF();
}  // namespace api_errors
// "proto: negative length found during unmarshaling"
inline const Error& ErrInvalidLengthApi = api_errors::InvalidLength();
// "proto: integer overflow"
inline const Error& ErrIntOverflowApi = api_errors::IntOverflow();
// "proto: unexpected end of group"
inline const Error& ErrUnexpectedEndOfGroupApi = api_errors::UnexpectedEndOfGroup();
// "unexpected EOF": input that ends inside a key, varint, length or item.
inline const Error& ErrUnexpectedEOF = api_errors::UnexpectedEOF();

// The operations every record offers. Writing cannot fail: the error part of the writers' results
// is always empty. MarshalTo and MarshalToSizedBuffer never write outside the buffer they are given;
// a buffer shorter than Size() is a programming error and throws std::length_error.
#define QUORBEX_MODBRIDGE_RECORD_OPS(R)                                                        \
  static constexpr std::string_view kFullName = "modbridge." #R;                               \
  /* Sets every field to its zero value. */                                                    \
  void Reset();                                                                                \
  /* The compact one-line text form ("SubVal:\"a\" Sum:true "). */                             \
  std::string String() const;                                                                  \
  void ProtoMessage() const {}                                                                 \
  /* The gzip-compressed serialized descriptor of "api.proto" and the record's index in it. */ \
  static std::pair<std::string_view, std::vector<int>> Descriptor();                           \
  /* Exact length of the binary form. */                                                       \
  size_t Size() const;                                                                         \
  Result<std::string> Marshal() const;                                                         \
  /* Writes at the start of buf; returns the count written. */                                 \
  Result<size_t> MarshalTo(std::span<char> buf) const;                                         \
  /* Writes so that the form ends at the end of buf; returns the count written. */             \
  Result<size_t> MarshalToSizedBuffer(std::span<char> buf) const;                              \
  /* Decodes into this record, merging with what it holds. */                                  \
  Error Unmarshal(std::string_view data);                                                      \
  Error XXX_Unmarshal(std::string_view data) { return Unmarshal(data); }                       \
  /* Appends the binary form to b; map entries always come in key order, so the */             \
  /* deterministic form is the ordinary one. */                                                \
  Result<std::string> XXX_Marshal(std::string b, bool deterministic) const;                    \
  /* Protocol-buffer merge: set scalars and texts replace, lists append, map entries */        \
  /* replace with deep copies. */                                                              \
  void XXX_Merge(const R& src);                                                                \
  size_t XXX_Size() const { return Size(); }                                                   \
  void XXX_DiscardUnknown() {}                                                                 \
  /* Deep comparison; a null record value differs from an empty one. */                        \
  friend bool operator==(const R& a, const R& b);

// What to read of one key of one ID.
struct GetRequSub {
  std::vector<std::string> SubVal{};
  int32_t Range = 0;
  std::string Search{};
  uint32_t MaxNum = 0;
  int64_t MaxVal = 0;
  uint32_t MinNum = 0;
  int64_t MinVal = 0;
  uint32_t Random = 0;
  bool Unique = false;
  bool Group = false;
  bool Len = false;
  bool Sum = false;
  std::string LinkMaster{};
  std::string LinkSlave{};

  static constexpr std::string_view kName = "GetRequSub";
  static constexpr auto kFields =
      std::make_tuple(codec::field("SubVal", &GetRequSub::SubVal, codec::kOmitEmpty, 1),
                      codec::field("Range", &GetRequSub::Range, codec::kOmitEmpty, 2),
                      codec::field("Search", &GetRequSub::Search, codec::kOmitEmpty, 3),
                      codec::field("MaxNum", &GetRequSub::MaxNum, codec::kOmitEmpty, 4),
                      codec::field("MaxVal", &GetRequSub::MaxVal, codec::kOmitEmpty, 5),
                      codec::field("MinNum", &GetRequSub::MinNum, codec::kOmitEmpty, 6),
                      codec::field("MinVal", &GetRequSub::MinVal, codec::kOmitEmpty, 7),
                      codec::field("Random", &GetRequSub::Random, codec::kOmitEmpty, 8),
                      codec::field("Unique", &GetRequSub::Unique, codec::kOmitEmpty, 9),
                      codec::field("Group", &GetRequSub::Group, codec::kOmitEmpty, 10),
                      codec::field("Len", &GetRequSub::Len, codec::kOmitEmpty, 11),
                      codec::field("Sum", &GetRequSub::Sum, codec::kOmitEmpty, 12),
                      codec::field("LinkMaster", &GetRequSub::LinkMaster, codec::kOmitEmpty, 13),
                      codec::field("LinkSlave", &GetRequSub::LinkSlave, codec::kOmitEmpty, 14));
  QUORBEX_MODBRIDGE_RECORD_OPS(GetRequSub)
};

// What to read per key of one ID.
struct GetRequKey {
  std::map<std::string, Ref<GetRequSub>> KeySub{};

  static constexpr std::string_view kName = "GetRequKey";
  static constexpr auto kFields =
      std::make_tuple(codec::field("KeySub", &GetRequKey::KeySub, codec::kOmitEmpty, 1));
  QUORBEX_MODBRIDGE_RECORD_OPS(GetRequKey)
};

// Per ID, the keys to lock and read.
struct GetAndLockRequ {
  std::map<std::string, Ref<GetRequKey>> IDKey{};

  static constexpr std::string_view kName = "GetAndLockRequ";
  static constexpr auto kFields =
      std::make_tuple(codec::field("IDKey", &GetAndLockRequ::IDKey, codec::kOmitEmpty, 1));
  QUORBEX_MODBRIDGE_RECORD_OPS(GetAndLockRequ)
};

// What was read of one key of one ID.
struct GetRespSub {
  std::map<std::string, std::string> SubVal{};
  std::map<std::string, std::string> Range{};
  std::map<std::string, std::string> Search{};
  std::map<std::string, std::string> Max{};
  std::map<std::string, std::string> Min{};
  std::map<std::string, std::string> Random{};
  std::map<std::string, std::string> Unique{};
  std::map<std::string, int32_t> Group{};
  int32_t Len = 0;
  int64_t Sum = 0;

  static constexpr std::string_view kName = "GetRespSub";
  static constexpr auto kFields =
      std::make_tuple(codec::field("SubVal", &GetRespSub::SubVal, codec::kOmitEmpty, 1),
                      codec::field("Range", &GetRespSub::Range, codec::kOmitEmpty, 2),
                      codec::field("Search", &GetRespSub::Search, codec::kOmitEmpty, 3),
                      codec::field("Max", &GetRespSub::Max, codec::kOmitEmpty, 4),
                      codec::field("Min", &GetRespSub::Min, codec::kOmitEmpty, 5),
                      codec::field("Random", &GetRespSub::Random, codec::kOmitEmpty, 6),
                      codec::field("Unique", &GetRespSub::Unique, codec::kOmitEmpty, 7),
                      codec::field("Group", &GetRespSub::Group, codec::kOmitEmpty, 8),
                      codec::field("Len", &GetRespSub::Len, codec::kOmitEmpty, 9),
                      codec::field("Sum", &GetRespSub::Sum, codec::kOmitEmpty, 10));
  QUORBEX_MODBRIDGE_RECORD_OPS(GetRespSub)
};

// What was read per key of one ID.
struct GetRespKey {
  std::map<std::string, Ref<GetRespSub>> KeySub{};

  static constexpr std::string_view kName = "GetRespKey";
  static constexpr auto kFields =
      std::make_tuple(codec::field("KeySub", &GetRespKey::KeySub, codec::kOmitEmpty, 1));
  QUORBEX_MODBRIDGE_RECORD_OPS(GetRespKey)
};

// What was read per ID.
struct GetAndLockResp {
  std::map<std::string, Ref<GetRespKey>> IDKey{};

  static constexpr std::string_view kName = "GetAndLockResp";
  static constexpr auto kFields =
      std::make_tuple(codec::field("IDKey", &GetAndLockResp::IDKey, codec::kOmitEmpty, 1));
  QUORBEX_MODBRIDGE_RECORD_OPS(GetAndLockResp)
};

// What to write to one key of one ID.
struct PutRequSub {
  std::map<std::string, std::string> SubVal{};
  bool Clear = false;
  bool List = false;
  int32_t ListVal = 0;
  std::string LinkMaster{};
  std::string LinkSlave{};

  static constexpr std::string_view kName = "PutRequSub";
  static constexpr auto kFields =
      std::make_tuple(codec::field("SubVal", &PutRequSub::SubVal, codec::kOmitEmpty, 1),
                      codec::field("Clear", &PutRequSub::Clear, codec::kOmitEmpty, 2),
                      codec::field("List", &PutRequSub::List, codec::kOmitEmpty, 3),
                      codec::field("ListVal", &PutRequSub::ListVal, codec::kOmitEmpty, 4),
                      codec::field("LinkMaster", &PutRequSub::LinkMaster, codec::kOmitEmpty, 5),
                      codec::field("LinkSlave", &PutRequSub::LinkSlave, codec::kOmitEmpty, 6));
  QUORBEX_MODBRIDGE_RECORD_OPS(PutRequSub)
};

// What to write per key of one ID.
struct PutRequKey {
  std::map<std::string, Ref<PutRequSub>> KeySub{};

  static constexpr std::string_view kName = "PutRequKey";
  static constexpr auto kFields =
      std::make_tuple(codec::field("KeySub", &PutRequKey::KeySub, codec::kOmitEmpty, 1));
  QUORBEX_MODBRIDGE_RECORD_OPS(PutRequKey)
};

// Per ID, the keys to write and unlock.
struct PutAndUnlockRequ {
  std::map<std::string, Ref<PutRequKey>> IDKey{};

  static constexpr std::string_view kName = "PutAndUnlockRequ";
  static constexpr auto kFields =
      std::make_tuple(codec::field("IDKey", &PutAndUnlockRequ::IDKey, codec::kOmitEmpty, 1));
  QUORBEX_MODBRIDGE_RECORD_OPS(PutAndUnlockRequ)
};

// What the write did to one key of one ID.
struct PutRespSub {
  std::map<std::string, std::string> SubVal{};
  uint64_t Index = 0;

  static constexpr std::string_view kName = "PutRespSub";
  static constexpr auto kFields =
      std::make_tuple(codec::field("SubVal", &PutRespSub::SubVal, codec::kOmitEmpty, 1),
                      codec::field("Index", &PutRespSub::Index, codec::kOmitEmpty, 2));
  QUORBEX_MODBRIDGE_RECORD_OPS(PutRespSub)
};

// What the write did per key of one ID.
struct PutRespKey {
  std::map<std::string, Ref<PutRespSub>> KeySub{};

  static constexpr std::string_view kName = "PutRespKey";
  static constexpr auto kFields =
      std::make_tuple(codec::field("KeySub", &PutRespKey::KeySub, codec::kOmitEmpty, 1));
  QUORBEX_MODBRIDGE_RECORD_OPS(PutRespKey)
};

// What the write did per ID.
struct PutAndUnlockResp {
  std::map<std::string, Ref<PutRespKey>> IDKey{};

  static constexpr std::string_view kName = "PutAndUnlockResp";
  static constexpr auto kFields =
      std::make_tuple(codec::field("IDKey", &PutAndUnlockResp::IDKey, codec::kOmitEmpty, 1));
  QUORBEX_MODBRIDGE_RECORD_OPS(PutAndUnlockResp)
};

#undef QUORBEX_MODBRIDGE_RECORD_OPS

// Whether T is one of the twelve records.
template <class T>
inline constexpr bool kIsApiRecord =
    std::is_same_v<T, GetRequSub> || std::is_same_v<T, GetRequKey> || std::is_same_v<T, GetAndLockRequ> ||
    std::is_same_v<T, GetRespSub> || std::is_same_v<T, GetRespKey> || std::is_same_v<T, GetAndLockResp> ||
    std::is_same_v<T, PutRequSub> || std::is_same_v<T, PutRequKey> || std::is_same_v<T, PutAndUnlockRequ> ||
    std::is_same_v<T, PutRespSub> || std::is_same_v<T, PutRespKey> || std::is_same_v<T, PutAndUnlockResp>;

// Size of a record that may be null: 0 for null.
template <class R>
requires kIsApiRecord<R> size_t Size(const R* m) { return m ? m->Size() : 0; }
template <class R>
requires kIsApiRecord<R> size_t Size(const Ref<R>& m) { return Size(m.get()); }

// A deep copy: every nested record is copied too (null stays null).
template <class R>
requires kIsApiRecord<R> Ref<R> Clone(const Ref<R>& m);

// Schema registration data: the records under "modbridge." + name, the map entry types under
// the owner's full name + "." + field + "Entry", in schema order, each record followed by its
// entry types; all belong to the file "api.proto".
struct RegisteredType {
  std::string_view name;
  bool map_entry;
};
std::span<const RegisteredType> RegisteredTypes();
inline constexpr std::string_view kApiFileName = "api.proto";
// The gzip-compressed descriptor registered under a file name; empty for an unknown name.
std::string_view RegisteredFile(std::string_view file_name);

// Null-safe getters: the field's value, or its type's zero value when the record is null.
namespace getter_detail {
template <class M>
const M& Zero() {
  static const M zero{};
  return zero;
}
template <class M>
using Got = std::conditional_t<std::is_scalar_v<M>, M, const M&>;
}  // namespace getter_detail

#define QUORBEX_MODBRIDGE_GETTER(R, F)                           \
  inline getter_detail::Got<decltype(R::F)> Get##F(const R* m) { \
    return m ? m->F : getter_detail::Zero<decltype(R::F)>();     \
  }                                                              \
  inline getter_detail::Got<decltype(R::F)> Get##F(const Ref<R>& m) { return Get##F(m.get()); }

QUORBEX_MODBRIDGE_GETTER(GetRequSub, SubVal)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, Range)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, Search)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, MaxNum)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, MaxVal)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, MinNum)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, MinVal)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, Random)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, Unique)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, Group)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, Len)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, Sum)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, LinkMaster)
QUORBEX_MODBRIDGE_GETTER(GetRequSub, LinkSlave)
QUORBEX_MODBRIDGE_GETTER(GetRequKey, KeySub)
QUORBEX_MODBRIDGE_GETTER(GetAndLockRequ, IDKey)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, SubVal)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Range)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Search)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Max)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Min)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Random)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Unique)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Group)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Len)
QUORBEX_MODBRIDGE_GETTER(GetRespSub, Sum)
QUORBEX_MODBRIDGE_GETTER(GetRespKey, KeySub)
QUORBEX_MODBRIDGE_GETTER(GetAndLockResp, IDKey)
QUORBEX_MODBRIDGE_GETTER(PutRequSub, SubVal)
QUORBEX_MODBRIDGE_GETTER(PutRequSub, Clear)
QUORBEX_MODBRIDGE_GETTER(PutRequSub, List)
QUORBEX_MODBRIDGE_GETTER(PutRequSub, ListVal)
QUORBEX_MODBRIDGE_GETTER(PutRequSub, LinkMaster)
QUORBEX_MODBRIDGE_GETTER(PutRequSub, LinkSlave)
QUORBEX_MODBRIDGE_GETTER(PutRequKey, KeySub)
QUORBEX_MODBRIDGE_GETTER(PutAndUnlockRequ, IDKey)
QUORBEX_MODBRIDGE_GETTER(PutRespSub, SubVal)
QUORBEX_MODBRIDGE_GETTER(PutRespSub, Index)
QUORBEX_MODBRIDGE_GETTER(PutRespKey, KeySub)
QUORBEX_MODBRIDGE_GETTER(PutAndUnlockResp, IDKey)

#undef QUORBEX_MODBRIDGE_GETTER

}  // namespace quorbex::modbridge
