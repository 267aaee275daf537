#pragma once
// CBOR (RFC 8949): the record codec of every RPC connection, and one of the four body codecs.
//
// Records are maps from key to value, fields in declaration order, fields marked kOmitEmpty left
// out when empty; integers in their shortest form, doubles as 64-bit floats, texts as text
// strings, Bytes as byte strings. Decoding matches a key exactly first, then ignoring case, and
// skips keys no field declares.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/common.h"
#include "common/codec/utf8.h"

namespace quorbex::codec::cbor {

namespace detail {
using namespace ::quorbex::codec::detail;

enum : uint8_t { kUint = 0, kNeg = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5, kTag = 6, kSimple = 7 };

struct Out {
  explicit Out(std::string& out) : w(out) {}
  Writer w;
  Error err;
  void fail(const char* text) {
    if (!err) err = Error(text);
  }
};

inline void head(Writer& o, uint8_t major, uint64_t v) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  char b[9];
  if (v < 24) {
    o.push_back(static_cast<char>(m | v));
  } else if (v <= 0xff) {
    b[0] = static_cast<char>(m | 24);
    b[1] = static_cast<char>(v);
    o.append(b, 2);
  } else if (v <= 0xffff) {
    b[0] = static_cast<char>(m | 25);
    b[1] = static_cast<char>(v >> 8);
    b[2] = static_cast<char>(v);
    o.append(b, 3);
  } else if (v <= 0xffffffffu) {
    b[0] = static_cast<char>(m | 26);
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<char>(v >> (24 - 8 * i));
    o.append(b, 5);
  } else {
    b[0] = static_cast<char>(m | 27);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(v >> (56 - 8 * i));
    o.append(b, 9);
  }
}

inline void put_text(Writer& o, uint8_t major, std::string_view s) {
  head(o, major, s.size());
  o.append(s.data(), s.size());
}

inline void put_int(Writer& o, int64_t v) {
  if (v >= 0) head(o, kUint, static_cast<uint64_t>(v));
  else head(o, kNeg, static_cast<uint64_t>(-(v + 1)));
}

inline void put_double(Writer& o, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  char b[9];
  b[0] = static_cast<char>(0xfb);
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  o.append(b, 9);
}

inline void put_null(Writer& o) { o.push_back(static_cast<char>(0xf6)); }

void put_value(Out& o, const Value& v);

template <class T>
void put(Out& o, const T& v);

template <Record R>
void put_record(Out& o, const R& r) {
  size_t n = 0;
  for_each_field<R>([&](const auto& f) {
    if (!(f.omit_empty && is_empty_value(r.*(f.ptr)))) ++n;
  });
  head(o.w, kMap, n);
  for_each_field<R>([&](const auto& f) {
    const auto& m = r.*(f.ptr);
    if (f.omit_empty && is_empty_value(m)) return;
    put_text(o.w, kText, f.key);
    put(o, m);
  });
}

template <class T>
void put(Out& o, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    put_value(o, v);
  } else if constexpr (Record<T>) {
    put_record(o, v);
  } else if constexpr (is_ref<T>::value) {
    if (v) put(o, *v);
    else put_null(o.w);
  } else if constexpr (std::is_same_v<T, bool>) {
    o.w.push_back(static_cast<char>(v ? 0xf5 : 0xf4));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    put_null(o.w);
  } else if constexpr (is_int_v<T>) {
    if constexpr (std::is_unsigned_v<T>) head(o.w, kUint, v);
    else put_int(o.w, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    put_double(o.w, static_cast<double>(v));
  } else if constexpr (is_bytes_v<T>) {
    put_text(o.w, kBytes, v);
  } else if constexpr (is_text_v<T>) {
    put_text(o.w, kText, v);
  } else if constexpr (is_vector<T>::value) {
    if (v.empty()) return put_null(o.w);
    head(o.w, kArray, v.size());
    for (const auto& e : v) put(o, e);
  } else if constexpr (is_string_map<T>::value) {
    if (v.empty()) return put_null(o.w);
    head(o.w, kMap, v.size());
    for (const auto& [k, e] : v) {
      put_text(o.w, kText, k);
      put(o, e);
    }
  } else {
    static_assert(sizeof(T) == 0, "type not known to the CBOR codec");
  }
}

// ---- decoding ----

struct In {
  In(const uint8_t* begin, const uint8_t* end) : p(begin), e(end) {}
  const uint8_t* p;
  const uint8_t* e;
  // Nesting so far: every container and every tag counts one level, as a tag holds one item.
  int depth = 0;
  int tags = 0;   // tags read in front of the next item, not yet added to depth
  int level = 0;  // containers entered
  uint8_t adds[kMaxDepth + 1] = {};  // what each entered container added to depth
  Error err;
  std::string scratch;  // joined chunks of an indefinite-length key

