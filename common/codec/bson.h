#pragma once
// BSON body codec. Only records and maps make a document, so only they can be encoded at the
// top level.
//
// A record's keys are its field names in lower case, every field written (an empty list, map or
// null record as BSON null); decoding matches a key as declared, then its lower-case form, and
// skips the rest. Texts are BSON strings, Bytes binary data of subtype 0, int32_t an int32,
// the other integers int64, doubles doubles. Keys of maps that are values are written as they
// are; one holding a NUL byte cannot be written.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/common.h"

namespace quorbex::codec::bson {

namespace detail {
using namespace ::quorbex::codec::detail;

enum : uint8_t {
  kDouble = 0x01, kString = 0x02, kDocument = 0x03, kArray = 0x04, kBinary = 0x05,
  kUndefined = 0x06, kObjectId = 0x07, kBool = 0x08, kDateTime = 0x09, kNull = 0x0a,
  kInt32 = 0x10, kTimestamp = 0x11, kInt64 = 0x12,
};

struct Out {
  explicit Out(std::string& out) : w(out) {}
  Writer w;
  Error err;
  void fail(const char* text) {
    if (!err) err = Error(text);
  }
};

inline void le32(Writer& o, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  o.append(b, 4);
}

inline void le64(Writer& o, uint64_t v) {
  le32(o, static_cast<uint32_t>(v));
  le32(o, static_cast<uint32_t>(v >> 32));
}

// Opens an element: its type and its key as a C string.
inline void elem(Out& o, uint8_t type, std::string_view key, bool lower) {
  o.w.push_back(static_cast<char>(type));
  if (key.find('\0') != std::string_view::npos) o.fail("bson: a key holds a NUL byte");
  if (lower) {
    for (char c : key) o.w.push_back(ascii_lower(c));
  } else {
    o.w.append(key.data(), key.size());
  }
  o.w.push_back('\0');
}

inline size_t open_doc(Out& o) {
  const size_t at = o.w.size();
  o.w.append(4, '\0');
  return at;
}

inline void close_doc(Out& o, size_t at) {
  o.w.push_back('\0');
  const size_t n = o.w.size() - at;
  if (n > static_cast<size_t>(INT32_MAX)) o.fail("bson: document too large");
  for (int i = 0; i < 4; ++i) o.w[at + i] = static_cast<char>(n >> (8 * i));
}

inline void put_string(Out& o, std::string_view s) {
  if (s.size() >= static_cast<size_t>(INT32_MAX)) o.fail("bson: string too large");
  le32(o.w, static_cast<uint32_t>(s.size() + 1));
  o.w.append(s.data(), s.size());
  o.w.push_back('\0');
}

inline void put_binary(Out& o, std::string_view s) {
  if (s.size() >= static_cast<size_t>(INT32_MAX)) o.fail("bson: binary too large");
  le32(o.w, static_cast<uint32_t>(s.size()));
  o.w.push_back('\0');  // subtype 0, generic binary
  o.w.append(s.data(), s.size());
}

void put_value_elem(Out& o, std::string_view key, bool lower, const Value& v);
void put_value_doc(Out& o, const Map& m);

template <class T>
void put_elem(Out& o, std::string_view key, bool lower, const T& v);

template <Record R>
void put_doc(Out& o, const R& r) {
  const size_t at = open_doc(o);
  for_each_field<R>([&](const auto& f) { put_elem(o, f.key, true, r.*(f.ptr)); });
  close_doc(o, at);
}

template <class M>
void put_map_doc(Out& o, const M& m) {
  const size_t at = open_doc(o);
  for (const auto& [k, e] : m) put_elem(o, k, false, e);
  close_doc(o, at);
}

template <class T>
void put_elem(Out& o, std::string_view key, bool lower, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    put_value_elem(o, key, lower, v);
  } else if constexpr (Record<T>) {
    elem(o, kDocument, key, lower);
    put_doc(o, v);
  } else if constexpr (is_ref<T>::value) {
    if (v) put_elem(o, key, lower, *v);
    else elem(o, kNull, key, lower);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    elem(o, kNull, key, lower);
  } else if constexpr (std::is_same_v<T, bool>) {
    elem(o, kBool, key, lower);
    o.w.push_back(v ? 1 : 0);
  } else if constexpr (is_int_v<T>) {
    if constexpr (std::is_signed_v<T> && sizeof(T) <= 4) {
      elem(o, kInt32, key, lower);
      le32(o.w, static_cast<uint32_t>(v));
    } else {
      // uint64_t travels as the same 64 bits and reads back unchanged into a uint64_t field.
      elem(o, kInt64, key, lower);
      le64(o.w, static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    elem(o, kDouble, key, lower);
    double d = v;
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    le64(o.w, bits);
  } else if constexpr (is_bytes_v<T>) {
    elem(o, kBinary, key, lower);
    put_binary(o, v);
  } else if constexpr (is_text_v<T>) {
    elem(o, kString, key, lower);
    put_string(o, v);
  } else if constexpr (is_vector<T>::value) {
    if (v.empty()) return elem(o, kNull, key, lower);
    elem(o, kArray, key, lower);
    const size_t at = open_doc(o);
    char idx[24];
    for (size_t i = 0; i < v.size(); ++i) {
      auto r = std::to_chars(idx, idx + sizeof idx, i);
      put_elem(o, std::string_view(idx, static_cast<size_t>(r.ptr - idx)), false, v[i]);
    }
    close_doc(o, at);
  } else if constexpr (is_string_map<T>::value) {
    if (v.empty()) return elem(o, kNull, key, lower);
    elem(o, kDocument, key, lower);
    put_map_doc(o, v);
  } else {
    static_assert(sizeof(T) == 0, "type not known to the BSON codec");
  }
}

template <class T>
struct ref_to_record : std::false_type {};
template <Record R>
struct ref_to_record<std::shared_ptr<R>> : std::true_type {};

template <class T>
inline constexpr bool kTopLevel =
    Record<T> || is_string_map<T>::value || std::is_same_v<T, Value> || ref_to_record<T>::value;

template <class T>
void put_top(Out& o, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    if (!v.is_map()) return o.fail("bson: only a record or a map can be encoded at the top level");
    put_value_doc(o, v.as_map());
  } else if constexpr (Record<T>) {
    put_doc(o, v);
  } else if constexpr (is_ref<T>::value) {
    if (!v) return o.fail("bson: only a record or a map can be encoded at the top level");
    put_doc(o, *v);
  } else {
    put_map_doc(o, v);
  }
}

// ---- decoding ----

struct In {
  In(const uint8_t* begin, const uint8_t* end) : p(begin), e(end) {}
  const uint8_t* p;
  const uint8_t* e;  // end of the innermost open document
  int depth = 0;
  Error err;

