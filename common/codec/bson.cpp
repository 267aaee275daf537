#include "common/codec/bson.h"

#include <cstdio>

namespace quorbex::codec::bson::detail {

namespace {

uint64_t rd64(const uint8_t* p) { return uint64_t{rd32(p)} | (uint64_t{rd32(p + 4)} << 32); }

bool need(In& in, size_t n) { return in.left() >= n || in.eof(); }

bool read_cstring(In& in, std::string_view& s) {
  const void* nul = std::memchr(in.p, 0, in.left());
  if (!nul) return in.eof();
  const auto* z = static_cast<const uint8_t*>(nul);
  s = std::string_view(reinterpret_cast<const char*>(in.p), static_cast<size_t>(z - in.p));
  in.p = z + 1;
  return true;
}

}  // namespace

bool open(In& in, const uint8_t*& outer) {
  if (!need(in, 4)) return false;
  const uint32_t n = rd32(in.p);
  if (n < 5 || n > in.left() || in.p[n - 1] != 0) return in.eof();
  if (++in.depth > kMaxDepth) return in.fail("bson: exceeded max depth 32");
  outer = in.e;
  in.e = in.p + n - 1;  // the terminating NUL
  in.p += 4;
  return true;
}

bool next(In& in, const uint8_t* outer, uint64_t& count, uint8_t& type, std::string_view& key) {
  if (in.err) return false;
  if (in.p >= in.e) {
    ++in.p;  // past the terminating NUL
    in.e = outer;
    --in.depth;
    return false;
  }
  type = *in.p++;
  if (type == 0) return in.eof();  // a NUL type before the document's end
  if (++count > kMaxElements) return in.fail("bson: exceeded max number of elements 131072");
  return read_cstring(in, key);
}

bool read_string(In& in, std::string_view& s) {
  if (!need(in, 4)) return false;
  const uint32_t n = rd32(in.p);
  in.p += 4;
  if (n < 1 || n > in.left() || in.p[n - 1] != 0) return in.eof();
  s = std::string_view(reinterpret_cast<const char*>(in.p), n - 1);
  in.p += n;
  return true;
}

bool read_binary(In& in, std::string_view& s) {
  if (!need(in, 5)) return false;
  const uint32_t n = rd32(in.p);
  const uint8_t subtype = in.p[4];
  in.p += 5;
  if (n > in.left()) return in.eof();
  const uint8_t* d = in.p;
  size_t len = n;
  // The old binary subtype wraps its bytes in a length of their own.
  if (subtype == 0x02 && n >= 4 && rd32(d) == n - 4) {
    d += 4;
    len -= 4;
  }
  s = std::string_view(reinterpret_cast<const char*>(d), len);
  in.p += n;
  return true;
}

bool read_number(In& in, uint8_t type, int64_t& i, double& d, bool& is_int) {
  if (type == kInt32) {
    if (!need(in, 4)) return false;
    i = static_cast<int32_t>(rd32(in.p));
    in.p += 4;
    is_int = true;
    return true;
  }
  if (!need(in, 8)) return false;
  const uint64_t bits = rd64(in.p);
  in.p += 8;
  if (type == kDouble) {
    std::memcpy(&d, &bits, 8);
    is_int = false;
  } else {
    i = static_cast<int64_t>(bits);
    is_int = true;
  }
  return true;
}

bool type_error(In& in, uint8_t type, const char* into) {
  if (!in.err) {
    char b[96];
    std::snprintf(b, sizeof b, "bson: cannot decode element type 0x%02x into %s", type, into);
    in.err = Error(std::string(b));
  }
  return false;
}

bool skip(In& in, uint8_t type) {
  std::string_view s;
  switch (type) {
    case kDouble: case kDateTime: case kTimestamp: case kInt64:
      return need(in, 8) && (in.p += 8, true);
    case kInt32:
      return need(in, 4) && (in.p += 4, true);
    case 0x13:  // decimal128
      return need(in, 16) && (in.p += 16, true);
    case kObjectId:
      return need(in, 12) && (in.p += 12, true);
    case kBool:
      return need(in, 1) && (in.p += 1, true);
    case kUndefined: case kNull: case 0x7f: case 0xff:
      return true;
    case kString: case 0x0d: case 0x0e:
      return read_string(in, s);
    case 0x0c:  // DBPointer
      return read_string(in, s) && need(in, 12) && (in.p += 12, true);
    case 0x0b:  // regular expression: pattern and options
      return read_cstring(in, s) && read_cstring(in, s);
    case kBinary:
      return read_binary(in, s);
    case 0x0f: {  // code with scope: its total length comes first
      if (!need(in, 4)) return false;
      const uint32_t n = rd32(in.p);
      if (n < 4 || n > in.left()) return in.eof();
      in.p += n;
      return true;
    }
    case kDocument:
    case kArray: {
      const uint8_t* outer;
      if (!open(in, outer)) return false;
      uint64_t count = 0;
      uint8_t t;
      std::string_view key;
      while (next(in, outer, count, t, key))
        if (!skip(in, t)) return false;
      return !in.err;
    }
    default:
      return in.fail("bson: unknown element type");
  }
}

bool get_value_doc(In& in, Map& m) {
  const uint8_t* outer;
  if (!open(in, outer)) return false;
  uint64_t count = 0;
  uint8_t type;
  std::string_view key;
  while (next(in, outer, count, type, key)) {
    Value& slot = m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                     std::forward_as_tuple())->second;
    if (!get_value(in, type, slot)) return false;
  }
  return !in.err;
}

