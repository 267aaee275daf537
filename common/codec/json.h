#pragma once
// JSON text, the default body codec.
//
// Records are objects, fields in declaration order, fields marked kOmitEmpty left out when
// empty; an empty list, map or null record that is not left out is written as null. Texts escape
// <, > and & (as \u003c, \u003e, \u0026) so that a body can sit inside HTML; invalid UTF-8 bytes
// become U+FFFD. Bytes are base64 texts. Decoding matches keys ignoring case (an exact match wins)
// and skips keys no field declares; a number decoded into an untyped Value is a double.
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/common.h"

namespace quorbex::codec::json {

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

void put_string(Writer& o, std::string_view s);
void put_double(Out& o, double d);
void put_value(Out& o, const Value& v);

template <class T>
void put_int(Writer& o, T v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  o.append(b, r.ptr);
}

template <class T>
void put(Out& o, const T& v);

template <Record R>
void put_record(Out& o, const R& r) {
  o.w.push_back('{');
  bool first = true;
  for_each_field<R>([&](const auto& f) {
    const auto& m = r.*(f.ptr);
    if (f.omit_empty && is_empty_value(m)) return;
    if (!first) o.w.push_back(',');
    first = false;
    o.w.push_back('"');
    o.w.append(f.key);  // declared keys are plain identifiers: nothing to escape
    o.w.append("\":", 2);
    put(o, m);
  });
  o.w.push_back('}');
}

template <class T>
void put(Out& o, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    put_value(o, v);
  } else if constexpr (Record<T>) {
    put_record(o, v);
  } else if constexpr (is_ref<T>::value) {
    if (v) put(o, *v);
    else o.w.append("null", 4);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    o.w.append("null", 4);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) o.w.append("true", 4);
    else o.w.append("false", 5);
  } else if constexpr (is_int_v<T>) {
    put_int(o.w, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    put_double(o, static_cast<double>(v));
  } else if constexpr (is_bytes_v<T>) {
    o.w.push_back('"');
    base64_append(o.w, v);
    o.w.push_back('"');
  } else if constexpr (is_text_v<T>) {
    put_string(o.w, v);
  } else if constexpr (is_vector<T>::value) {
    if (v.empty()) return o.w.append("null", 4), void();
    o.w.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) o.w.push_back(',');
      first = false;
      put(o, e);
    }
    o.w.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    if (v.empty()) return o.w.append("null", 4), void();
    o.w.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) o.w.push_back(',');
      first = false;
      put_string(o.w, k);
      o.w.push_back(':');
      put(o, e);
    }
    o.w.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type not known to the JSON codec");
  }
}

// ---- decoding ----

struct In {
  In(const char* begin, const char* end) : p(begin), e(end) {}
  const char* p;
  const char* e;
  int depth = 0;
  Error err;
  std::string scratch;  // an unescaped key

  bool fail(const char* text) {
    if (!err) err = Error(text);
    return false;
  }
  bool eof() { return fail("json: unexpected end of JSON input"); }
  bool bad() { return fail("json: invalid character"); }
};

