/*
 * Encodes and checks the 64-byte meta record, and holds the hash, text and error helpers around
 * it. Read() takes the fields from fixed offsets without judging them, and Validate() decides
 * whether they can be used. On the way out, WritePage() chooses the page id from the transaction
 * id, computes the checksum and encodes the record. Expected failures are shared Error objects
 * that are returned, while broken invariants go through fatal(), which throws CorruptError.
 */
#include "pagestore/format.h"

#include <cstdarg>
#include <cstdio>

namespace quorbex::pagestore {

std::string page_type_name(uint16_t flags) {
  switch (flags) {
    case kBranchPage: return "branch";
    case kLeafPage: return "leaf";
    case kMetaPage: return "meta";
    case kFreelistPage: return "freelist";
    default: return fmt("unknown<%02x>", flags);
  }
}

// FNV-1a: the xor comes before the multiply, and the product wraps modulo 2^64. Empty input
// returns the starting value.
uint64_t fnv1a64(const void* data, size_t n) {
  uint64_t h = 14695981039346656037ull;
  auto p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The offsets must match those in Encode(), and p must have 64 readable bytes.
Meta Meta::Read(const char* p) {
  Meta m;
  m.magic = load<uint32_t>(p);
  m.version = load<uint32_t>(p + 4);
  m.page_size = load<uint32_t>(p + 8);
  m.flags = load<uint32_t>(p + 12);
  m.root.root = load<uint64_t>(p + 16);
  m.root.sequence = load<uint64_t>(p + 24);
  m.freelist = load<uint64_t>(p + 32);
  m.pgid = load<uint64_t>(p + 40);
  m.txid = load<uint64_t>(p + 48);
  m.checksum = load<uint64_t>(p + 56);
  return m;
}

void Meta::Encode(char* p) const {
  store<uint32_t>(p, magic);
  store<uint32_t>(p + 4, version);
  store<uint32_t>(p + 8, page_size);
  store<uint32_t>(p + 12, flags);
  store<uint64_t>(p + 16, root.root);
  store<uint64_t>(p + 24, root.sequence);
  store<uint64_t>(p + 32, freelist);
  store<uint64_t>(p + 40, pgid);
  store<uint64_t>(p + 48, txid);
  store<uint64_t>(p + 56, checksum);
}

// Hashes the first 56 encoded bytes, which end just before the checksum field, so a stale checksum
// in this object does not affect the result.
uint64_t Meta::Sum64() const {
  char buf[kMetaSize];
  Encode(buf);
  return fnv1a64(buf, 56);
}

Error Meta::Validate() const {
  if (magic != kMagic) return errs::invalid_database();
  if (version != kVersion) return errs::version_mismatch();
  if (checksum != Sum64()) return errs::checksum_error();
  // A checksum only proves the record was written whole; a hostile file can carry a valid one
  // around nonsense, so the fields every page access depends on are checked too.
  bool pow2 = page_size != 0 && (page_size & (page_size - 1)) == 0;
  if (!pow2 || page_size < kMinPageSize || page_size > kMaxPageSize) return errs::invalid_database();
  // Pages 0 and 1 hold the metas, and pgid is one past the last usable id: with pgid 4, the root
  // may be 2 or 3.
  if (root.root < 2 || root.root >= pgid) return errs::invalid_database();
  if (freelist != kNoFreelist && (freelist < 2 || freelist >= pgid)) return errs::invalid_database();
  return {};
}

void Meta::WritePage(char* page) const {
  // Both range checks come before the first store, so a throw leaves the page buffer untouched.
  if (root.root >= pgid) fatal(fmt("root bucket pgid (%llu) above high water mark (%llu)",
                                   (unsigned long long)root.root, (unsigned long long)pgid));
  if (freelist >= pgid && freelist != kNoFreelist)
    fatal(fmt("freelist pgid (%llu) above high water mark (%llu)", (unsigned long long)freelist,
              (unsigned long long)pgid));
  // Transaction 5 goes to page 1 and leaves the meta of transaction 4 on page 0 intact as a
  // fallback.
  set_page_header(page, txid % 2, kMetaPage, 0, 0);
  // The checksum is set on a copy, so this object keeps its old checksum value.
  Meta m = *this;
  m.checksum = m.Sum64();
  m.Encode(page + kMetaOffset);
}

namespace errs {
// The function-local static is built on first use, so other static initializers can call these
// functions, and each call returns a reference to the same object.
#define QUORBEX_ERR(name, text) \
  const Error& name() {         \
    static const Error e(text); \
    return e;                   \
  }
QUORBEX_ERR(invalid_database, "invalid database")
QUORBEX_ERR(version_mismatch, "version mismatch")
QUORBEX_ERR(checksum_error, "checksum error")
QUORBEX_ERR(timeout, "timeout")
QUORBEX_ERR(file_too_small, "file size too small")
QUORBEX_ERR(mmap_too_large, "mmap too large")
QUORBEX_ERR(database_not_open, "database not open")
QUORBEX_ERR(not_mapped, "database isn't correctly mapped")
QUORBEX_ERR(read_only, "database is in read-only mode")
QUORBEX_ERR(tx_closed, "tx closed")
QUORBEX_ERR(tx_not_writable, "tx not writable")
QUORBEX_ERR(bucket_name_required, "bucket name required")
QUORBEX_ERR(bucket_exists, "bucket already exists")
QUORBEX_ERR(bucket_not_found, "bucket not found")
QUORBEX_ERR(incompatible_value, "incompatible value")
QUORBEX_ERR(key_required, "key required")
QUORBEX_ERR(key_too_large, "key too large")
QUORBEX_ERR(value_too_large, "value too large")
QUORBEX_ERR(store_failed, "database write failed earlier; reopen the store")
#undef QUORBEX_ERR
}  // namespace errs

void fatal(std::string text) { throw CorruptError(std::move(text)); }
void assertion(std::string text) { throw CorruptError("assertion failed: " + text); }

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into digits. Byte
  // 0xAB gives "ab".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char small[256];
  va_list ap2;
  // The first vsnprintf uses up ap, so a possible second pass needs its own copy.
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  // n excludes the terminator: 255 characters fit in the buffer, while 256 need the second pass.
  if (size_t(n) < sizeof small) {
    out.assign(small, size_t(n));
  } else {
    out.resize(size_t(n));
    vsnprintf(out.data(), size_t(n) + 1, format, ap2);
  }
  va_end(ap2);
  return out;
}

}  // namespace quorbex::pagestore
