// The schema descriptor of "api.proto", serialized by hand from the records' field declarations
// (there is no protocol-buffer run time in the build) and compressed with gzip once.
#include "modbridge/api/descriptor.h"

#include <zlib.h>

#include <array>
#include <stdexcept>
#include <string>

#include "modbridge/api/wire.h"

namespace quorbex::modbridge {
namespace {

// A forward writer for the few protocol-buffer fields a descriptor needs.
struct Out {
  // Holds the bytes written so far. Nothing is sorted, so fields appear in the order of the calls.
  std::string b;
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      // The cast keeps the low eight bits: seven of value plus the bit that says more bytes
      // follow.
      b += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    b += static_cast<char>(v);
  }
  void Key(int number, int wire_type) {
    // The wire type takes the low three bits. Field 12 with a length-delimited value gives 12 * 8
    // + 2 = 0x62.
    Varint((static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type));
  }
  void Bytes(int number, std::string_view s) {
    Key(number, wire::kLen);
    Varint(s.size());
    b.append(s);
  }
  void Int(int number, uint64_t v) {
    Key(number, wire::kVarint);
    Varint(v);
  }
};

// FieldDescriptorProto.Type and .Label values.
enum : int {
  kTypeInt64 = 3,
  kTypeUint64 = 4,
  kTypeInt32 = 5,
  kTypeBool = 8,
  kTypeString = 9,
  kTypeMessage = 11,
  kTypeUint32 = 13
};
enum : int { kLabelOptional = 1, kLabelRepeated = 3 };

// The last branch turns any type not listed into a string, so a field of a new number type needs a
// branch of its own here.
template <class T>
constexpr int ScalarType() {
  if constexpr (std::is_same_v<T, bool>)
    return kTypeBool;
  else if constexpr (std::is_same_v<T, int32_t>)
    return kTypeInt32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return kTypeInt64;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return kTypeUint32;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return kTypeUint64;
  else
    return kTypeString;
}

// Fields are written in ascending number order. type_name is passed only for message types and is
// left out when empty.
std::string FieldProto(std::string_view name, int number, int label, int type, std::string_view type_name) {
  Out f;
  f.Bytes(1, name);
  f.Int(3, static_cast<uint64_t>(number));
  f.Int(4, static_cast<uint64_t>(label));
  f.Int(5, static_cast<uint64_t>(type));
  if (!type_name.empty()) f.Bytes(6, type_name);
  f.Bytes(10, name);  // the JSON name equals the field name
  return std::move(f.b);
}

template <class R>
std::string MessageProto() {
  Out msg;
  std::string nested;
  msg.Bytes(1, R::kName);
  // The leading dot marks a type name as fully qualified, so it is not looked up relative to the
  // enclosing message.
  const std::string full = "." + std::string(R::kFullName);
  codec::for_each_field<R>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    // A map is described as a repeated field of a nested entry type. Group in GetRespSub, for
    // instance, becomes a repeated .modbridge.GetRespSub.GroupEntry with a string key 1 and an
    // int32 value 2.
    if constexpr (wire::kIsMap<M>) {
      using V = typename wire::MapOf<M>::Value;
      const std::string entry = std::string(f.key) + "Entry";
      msg.Bytes(2, FieldProto(f.key, f.number, kLabelRepeated, kTypeMessage, full + "." + entry));
      Out e;
      e.Bytes(1, entry);
      e.Bytes(2, FieldProto("key", 1, kLabelOptional, kTypeString, ""));
      // A value held by reference is a record and has to be named by its full type; other values
      // need only their scalar type.
      if constexpr (codec::is_ref<V>::value) {
        e.Bytes(2, FieldProto("value", 2, kLabelOptional, kTypeMessage,
                              "." + std::string(V::element_type::kFullName)));
      } else {
        e.Bytes(2, FieldProto("value", 2, kLabelOptional, ScalarType<V>(), ""));
      }
      Out opts;
      opts.Int(7, 1);  // MessageOptions.map_entry
      e.Bytes(7, opts.b);
      Out n;
      n.Bytes(3, e.b);
      nested += n.b;
    } else if constexpr (wire::kIsStringList<M>) {
      msg.Bytes(2, FieldProto(f.key, f.number, kLabelRepeated, kTypeString, ""));
    } else {
      msg.Bytes(2, FieldProto(f.key, f.number, kLabelOptional, ScalarType<M>(), ""));
    }
  });
  msg.b += nested;  // nested_type (3) follows field (2)
  return std::move(msg.b);
}

