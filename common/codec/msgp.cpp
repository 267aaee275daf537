#include "common/codec/msgp.h"

namespace quorbex::codec::msgp::detail {

namespace {

bool read_be(In& in, size_t n, uint64_t& v) {
  if (in.left() < n) return in.eof();
  v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in.p[i];
  in.p += n;
  return true;
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::nil: return "nil";
    case Kind::boolean: return "bool";
    case Kind::uint:
    case Kind::sint: return "integer";
    case Kind::real: return "float";
    case Kind::str: return "str";
    case Kind::bin: return "bin";
    case Kind::array: return "array";
    case Kind::map: return "map";
    case Kind::ext: return "extension";
  }
  return "?";
}

}  // namespace

bool read_head(In& in, Head& h) {
  if (in.p >= in.e) return in.eof();
  const uint8_t b = *in.p++;
  h.single = false;
  if (b <= 0x7f) return h = {Kind::uint, b}, true;
  if (b <= 0x8f) return h = {Kind::map, uint64_t{b & 15u}}, true;
  if (b <= 0x9f) return h = {Kind::array, uint64_t{b & 15u}}, true;
  if (b <= 0xbf) return h = {Kind::str, uint64_t{b & 31u}}, true;
  if (b >= 0xe0) return h = {Kind::sint, static_cast<uint64_t>(int64_t{static_cast<int8_t>(b)})}, true;
  uint64_t v = 0;
  switch (b) {
    case 0xc0: h = {Kind::nil, 0}; return true;
    case 0xc2: h = {Kind::boolean, 0}; return true;
    case 0xc3: h = {Kind::boolean, 1}; return true;
    case 0xc4: case 0xc5: case 0xc6:
      if (!read_be(in, size_t{1} << (b - 0xc4), v)) return false;
      h = {Kind::bin, v};
      return true;
    case 0xc7: case 0xc8: case 0xc9:
      if (!read_be(in, size_t{1} << (b - 0xc7), v)) return false;
      if (in.left() < 1) return in.eof();
      ++in.p;  // the extension's type
      h = {Kind::ext, v};
      return true;
    case 0xca:
      if (!read_be(in, 4, v)) return false;
      h = {Kind::real, v, true};
      return true;
    case 0xcb:
      if (!read_be(in, 8, v)) return false;
      h = {Kind::real, v};
      return true;
    case 0xcc: case 0xcd: case 0xce: case 0xcf:
      if (!read_be(in, size_t{1} << (b - 0xcc), v)) return false;
      h = {Kind::uint, v};
      return true;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
      const size_t n = size_t{1} << (b - 0xd0);
      if (!read_be(in, n, v)) return false;
      if (n < 8) {  // sign-extend
        const uint64_t sign = uint64_t{1} << (8 * n - 1);
        v = (v ^ sign) - sign;
      }
      h = {Kind::sint, v};
      return true;
    }
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
      if (in.left() < 1) return in.eof();
      ++in.p;
      h = {Kind::ext, uint64_t{1} << (b - 0xd4)};
      return true;
    case 0xd9: case 0xda: case 0xdb:
      if (!read_be(in, size_t{1} << (b - 0xd9), v)) return false;
      h = {Kind::str, v};
      return true;
    case 0xdc: case 0xdd:
      if (!read_be(in, b == 0xdc ? 2 : 4, v)) return false;
      h = {Kind::array, v};
      return true;
    case 0xde: case 0xdf:
      if (!read_be(in, b == 0xde ? 2 : 4, v)) return false;
      h = {Kind::map, v};
      return true;
    default:
      return in.fail("msgp: invalid prefix byte 0xc1");
  }
}

double real_of(const Head& h) {
  if (h.single) {
    const auto bits = static_cast<uint32_t>(h.arg);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &h.arg, 8);
  return d;
}

bool type_error(In& in, const Head& h, const char* into) {
  if (!in.err) in.err = Error(std::string("msgp: cannot decode ") + kind_name(h.kind) + " into " + into);
  return false;
}

bool skip(In& in) {
  Head h;
  if (!read_head(in, h)) return false;
  switch (h.kind) {
    case Kind::str:
    case Kind::bin:
    case Kind::ext:
      if (h.arg > in.left()) return in.eof();
      in.p += h.arg;
      return true;
    case Kind::array:
    case Kind::map: {
      const int per = h.kind == Kind::array ? 1 : 2;
      if (!check_count(in, h, per) || !enter(in)) return false;
      for (uint64_t i = 0; i < h.arg * per; ++i)
        if (!skip(in)) return false;
      --in.depth;
      return true;
    }
    default:
      return true;
  }
}

bool get_value(In& in, Value& v) {
  Head h;
  if (!read_head(in, h)) return false;
  switch (h.kind) {
    case Kind::nil: v = nullptr; return true;
    case Kind::boolean: v = h.arg != 0; return true;
    case Kind::uint:
      if (h.arg <= static_cast<uint64_t>(INT64_MAX)) v = static_cast<int64_t>(h.arg);
      else v = static_cast<double>(h.arg);
      return true;
    case Kind::sint: v = static_cast<int64_t>(h.arg); return true;
    case Kind::real: v = real_of(h); return true;
    case Kind::str:
    case Kind::bin: {
      std::string_view s;
      if (!read_bytes(in, h, s)) return false;
      if (h.kind == Kind::str) v = std::string(s);
      else v = Bytes(std::string(s));
      return true;
    }
    case Kind::array: {
      if (!check_count(in, h, 1) || !enter(in)) return false;
      List l;
      l.reserve(h.arg);
      for (uint64_t i = 0; i < h.arg; ++i)
        if (!get_value(in, l.emplace_back())) return false;
      --in.depth;
      v = std::move(l);
      return true;
    }
    case Kind::map: {
      if (!check_count(in, h, 2) || !enter(in)) return false;
      Map m;
      for (uint64_t i = 0; i < h.arg; ++i) {
        std::string_view key;
        if (!read_key(in, key)) return false;
        Value& slot = m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                     std::forward_as_tuple())->second;
        if (!get_value(in, slot)) return false;
      }
      --in.depth;
      v = std::move(m);
      return true;
    }
    case Kind::ext:
      return in.fail("msgp: unsupported extension type");
  }
  return false;
}

void put_value(Out& o, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return put_nil(o.w);
    case Value::Kind::boolean: return o.w.push_back(static_cast<char>(v.as_bool() ? 0xc3 : 0xc2));
    case Value::Kind::integer: return put_int(o.w, v.as_int());
    case Value::Kind::real: return put_double(o.w, v.as_double());
    case Value::Kind::text: return put_str(o.w, v.as_text());
    case Value::Kind::bytes: return put_bin(o.w, v.as_bytes());
    case Value::Kind::list:
      put_array_head(o.w, v.as_list().size());
      for (const Value& e : v.as_list()) put_value(o, e);
      return;
    case Value::Kind::map:
      put_map_head(o.w, v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        put_str(o.w, k);
        put_value(o, e);
      }
      return;
    case Value::Kind::host:
    case Value::Kind::function:
      o.fail("msgp: cannot encode a host value");
      return put_nil(o.w);
  }
}

Error finish(In& in, bool ok) {
  if (!ok) return in.err ? in.err : Error("msgp: malformed input");
  if (in.p != in.e) return Error("msgp: extraneous data");
  return {};
}

}  // namespace quorbex::codec::msgp::detail
