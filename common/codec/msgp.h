#pragma once
// MessagePack body codec.
//
// Records are maps keyed by the field name, fields in declaration order, every field written
// (an empty list, map or null record as nil); decoding matches keys exactly and skips the rest.
// Texts are str, Bytes are bin; integers take their shortest form.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/common.h"

namespace quorbex::codec::msgp {

namespace detail {
using namespace ::quorbex::codec::detail;

struct Out {
  explicit Out(std::string& out) : w(out) {}
  Writer w;
  Error err;
  void fail(const char* text) {
    if (!err) err = Error(text);
  }
};

template <size_t N>
inline void be(Writer& o, uint8_t tag, uint64_t v) {
  char b[N + 1];
  b[0] = static_cast<char>(tag);
  for (size_t i = 0; i < N; ++i) b[1 + i] = static_cast<char>(v >> (8 * (N - 1 - i)));
  o.append(b, N + 1);
}

inline void put_uint(Writer& o, uint64_t v) {
  if (v < 128) o.push_back(static_cast<char>(v));
  else if (v <= 0xff) be<1>(o, 0xcc, v);
  else if (v <= 0xffff) be<2>(o, 0xcd, v);
  else if (v <= 0xffffffffu) be<4>(o, 0xce, v);
  else be<8>(o, 0xcf, v);
}

inline void put_int(Writer& o, int64_t v) {
  if (v >= 0) return put_uint(o, static_cast<uint64_t>(v));
  const auto u = static_cast<uint64_t>(v);
  if (v >= -32) o.push_back(static_cast<char>(v));
  else if (v >= INT8_MIN) be<1>(o, 0xd0, u);
  else if (v >= INT16_MIN) be<2>(o, 0xd1, u);
  else if (v >= INT32_MIN) be<4>(o, 0xd2, u);
  else be<8>(o, 0xd3, u);
}

inline void put_double(Writer& o, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  be<8>(o, 0xcb, bits);
}

inline void put_str(Writer& o, std::string_view s) {
  const size_t n = s.size();
  if (n < 32) o.push_back(static_cast<char>(0xa0 | n));
  else if (n <= 0xff) be<1>(o, 0xd9, n);
  else if (n <= 0xffff) be<2>(o, 0xda, n);
  else be<4>(o, 0xdb, n);
  o.append(s.data(), n);
}

inline void put_bin(Writer& o, std::string_view s) {
  const size_t n = s.size();
  if (n <= 0xff) be<1>(o, 0xc4, n);
  else if (n <= 0xffff) be<2>(o, 0xc5, n);
  else be<4>(o, 0xc6, n);
  o.append(s.data(), n);
}

inline void put_array_head(Writer& o, size_t n) {
  if (n < 16) o.push_back(static_cast<char>(0x90 | n));
  else if (n <= 0xffff) be<2>(o, 0xdc, n);
  else be<4>(o, 0xdd, n);
}

inline void put_map_head(Writer& o, size_t n) {
  if (n < 16) o.push_back(static_cast<char>(0x80 | n));
  else if (n <= 0xffff) be<2>(o, 0xde, n);
  else be<4>(o, 0xdf, n);
}

inline void put_nil(Writer& o) { o.push_back(static_cast<char>(0xc0)); }

void put_value(Out& o, const Value& v);

template <class T>
void put(Out& o, const T& v);

template <Record R>
void put_record(Out& o, const R& r) {
  put_map_head(o.w, field_count<R>());
  for_each_field<R>([&](const auto& f) {
    put_str(o.w, f.key);
    put(o, r.*(f.ptr));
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
    else put_nil(o.w);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    put_nil(o.w);
  } else if constexpr (std::is_same_v<T, bool>) {
    o.w.push_back(static_cast<char>(v ? 0xc3 : 0xc2));
  } else if constexpr (is_int_v<T>) {
    if constexpr (std::is_unsigned_v<T>) put_uint(o.w, v);
    else put_int(o.w, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    put_double(o.w, static_cast<double>(v));
  } else if constexpr (is_bytes_v<T>) {
    put_bin(o.w, v);
  } else if constexpr (is_text_v<T>) {
    put_str(o.w, v);
  } else if constexpr (is_vector<T>::value) {
    if (v.empty()) return put_nil(o.w);
    put_array_head(o.w, v.size());
    for (const auto& e : v) put(o, e);
  } else if constexpr (is_string_map<T>::value) {
    if (v.empty()) return put_nil(o.w);
    put_map_head(o.w, v.size());
    for (const auto& [k, e] : v) {
      put_str(o.w, k);
      put(o, e);
    }
  } else {
    static_assert(sizeof(T) == 0, "type not known to the MessagePack codec");
  }
}

// ---- decoding ----

struct In {
  In(const uint8_t* begin, const uint8_t* end) : p(begin), e(end) {}
  const uint8_t* p;
  const uint8_t* e;
  int depth = 0;
  Error err;

  size_t left() const { return static_cast<size_t>(e - p); }
  bool fail(const char* text) {
    if (!err) err = Error(text);
    return false;
  }
  bool eof() { return fail("msgp: too few bytes left to read object"); }
};

// What the next object is, read from its first bytes.
enum class Kind { nil, boolean, uint, sint, real, str, bin, array, map, ext };
struct Head {
  Kind kind;
  uint64_t arg;  // value, length or count; for booleans 0 or 1; for floats the bits
  bool single = false;  // a 32-bit float
};

bool read_head(In& in, Head& h);
bool skip(In& in);
bool get_value(In& in, Value& v);
bool type_error(In& in, const Head& h, const char* into);

inline bool take_nil(In& in) {
  if (in.p < in.e && *in.p == 0xc0) {
    ++in.p;
    return true;
  }
  return false;
}

inline bool check_count(In& in, const Head& h, uint64_t per) {
  if (h.arg > kMaxElements) return in.fail("msgp: exceeded max number of elements 131072");
  if (h.arg * per > in.left()) return in.eof();
  return true;
}

inline bool enter(In& in) {
  if (++in.depth > kMaxDepth) return in.fail("msgp: exceeded max depth 32");
  return true;
}

// A text or byte string whose head was read.
inline bool read_bytes(In& in, const Head& h, std::string_view& s) {
  if (h.arg > in.left()) return in.eof();
  s = std::string_view(reinterpret_cast<const char*>(in.p), h.arg);
  in.p += h.arg;
  return true;
}

inline bool read_key(In& in, std::string_view& key) {
  Head h;
  if (!read_head(in, h)) return false;
  if (h.kind != Kind::str && h.kind != Kind::bin) return in.fail("msgp: map key is not a string");
  return read_bytes(in, h, key);
}

template <class T>
bool get(In& in, T& v);

template <Record R>
bool get_record(In& in, R& r) {
  if (take_nil(in)) return true;
  Head h;
  if (!read_head(in, h)) return false;
  if (h.kind != Kind::map) return type_error(in, h, R::kName.data());
  if (!check_count(in, h, 2) || !enter(in)) return false;
  for (uint64_t i = 0; i < h.arg; ++i) {
    std::string_view key;
    if (!read_key(in, key)) return false;
    bool ok = true;
    if (!visit_field<R>(key, Match::exact, [&](const auto& f) { ok = get(in, r.*(f.ptr)); })) ok = skip(in);
    if (!ok) return false;
  }
  --in.depth;
  return true;
}

template <class T>
bool get_int(In& in, T& v) {
  Head h;
  if (!read_head(in, h)) return false;
  if (h.kind == Kind::uint) {
    if (h.arg > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return in.fail("msgp: integer overflows its field");
    v = static_cast<T>(h.arg);
    return true;
  }
  if (h.kind == Kind::sint) {
    const auto s = static_cast<int64_t>(h.arg);
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return in.fail("msgp: negative integer into an unsigned field");
      if (static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return in.fail("msgp: integer overflows its field");
    } else {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
        return in.fail("msgp: integer overflows its field");
    }
    v = static_cast<T>(s);
    return true;
  }
  return type_error(in, h, "integer");
}

double real_of(const Head& h);

template <class T>
bool get(In& in, T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return get_value(in, v);
  } else if constexpr (Record<T>) {
    return get_record(in, v);
  } else {
    if (take_nil(in)) {
      if constexpr (is_ref<T>::value || is_vector<T>::value || is_string_map<T>::value ||
                    is_text_v<T> || is_bytes_v<T>)
        v = T{};
      return true;
    }
    if constexpr (is_ref<T>::value) {
      if (!v) v = std::make_shared<typename T::element_type>();
      return get(in, *v);
    } else if constexpr (is_int_v<T>) {
      return get_int(in, v);
    } else {
      Head h;
      if (!read_head(in, h)) return false;
      if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return type_error(in, h, "nil");
      } else if constexpr (std::is_same_v<T, bool>) {
        if (h.kind != Kind::boolean) return type_error(in, h, "boolean");
        v = h.arg != 0;
        return true;
      } else if constexpr (std::is_floating_point_v<T>) {
        if (h.kind == Kind::real) v = static_cast<T>(real_of(h));
        else if (h.kind == Kind::uint) v = static_cast<T>(h.arg);
        else if (h.kind == Kind::sint) v = static_cast<T>(static_cast<int64_t>(h.arg));
        else return type_error(in, h, "number");
        return true;
      } else if constexpr (is_text_v<T> || is_bytes_v<T>) {
        if (h.kind != Kind::str && h.kind != Kind::bin) return type_error(in, h, "string");
        std::string_view s;
        if (!read_bytes(in, h, s)) return false;
        v.assign(s.data(), s.size());
        return true;
      } else if constexpr (is_vector<T>::value) {
        if (h.kind != Kind::array) return type_error(in, h, "list");
        if (!check_count(in, h, 1) || !enter(in)) return false;
        v.clear();
        v.reserve(h.arg);
        for (uint64_t i = 0; i < h.arg; ++i)
          if (!get(in, v.emplace_back())) return false;
        --in.depth;
        return true;
      } else if constexpr (is_string_map<T>::value) {
        if (h.kind != Kind::map) return type_error(in, h, "map");
        if (!check_count(in, h, 2) || !enter(in)) return false;
        for (uint64_t i = 0; i < h.arg; ++i) {
          std::string_view key;
          if (!read_key(in, key)) return false;
          auto it = v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
          if constexpr (is_ref<typename T::mapped_type>::value) {
            if (take_nil(in)) {
              it->second.reset();
              continue;
            }
            it->second = std::make_shared<typename T::mapped_type::element_type>();
            if (!get(in, *it->second)) return false;
          } else {
            if (!get(in, it->second)) return false;
          }
        }
        --in.depth;
        return true;
      } else {
        static_assert(sizeof(T) == 0, "type not known to the MessagePack codec");
      }
    }
  }
}

Error finish(In& in, bool ok);

}  // namespace detail

// Appends the MessagePack encoding of v; a host value inside a Value is written as nil (Encode
// reports it).
template <class T>
void Append(std::string& out, const T& v) {
  detail::Out o(out);
  detail::put(o, v);
}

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

template <class T>
Error Unmarshal(std::string_view in, T& out) {
  detail::In r{reinterpret_cast<const uint8_t*>(in.data()),
               reinterpret_cast<const uint8_t*>(in.data()) + in.size()};
  bool ok = detail::get(r, out);
  return detail::finish(r, ok);
}

}  // namespace quorbex::codec::msgp