  size_t left() const { return static_cast<size_t>(e - p); }
  bool fail(const char* text) {
    if (!err) err = Error(text);
    return false;
  }
  bool eof() { return fail("bson: document is corrupted"); }
};

inline uint32_t rd32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Opens a document at in.p: checks its length against the bytes left and narrows in.e to it;
// `outer` receives the end to restore.
bool open(In& in, const uint8_t*& outer);
// The next element of the open document: false at its end (restoring `outer`) or on error.
bool next(In& in, const uint8_t* outer, uint64_t& count, uint8_t& type, std::string_view& key);
bool skip(In& in, uint8_t type);
bool read_string(In& in, std::string_view& s);  // string payload
bool read_binary(In& in, std::string_view& s);  // binary payload
bool read_number(In& in, uint8_t type, int64_t& i, double& d, bool& is_int);
bool get_value(In& in, uint8_t type, Value& v);
bool get_value_doc(In& in, Map& m);
bool type_error(In& in, uint8_t type, const char* into);

template <class T>
bool get(In& in, uint8_t type, T& v);

template <Record R>
bool get_doc(In& in, R& r) {
  const uint8_t* outer;
  if (!open(in, outer)) return false;
  uint64_t count = 0;
  uint8_t type;
  std::string_view key;
  while (next(in, outer, count, type, key)) {
    bool ok = true;
    auto into = [&](const auto& f) { ok = get(in, type, r.*(f.ptr)); };
    if (!visit_field<R>(key, Match::exact, into) && !visit_field<R>(key, Match::lower, into))
      ok = skip(in, type);
    if (!ok) return false;
  }
  return !in.err;
}

template <class M>
bool get_map_doc(In& in, M& m) {
  const uint8_t* outer;
  if (!open(in, outer)) return false;
  uint64_t count = 0;
  uint8_t type;
  std::string_view key;
  while (next(in, outer, count, type, key)) {
    auto it = m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    if constexpr (is_ref<typename M::mapped_type>::value) {
      if (type == kNull || type == kUndefined) {
        it->second.reset();
        continue;
      }
      it->second = std::make_shared<typename M::mapped_type::element_type>();
    }
    if (!get(in, type, it->second)) return false;
  }
  return !in.err;
}

template <class T>
bool get(In& in, uint8_t type, T& v) {
  if (type == kNull || type == kUndefined) {
    if constexpr (std::is_same_v<T, Value>) v = nullptr;
    else if constexpr (is_ref<T>::value || is_vector<T>::value || is_string_map<T>::value) v = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, Value>) {
    return get_value(in, type, v);
  } else if constexpr (Record<T>) {
    if (type != kDocument) return type_error(in, type, T::kName.data());
    return get_doc(in, v);
  } else if constexpr (is_ref<T>::value) {
    if (!v) v = std::make_shared<typename T::element_type>();
    return get(in, type, *v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return type_error(in, type, "null");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (type != kBool) return type_error(in, type, "boolean");
    if (in.left() < 1) return in.eof();
    v = *in.p++ != 0;
    return true;
  } else if constexpr (is_int_v<T> || std::is_floating_point_v<T>) {
    int64_t i;
    double d;
    bool is_int;
    if (type != kInt32 && type != kInt64 && type != kDouble) return type_error(in, type, "number");
    if (!read_number(in, type, i, d, is_int)) return false;
    if constexpr (std::is_floating_point_v<T>) {
      v = is_int ? static_cast<T>(i) : static_cast<T>(d);
    } else {
      if (!is_int) {
        // A double holding a whole number that fits is taken as that integer.
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) || d != static_cast<double>(static_cast<int64_t>(d)))
          return in.fail("bson: number does not fit an integer field");
        i = static_cast<int64_t>(d);
      }
      if constexpr (std::is_same_v<T, uint64_t>) {
        v = static_cast<uint64_t>(i);
      } else if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max())
          return in.fail("bson: number does not fit an integer field");
        v = static_cast<T>(i);
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return in.fail("bson: number does not fit an integer field");
        v = static_cast<T>(i);
      }
    }
    return true;
  } else if constexpr (is_text_v<T> || is_bytes_v<T>) {
    std::string_view s;
    if (type == kString) {
      if (!read_string(in, s)) return false;
    } else if (type == kBinary) {
      if (!read_binary(in, s)) return false;
    } else {
      return type_error(in, type, "string");
    }
    v.assign(s.data(), s.size());
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (type != kArray) return type_error(in, type, "list");
    const uint8_t* outer;
    if (!open(in, outer)) return false;
    v.clear();
    uint64_t count = 0;
    uint8_t t;
    std::string_view key;
    while (next(in, outer, count, t, key))
      if (!get(in, t, v.emplace_back())) return false;
    return !in.err;
  } else if constexpr (is_string_map<T>::value) {
    if (type != kDocument) return type_error(in, type, "map");
    return get_map_doc(in, v);
  } else {
    static_assert(sizeof(T) == 0, "type not known to the BSON codec");
  }
}

