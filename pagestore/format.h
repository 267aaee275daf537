#pragma once
// On-disk layout of a store file: page headers, meta records, branch and leaf elements, the
// free-list page. Records are read and written with memcpy so that images at any alignment
// (inline buckets live at arbitrary offsets inside a page) are handled without undefined
// behaviour; the compiler turns these into plain loads and stores.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quorbex::pagestore {

using pgid_t = uint64_t;
using txid_t = uint64_t;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr pgid_t kNoFreelist = ~pgid_t{0};

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaOffset = 16;
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 0x7FFFFFFE;
inline constexpr size_t kMaxElements = 0xFFFE;
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 16u << 20;
// Deepest tree a lookup follows. A valid tree of 2^48 pages with two entries per branch is
// 48 levels deep; anything deeper is a damaged or hostile file (a cycle among branch pages).
inline constexpr int kMaxDepth = 64;

template <class T>
inline T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Unsigned lexicographic order, a proper prefix first: the order of keys in the store. Eight bytes
// at a time in big-endian order, which beats a library call for the short keys most stores hold.
inline bool key_less(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* p = a.data();
  const char* q = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = __builtin_bswap64(load<uint64_t>(p + i));
    uint64_t y = __builtin_bswap64(load<uint64_t>(q + i));
    if (x != y) return x < y;
  }
  for (; i < n; i++) {
    unsigned char x = static_cast<unsigned char>(p[i]), y = static_cast<unsigned char>(q[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Page header fields at their offsets.
inline pgid_t page_id(const char* p) { return load<uint64_t>(p); }
inline uint16_t page_flags(const char* p) { return load<uint16_t>(p + 8); }
inline uint16_t page_count(const char* p) { return load<uint16_t>(p + 10); }
inline uint32_t page_overflow(const char* p) { return load<uint32_t>(p + 12); }
inline void set_page_header(char* p, pgid_t id, uint16_t flags, uint16_t count, uint32_t overflow) {
  store<uint64_t>(p, id);
  store<uint16_t>(p + 8, flags);
  store<uint16_t>(p + 10, count);
  store<uint32_t>(p + 12, overflow);
}

// The kind name the engine prints for a page's flags.
std::string page_type_name(uint16_t flags);

struct BucketHeader {
  pgid_t root = 0;
  uint64_t sequence = 0;
};

struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  BucketHeader root;
  pgid_t freelist = 0;
  pgid_t pgid = 0;
  txid_t txid = 0;
  uint64_t checksum = 0;

  // Reads the 64-byte record at p (page offset 16).
  static Meta Read(const char* p);
  // Writes the record at p with its checksum as stored in `checksum`.
  void Encode(char* p) const;
  uint64_t Sum64() const;
  // Magic, version and checksum, in that order, with their fixed texts; then the sanity of the
  // fields a reader relies on (page size, root and free-list ids below the high-water mark).
  Error Validate() const;
  // Writes this meta as the meta page image of its transaction (page id txid % 2).
  void WritePage(char* page) const;
};

uint64_t fnv1a64(const void* data, size_t n);

// Errors that the Parts name with fixed texts.
namespace errs {
const Error& invalid_database();
const Error& version_mismatch();
const Error& checksum_error();
const Error& timeout();
const Error& file_too_small();
const Error& mmap_too_large();
const Error& database_not_open();
const Error& not_mapped();
const Error& read_only();
const Error& tx_closed();
const Error& tx_not_writable();
const Error& bucket_name_required();
const Error& bucket_exists();
const Error& bucket_not_found();
const Error& incompatible_value();
const Error& key_required();
const Error& key_too_large();
const Error& value_too_large();
const Error& store_failed();
}  // namespace errs

// Damaged files and broken invariants: the engine stops the operation that met them by throwing
// this; `DB::View`, `DB::Update`, `Tx::Commit` and `DB::Open` turn it into an Error.
class CorruptError : public std::exception {
 public:
  explicit CorruptError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
[[noreturn]] void fatal(std::string text);
[[noreturn]] void assertion(std::string text);  // "assertion failed: " + text

std::string hex(std::string_view bytes);
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorbex::pagestore