bool get_value(In& in, uint8_t type, Value& v) {
  std::string_view s;
  switch (type) {
    case kNull:
    case kUndefined:
      v = nullptr;
      return true;
    case kBool:
      if (!need(in, 1)) return false;
      v = *in.p++ != 0;
      return true;
    case kInt32:
    case kInt64:
    case kDouble: {
      int64_t i;
      double d;
      bool is_int;
      if (!read_number(in, type, i, d, is_int)) return false;
      if (is_int) v = i;
      else v = d;
      return true;
    }
    case kDateTime:  // milliseconds since the Unix epoch
    case kTimestamp:
      if (!need(in, 8)) return false;
      v = static_cast<int64_t>(rd64(in.p));
      in.p += 8;
      return true;
    case kString:
    case 0x0d:
    case 0x0e:
      if (!read_string(in, s)) return false;
      v = std::string(s);
      return true;
    case kBinary:
      if (!read_binary(in, s)) return false;
      v = Bytes(std::string(s));
      return true;
    case kObjectId:
      if (!need(in, 12)) return false;
      v = Bytes(std::string(reinterpret_cast<const char*>(in.p), 12));
      in.p += 12;
      return true;
    case kDocument: {
      Map m;
      if (!get_value_doc(in, m)) return false;
      v = std::move(m);
      return true;
    }
    case kArray: {
      const uint8_t* outer;
      if (!open(in, outer)) return false;
      List l;
      uint64_t count = 0;
      uint8_t t;
      std::string_view key;
      while (next(in, outer, count, t, key))
        if (!get_value(in, t, l.emplace_back())) return false;
      if (in.err) return false;
      v = std::move(l);
      return true;
    }
    default:
      return type_error(in, type, "a value");
  }
}

void put_value_doc(Out& o, const Map& m) {
  const size_t at = open_doc(o);
  for (const auto& [k, e] : m) put_value_elem(o, k, false, e);
  close_doc(o, at);
}

void put_value_elem(Out& o, std::string_view key, bool lower, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return elem(o, kNull, key, lower);
    case Value::Kind::boolean: return put_elem(o, key, lower, v.as_bool());
    case Value::Kind::integer: return put_elem(o, key, lower, v.as_int());
    case Value::Kind::real: return put_elem(o, key, lower, v.as_double());
    case Value::Kind::text: return put_elem(o, key, lower, v.as_text());
    case Value::Kind::bytes: return put_elem(o, key, lower, v.as_bytes());
    case Value::Kind::list: {
      elem(o, kArray, key, lower);
      const size_t at = open_doc(o);
      char idx[24];
      size_t i = 0;
      for (const Value& e : v.as_list()) {
        auto r = std::to_chars(idx, idx + sizeof idx, i++);
        put_value_elem(o, std::string_view(idx, static_cast<size_t>(r.ptr - idx)), false, e);
      }
      close_doc(o, at);
      return;
    }
    case Value::Kind::map:
      elem(o, kDocument, key, lower);
      return put_value_doc(o, v.as_map());
    case Value::Kind::host:
    case Value::Kind::function:
      o.fail("bson: cannot encode a host value");
      return elem(o, kNull, key, lower);
  }
}

Error finish(In& in, bool ok) {
  if (!ok) return in.err ? in.err : Error("bson: document is corrupted");
  if (in.p != in.e) return Error("bson: extraneous data after the document");
  return {};
}

}  // namespace quorbex::codec::bson::detail