template <class T>
bool get_top(In& in, T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    Map m;
    if (!get_value_doc(in, m)) return false;
    v = std::move(m);
    return true;
  } else if constexpr (Record<T>) {
    return get_doc(in, v);
  } else if constexpr (is_ref<T>::value) {
    if (!v) v = std::make_shared<typename T::element_type>();
    return get_doc(in, *v);
  } else {
    return get_map_doc(in, v);
  }
}

Error finish(In& in, bool ok);

}  // namespace detail

// Appends the document of v. Nothing is appended when v cannot be written (a Value that is not
// a map, a key holding a NUL byte); Encode reports why.
template <class T>
Error Encode(std::string& out, const T& v) {
  static_assert(detail::kTopLevel<T>, "BSON encodes only records and maps at the top level");
  detail::Out o(out);
  const size_t at = o.w.size();
  detail::put_top(o, v);
  if (o.err) o.w.truncate(at);
  return o.err;
}

template <class T>
void Append(std::string& out, const T& v) {
  (void)Encode(out, v);
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

template <class T>
Error Unmarshal(std::string_view in, T& out) {
  static_assert(detail::kTopLevel<T>, "BSON decodes only records and maps at the top level");
  detail::In r{reinterpret_cast<const uint8_t*>(in.data()),
               reinterpret_cast<const uint8_t*>(in.data()) + in.size()};
  bool ok = detail::get_top(r, out);
  return detail::finish(r, ok);
}

}  // namespace quorbex::codec::bson
