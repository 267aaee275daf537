#pragma once
// Pieces shared by the four codecs: the decoding limits, type traits over the member types that
// record.h lists, key matching and base64.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/codec/record.h"
#include "common/codec/value.h"

namespace quorbex::codec {

// Bodies come from clients and peers we do not trust: every decoder refuses input nested deeper
// than this, or holding more elements in one list or pairs in one map, before allocating for it.
inline constexpr int kMaxDepth = 32;
inline constexpr uint64_t kMaxElements = 131072;

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class E, class A>
struct is_vector<std::vector<E, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool is_text_v = std::is_same_v<T, std::string>;
template <class T>
inline constexpr bool is_bytes_v = std::is_same_v<T, Bytes>;
template <class T>
inline constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// `key` against the lower-case form of a declared key.
inline bool equal_lower(std::string_view declared, std::string_view key) {
  if (declared.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (ascii_lower(declared[i]) != key[i]) return false;
  return true;
}

enum class Match { exact, fold, lower };

// Calls f(field) for the first declared field of R whose key matches `key`; returns whether one
// did.
template <Record R, class F>
bool visit_field(std::string_view key, Match how, F&& f) {
  return std::apply(
      [&](const auto&... fs) {
        auto one = [&](const auto& fd) {
          bool hit = how == Match::exact  ? fd.key == key
                     : how == Match::fold ? equal_fold(fd.key, key)
                                          : equal_lower(fd.key, key);
          if (hit) f(fd);
          return hit;
        };
        return (one(fs) || ...);
      },
      R::kFields);
}

// Empty lists and maps of records are written as null where they are not left out: a record
// cannot tell an absent list from an empty one.
template <class M>
bool writes_null(const M& v) {
  if constexpr (is_vector<M>::value || is_string_map<M>::value) {
    return v.empty();
  } else if constexpr (is_ref<M>::value) {
    return v == nullptr;
  } else {
    return false;
  }
}

template <Record R>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>;
}

// Appends to a std::string through a raw pointer: the string is grown ahead in large steps and
// trimmed to what was written when the writer goes away, so that writing a byte is a store and
// an increment rather than a call into the string.
class Writer {
 public:
  explicit Writer(std::string& s) : s_(s), d_(s.data()), n_(s.size()), cap_(s.size()) {}
  ~Writer() { s_.resize(n_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void push_back(char c) {
    if (n_ == cap_) grow(1);
    d_[n_++] = c;
  }
  void append(const char* p, size_t k) {
    if (cap_ - n_ < k) grow(k);
    if (k) std::memcpy(d_ + n_, p, k);
    n_ += k;
  }
  void append(std::string_view v) { append(v.data(), v.size()); }
  void append(const char* b, const char* e) { append(b, static_cast<size_t>(e - b)); }
  void append(size_t k, char c) {
    if (cap_ - n_ < k) grow(k);
    std::memset(d_ + n_, c, k);
    n_ += k;
  }
  // Room for k bytes at the end; commit(k) keeps what was written there.
  char* room(size_t k) {
    if (cap_ - n_ < k) grow(k);
    return d_ + n_;
  }
  void commit(size_t k) { n_ += k; }
  size_t size() const { return n_; }
  char& operator[](size_t i) { return d_[i]; }
  void truncate(size_t n) { n_ = n; }

 private:
  void grow(size_t k);
  std::string& s_;
  char* d_;
  size_t n_, cap_;
};

// Standard base64 with padding.
void base64_append(Writer& out, std::string_view in);
// Accepts padded and unpadded standard base64; false on any other byte.
bool base64_decode(std::string_view in, std::string& out);

}  // namespace detail
}  // namespace quorbex::codec