  size_t left() const { return static_cast<size_t>(e - p); }
  bool fail(const char* text) {
    if (!err) err = Error(text);
    return false;
  }
  bool eof() { return fail("cbor: unexpected EOF"); }
  bool bad_text() { return fail("cbor: invalid UTF-8 in a text string"); }
};

struct Head {
  uint8_t major;
  uint8_t info;
  uint64_t arg;
  bool indefinite() const { return info == 31; }
};

bool read_head(In& in, Head& h);                     // skips tags in front of the item
bool skip(In& in);                                    // one whole item, checked
bool read_string(In& in, const Head& h, std::string& out);  // h: a text or byte string head
bool read_key(In& in, std::string_view& key, bool& is_text);  // a map key; non-text keys skipped
bool get_value(In& in, Value& v);
bool type_error(In& in, const Head& h, const char* into);
bool read_float(In& in, const Head& h, double& d);  // any number into a double

bool skip_tags(In& in);

// read_key with the common case inline: a text key shorter than 24 bytes.
inline bool next_key(In& in, std::string_view& key, bool& is_text) {
  if (in.p < in.e) {
    const uint8_t b = *in.p;
    const size_t n = b & 31u;
    if ((b >> 5) == kText && n < 24 && n < in.left()) {
      key = std::string_view(reinterpret_cast<const char*>(in.p + 1), n);
      if (!utf8::valid(key)) return in.bad_text();
      in.p += n + 1;
      is_text = true;
      return true;
    }
  }
  return read_key(in, key, is_text);
}

// Whether the next item is null or undefined (consumed when it is).
inline bool take_null(In& in) {
  if (in.p < in.e && (*in.p >> 5) == kTag && !skip_tags(in)) return false;
  if (in.p < in.e && (*in.p == 0xf6 || *in.p == 0xf7)) {
    ++in.p;
    in.tags = 0;
    return true;
  }
  return false;
}

// Checks a container's announced size against the limits and the bytes left, before anything is
// allocated for it; `per` is the least number of bytes one element takes.
inline bool check_count(In& in, const Head& h, uint64_t per) {
  if (h.indefinite()) return true;
  if (h.arg > kMaxElements) return in.fail("cbor: exceeded max number of elements 131072");
  if (h.arg * per > in.left()) return in.eof();
  return true;
}

// Enters a container: one level for it and one for each tag in front of it.
inline bool enter(In& in) {
  const int add = 1 + in.tags;
  in.tags = 0;
  if (in.depth + add > kMaxDepth) return in.fail("cbor: exceeded max nested level 32");
  in.depth += add;
  in.adds[in.level++] = static_cast<uint8_t>(add);
  return true;
}

inline void leave(In& in) { in.depth -= in.adds[--in.level]; }

// Reads the next element slot of a container: false at its end (consuming the break of an
// indefinite one) or on error (in.err set).
inline bool next(In& in, const Head& h, uint64_t& i) {
  if (h.indefinite()) {
    if (in.p >= in.e) return in.eof();
    if (*in.p == 0xff) {
      ++in.p;
      return false;
    }
    if (++i > kMaxElements) return in.fail("cbor: exceeded max number of elements 131072");
    return true;
  }
  return i++ < h.arg;
}

template <class T>
bool get(In& in, T& v);

template <Record R>
bool get_record(In& in, R& r) {
  if (take_null(in)) return true;
  if (in.err) return false;
  Head h;
  if (!read_head(in, h)) return false;
  if (h.major != kMap) return type_error(in, h, R::kName.data());
  if (!check_count(in, h, 2) || !enter(in)) return false;
  uint64_t i = 0;
  while (next(in, h, i)) {
    std::string_view key;
    bool is_text;
    if (!next_key(in, key, is_text)) return false;
    if (!is_text) {
      if (!skip(in)) return false;
      continue;
    }
    bool ok = true;
    auto into = [&](const auto& f) { ok = get(in, r.*(f.ptr)); };
    if (!visit_field<R>(key, Match::exact, into) && !visit_field<R>(key, Match::fold, into))
      ok = skip(in);
    if (!ok) return false;
  }
  leave(in);
  return !in.err;
}

template <class T>
bool get_int(In& in, T& v) {
  Head h;
  if (!read_head(in, h)) return false;
  if (h.major == kUint) {
    if (h.arg > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return in.fail("cbor: integer overflows its field");
    v = static_cast<T>(h.arg);
    return true;
  }
  if (h.major == kNeg) {
    if constexpr (std::is_unsigned_v<T>) {
      return in.fail("cbor: negative integer into an unsigned field");
    } else {
      if (h.arg > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return in.fail("cbor: integer overflows its field");
      v = static_cast<T>(-1 - static_cast<int64_t>(h.arg));
      return true;
    }
  }
  return type_error(in, h, "integer");
}

template <class T>
bool get(In& in, T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return get_value(in, v);
  } else if constexpr (Record<T>) {
    return get_record(in, v);
  } else {
    if constexpr (is_text_v<T> || is_bytes_v<T>) {
      // A short definite text or byte string: the common case, read inline.
      if (in.p < in.e) {
        const uint8_t b = *in.p;
        const size_t n = b & 31u;
        if ((b & 0xc0) == 0x40 && n < 24 && n < in.left()) {
          // Text, or any string read into a text field, must be valid text.
          if ((is_text_v<T> || (b >> 5) == kText) && !utf8::valid(reinterpret_cast<const char*>(in.p + 1), n))
            return in.bad_text();
          v.assign(reinterpret_cast<const char*>(in.p + 1), n);
          in.p += n + 1;
          return true;
        }
      }
    }
    if (take_null(in)) {
      if constexpr (is_ref<T>::value || is_vector<T>::value || is_string_map<T>::value ||
                    is_text_v<T> || is_bytes_v<T>)
        v = T{};
      return true;
    }
    if (in.err) return false;
    if constexpr (is_ref<T>::value) {
      if (!v) v = std::make_shared<typename T::element_type>();
      return get(in, *v);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      Head h;
      if (!read_head(in, h)) return false;
      return type_error(in, h, "null");
    } else if constexpr (std::is_same_v<T, bool>) {
      Head h;
      if (!read_head(in, h)) return false;
      if (h.major == kSimple && (h.info == 20 || h.info == 21)) {
        v = h.info == 21;
        return true;
      }
      return type_error(in, h, "boolean");
    } else if constexpr (is_int_v<T>) {
      return get_int(in, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      Head h;
      double d;
      if (!read_head(in, h) || !read_float(in, h, d)) return false;
      v = static_cast<T>(d);
      return true;
    } else if constexpr (is_text_v<T> || is_bytes_v<T>) {
      Head h;
      if (!read_head(in, h)) return false;
      if (h.major != kText && h.major != kBytes) return type_error(in, h, "string");
      if (!read_string(in, h, v)) return false;
      // A byte string read into a text field is text from then on, so it must be valid text.
      if constexpr (is_text_v<T>) {
        if (h.major == kBytes && !utf8::valid(v)) return in.bad_text();
      }
      return true;
    } else if constexpr (is_vector<T>::value) {
      Head h;
      if (!read_head(in, h)) return false;
      if (h.major != kArray) return type_error(in, h, "list");
      if (!check_count(in, h, 1) || !enter(in)) return false;
      v.clear();
      if (!h.indefinite()) v.reserve(h.arg);
      uint64_t i = 0;
      while (next(in, h, i))
        if (!get(in, v.emplace_back())) return false;
      leave(in);
      return !in.err;
    } else if constexpr (is_string_map<T>::value) {
      Head h;
      if (!read_head(in, h)) return false;
      if (h.major != kMap) return type_error(in, h, "map");
      if (!check_count(in, h, 2) || !enter(in)) return false;
      uint64_t i = 0;
      while (next(in, h, i)) {
        std::string_view key;
        bool is_text;
        if (!next_key(in, key, is_text)) return false;
        if (!is_text) return in.fail("cbor: map key is not a string");
        auto it = v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        if constexpr (is_ref<typename T::mapped_type>::value) {
          if (take_null(in)) {
            it->second.reset();
            continue;
          }
          if (in.err) return false;
          it->second = std::make_shared<typename T::mapped_type::element_type>();
          if (!get(in, *it->second)) return false;
        } else {
          if (!get(in, it->second)) return false;
        }
      }
      leave(in);
      return !in.err;
    } else {
      static_assert(sizeof(T) == 0, "type not known to the CBOR codec");
    }
  }
}

Error finish(In& in, bool ok);

}  // namespace detail

// Appends the encoding of v to out. A value CBOR cannot carry (a host object or function inside
// a Value) is written as null; Encode reports it.
template <class T>
void Append(std::string& out, const T& v) {
  detail::Out o(out);
  detail::put(o, v);
}

// As Append, but reports a value that was written as null in place of what it held.
template <class T>
Error Encode(std::string& out, const T& v) {
  detail::Out o(out);
  detail::put(o, v);
  return o.err;
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

// Decodes exactly one item filling the whole input into out.
template <class T>
Error Unmarshal(std::string_view in, T& out) {
  detail::In r{reinterpret_cast<const uint8_t*>(in.data()),
               reinterpret_cast<const uint8_t*>(in.data()) + in.size()};
  bool ok = detail::get(r, out);
  return detail::finish(r, ok);
}

}  // namespace quorbex::codec::cbor