inline void ws(In& in) {
  const char* p = in.p;  // a local: stores of text bytes could alias in.p
  const char* const e = in.e;
  if (p < e && static_cast<unsigned char>(*p) > ' ') return;  // compact text: no blank at all
  while (p < e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  in.p = p;
}

// Consumes `lit` when the input continues with it.
inline bool literal(In& in, std::string_view lit) {
  if (static_cast<size_t>(in.e - in.p) < lit.size() || std::string_view(in.p, lit.size()) != lit)
    return in.bad();
  in.p += lit.size();
  return true;
}

// The next value is null (consumed when it is); whitespace before it is skipped either way.
inline bool take_null(In& in) {
  ws(in);
  if (in.p < in.e && *in.p == 'n') return literal(in, "null");
  return false;
}

bool read_string(In& in, std::string& out);      // at the opening quote
bool read_key(In& in, std::string_view& key);    // a key and its colon
bool read_number(In& in, std::string_view& tok);  // a number token, grammar checked
bool skip(In& in);
bool get_value(In& in, Value& v);
bool type_error(In& in, const char* into);

inline bool enter(In& in) {
  if (++in.depth > kMaxDepth) return in.fail("json: exceeded max depth 32");
  return true;
}

// Moves to the next element of an object or array opened by `open`; false at the closing
// bracket (consumed) or on error.
inline bool next(In& in, char close, uint64_t& i) {
  ws(in);
  if (in.p >= in.e) return in.eof();
  if (*in.p == close) {
    ++in.p;
    return false;
  }
  if (i > 0) {
    if (*in.p != ',') return in.bad();
    ++in.p;
    ws(in);
  }
  if (++i > kMaxElements) return in.fail("json: exceeded max number of elements 131072");
  return true;
}

template <class T>
bool get(In& in, T& v);

template <Record R>
bool get_record(In& in, R& r) {
  if (take_null(in)) return true;
  if (in.err) return false;
  if (in.p >= in.e) return in.eof();
  if (*in.p != '{') return type_error(in, R::kName.data());
  ++in.p;
  if (!enter(in)) return false;
  uint64_t i = 0;
  while (next(in, '}', i)) {
    std::string_view key;
    if (!read_key(in, key)) return false;
    bool ok = true;
    auto into = [&](const auto& f) { ok = get(in, r.*(f.ptr)); };
    if (!visit_field<R>(key, Match::exact, into) && !visit_field<R>(key, Match::fold, into))
      ok = skip(in);
    if (!ok) return false;
  }
  --in.depth;
  return !in.err;
}

template <class T>
bool get(In& in, T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return get_value(in, v);
  } else if constexpr (Record<T>) {
    return get_record(in, v);
  } else {
    if (take_null(in)) {
      if constexpr (is_ref<T>::value || is_vector<T>::value || is_string_map<T>::value) v = T{};
      return true;
    }
    if (in.err) return false;
    if (in.p >= in.e) return in.eof();
    if constexpr (is_ref<T>::value) {
      if (!v) v = std::make_shared<typename T::element_type>();
      return get(in, *v);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return type_error(in, "null");
    } else if constexpr (std::is_same_v<T, bool>) {
      if (*in.p == 't') return literal(in, "true") && (v = true, true);
      if (*in.p == 'f') return literal(in, "false") && (v = false, true);
      return type_error(in, "boolean");
    } else if constexpr (is_int_v<T> || std::is_floating_point_v<T>) {
      if (*in.p != '-' && (*in.p < '0' || *in.p > '9')) return type_error(in, "number");
      std::string_view tok;
      if (!read_number(in, tok)) return false;
      T x;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), x);
      if (r.ec != std::errc() || r.ptr != tok.data() + tok.size())
        return in.fail(is_int_v<T> ? "json: number does not fit an integer field" : "json: number out of range");
      v = x;
      return true;
    } else if constexpr (is_bytes_v<T>) {
      if (*in.p != '"') return type_error(in, "byte string");
      std::string text;
      if (!read_string(in, text)) return false;
      if (!base64_decode(text, v)) return in.fail("json: illegal base64 data");
      return true;
    } else if constexpr (is_text_v<T>) {
      if (*in.p != '"') return type_error(in, "string");
      return read_string(in, v);
    } else if constexpr (is_vector<T>::value) {
      if (*in.p != '[') return type_error(in, "list");
      ++in.p;
      if (!enter(in)) return false;
      v.clear();
      uint64_t i = 0;
      while (next(in, ']', i))
        if (!get(in, v.emplace_back())) return false;
      --in.depth;
      return !in.err;
    } else if constexpr (is_string_map<T>::value) {
      if (*in.p != '{') return type_error(in, "map");
      ++in.p;
      if (!enter(in)) return false;
      uint64_t i = 0;
      while (next(in, '}', i)) {
        std::string_view key;
        if (!read_key(in, key)) return false;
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
      --in.depth;
      return !in.err;
    } else {
      static_assert(sizeof(T) == 0, "type not known to the JSON codec");
    }
  }
}

Error finish(In& in, bool ok);

}  // namespace detail

// Appends the JSON text of v. What JSON cannot carry (NaN, infinities, host values) is written
// as null; Encode reports it.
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

// Decodes one value, with nothing but whitespace around it, into out.
template <class T>
Error Unmarshal(std::string_view in, T& out) {
  detail::In r{in.data(), in.data() + in.size()};
  bool ok = detail::get(r, out);
  return detail::finish(r, ok);
}

}  // namespace quorbex::codec::json