// The fold writes the messages in argument order, which fixes the index that each record reports
// through Descriptor().
template <class... R>
void AddMessages(Out& file) {
  (file.Bytes(4, MessageProto<R>()), ...);
}

}  // namespace

std::string GzipDescriptor(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of its
  // own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("modbridge: deflateInit2 failed");
  // deflateBound gives the largest possible result, so a single deflate call with Z_FINISH can
  // complete.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Comes before the check of rc, so the compressor's memory is also released when the function
  // throws.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("modbridge: deflate failed");
  return out;
}


std::string SerializedFileDescriptor() {
  Out file;
  file.Bytes(1, kApiFileName);
  file.Bytes(2, "modbridge");
  AddMessages<GetRequSub, GetRequKey, GetAndLockRequ, GetRespSub, GetRespKey, GetAndLockResp, PutRequSub,
              PutRequKey, PutAndUnlockRequ, PutRespSub, PutRespKey, PutAndUnlockResp>(file);
  // File options of the code generator: generated writer, reader and sizer; no unknown-field store,
  // no size cache, no guard against unkeyed literals.
  Out opts;
  // Options that are off are written as an explicit 0 and not left out, so a reader sees them as
  // set to false.
  for (auto [number, on] : std::array<std::pair<int, bool>, 6>{
           {{63017, true}, {63018, true}, {63020, true}, {63026, false}, {63034, false}, {63035, false}}})
    opts.Int(number, on ? 1 : 0);
  file.Bytes(8, opts.b);
  file.Bytes(12, "proto3");
  return std::move(file.b);
}

const std::string& CompressedFileDescriptor() {
  // Built on first use and kept until the program ends, so views of it may be handed out.
  static const std::string gz = GzipDescriptor(SerializedFileDescriptor());
  return gz;
}

namespace {

// Lists the type names in schema order. names and entry run in parallel: entry[i] tells whether
// names[i] is the entry type of a map.
struct Registry {
  std::vector<std::string> names;
  std::vector<bool> entry;
  std::vector<RegisteredType> types;

  template <class R>
  void Add() {
    std::vector<std::string> own{std::string(R::kFullName)};
    codec::for_each_field<R>([&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      if constexpr (wire::kIsMap<M>)
        own.push_back(std::string(R::kFullName) + "." + std::string(f.key) + "Entry");
    });
    for (size_t i = 0; i < own.size(); ++i) {
      names.push_back(std::move(own[i]));
      // Index 0 is the record itself; the names after it come from its map fields.
      entry.push_back(i > 0);
    }
  }

  Registry() {
    Add<GetRequSub>();
    Add<GetRequKey>();
    Add<GetAndLockRequ>();
    Add<GetRespSub>();
    Add<GetRespKey>();
    Add<GetAndLockResp>();
    Add<PutRequSub>();
    Add<PutRequKey>();
    Add<PutAndUnlockRequ>();
    Add<PutRespSub>();
    Add<PutRespKey>();
    Add<PutAndUnlockResp>();
    // Runs after the last Add, when names no longer grows, so a reference into names[i] cannot be
    // broken by a reallocation.
    for (size_t i = 0; i < names.size(); ++i) types.push_back({names[i], entry[i]});
  }
};

const Registry& TheRegistry() {
  // A local static is built on the first call, so code that runs during start-up in another source
  // file can use the registry too.
  static const Registry r;
  return r;
}

// Made at start, as the schema's registration is.
[[maybe_unused]] const Registry& kStartRegistry = TheRegistry();

}  // namespace

std::span<const RegisteredType> RegisteredTypes() { return TheRegistry().types; }

std::string_view RegisteredFile(std::string_view file_name) {
  // An unknown file name gives an empty view and not an error, so callers have to test for it.
  if (file_name != kApiFileName) return {};
  return CompressedFileDescriptor();
}

}  // namespace quorbex::modbridge
