/*
 * Decodes and encodes the CBOR items that the header's templates don't handle inline: heads, tags,
 * strings, map keys, skipped items and dynamic Value trees. All decoding moves one cursor, in.p,
 * through a shared In, which also holds the first error and the nesting count. Readers take a head
 * first, then use its major type and argument to consume the payload; containers go through
 * check_count, enter, next and leave in that order. A false return ends the decode, and finish
 * turns the final state into the Error the caller sees.
 */
#include "common/codec/cbor.h"

#include <cmath>

namespace quorbex::codec::cbor::detail {

namespace {

const char* major_name(uint8_t major) {
  static const char* const names[] = {"positive integer", "negative integer", "byte string",
                                      "text string",      "array",            "map",
                                      "tag",              "primitive"};
  return names[major & 7];
}

// The head of one item without looking through tags.
bool raw_head(In& in, Head& h) {
  if (in.p >= in.e) return in.eof();
  const uint8_t b = *in.p++;
  h.major = b >> 5;
  h.info = b & 31;
  if (h.info < 24) {
    h.arg = h.info;
    return true;
  }
  // Only strings and containers may have an open length. Their arg is set to 0, so callers must
  // test indefinite() before using arg as a size.
  if (h.info == 31) {
    if (h.major == kBytes || h.major == kText || h.major == kArray || h.major == kMap) {
      h.arg = 0;
      return true;
    }
    if (h.major == kSimple) return in.fail("cbor: unexpected break");
    return in.fail("cbor: invalid additional information 31");
  }
  if (h.info > 27) return in.fail("cbor: invalid additional information");
  // Info 24 to 27 means 1, 2, 4 or 8 argument bytes, most significant first. For example, 19 01 f4
  // has info 25, so n is 2 and arg becomes 0x01f4 = 500. For floats, arg holds the raw bits.
  const size_t n = size_t{1} << (h.info - 24);
  if (in.left() < n) return in.eof();
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in.p[i];
  in.p += n;
  h.arg = v;
  // Values below 32 are refused in the two-byte form, so f8 14 can't pass as a second spelling of
  // false (f4).
  if (h.major == kSimple && h.info == 24 && v < 32) return in.fail("cbor: invalid simple value");
  return true;
}

double half_to_double(uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  // Exponent 0 has no implicit leading bit, so 0x0001 is 2^-24. Otherwise 1024 restores that bit:
  // 0x3c00 has exp 15 and mant 0, giving 1024 * 2^-10 = 1.0.
  if (exp == 0) v = std::ldexp(mant, -24);
  else if (exp != 31) v = std::ldexp(mant + 1024, exp - 25);
  else v = mant == 0 ? INFINITY : NAN;
  return (h & 0x8000) ? -v : v;
}

// Returns false without setting an error when the head is not a float, so callers can go on to try
// other kinds.
bool float_of(const Head& h, double& d) {
  if (h.major != kSimple) return false;
  if (h.info == 25) {
    d = half_to_double(static_cast<uint16_t>(h.arg));
  } else if (h.info == 26) {
    uint32_t bits = static_cast<uint32_t>(h.arg);
    float f;
    std::memcpy(&f, &bits, 4);
    d = f;
  } else if (h.info == 27) {
    std::memcpy(&d, &h.arg, 8);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Tags are read in a loop, not by recursion, but a chain of them still counts against the depth
// limit: each one nests the item that follows.
bool skip_tags(In& in) {
  // Running out of input here is not an error; the head read that follows reports it. in.tags is
  // not reset on entry, so tags already passed by an earlier call for the same item still count.
  while (in.p < in.e && (*in.p >> 5) == kTag) {
    Head h;
    if (!raw_head(in, h)) return false;
    if (in.depth + ++in.tags > kMaxDepth) return in.fail("cbor: exceeded max nested level 32");
  }
  return true;
}

bool read_head(In& in, Head& h) {
  if (!skip_tags(in) || !raw_head(in, h)) return false;
  if (h.major != kArray && h.major != kMap) in.tags = 0;  // a container adds them on entering
  return true;
}

bool type_error(In& in, const Head& h, const char* into) {
  if (!in.err) in.err = Error(std::string("cbor: cannot unmarshal ") + major_name(h.major) + " into " + into);
  return false;
}

bool read_float(In& in, const Head& h, double& d) {
  if (float_of(h, d)) return true;
  if (h.major == kUint) {
    d = static_cast<double>(h.arg);
    return true;
  }
  if (h.major == kNeg) {
    // The item means -1 - arg. Working in double avoids integer overflow for an arg up to 2^64 -
    // 1, at the cost of rounding large values.
    d = -1.0 - static_cast<double>(h.arg);
    return true;
  }
  return type_error(in, h, "number");
}

bool read_string(In& in, const Head& h, std::string& out) {
  const bool text = h.major == kText;
  if (!h.indefinite()) {
    if (h.arg > in.left()) return in.eof();
    if (text && !utf8::valid(reinterpret_cast<const char*>(in.p), h.arg)) return in.bad_text();
    out.assign(reinterpret_cast<const char*>(in.p), h.arg);
    in.p += h.arg;
    return true;
  }
  out.clear();
  for (;;) {
    if (in.p >= in.e) return in.eof();
    // The break must be tested before raw_head, which rejects 0xff as an unexpected break.
    if (*in.p == 0xff) {
      ++in.p;
      return true;
    }
    Head c;
    if (!raw_head(in, c)) return false;
    // Chunks must be definite strings of the same major type, so a tag or a nested open string
    // inside is refused. As an example, 5f 41 01 42 02 03 ff yields the bytes 01 02 03.
    if (c.major != h.major || c.indefinite()) return in.fail("cbor: invalid chunk in an indefinite-length string");
    if (c.arg > in.left()) return in.eof();
    // Each chunk is a text string of its own, so each must be valid by itself.
    if (text && !utf8::valid(reinterpret_cast<const char*>(in.p), c.arg)) return in.bad_text();
    out.append(reinterpret_cast<const char*>(in.p), c.arg);
    in.p += c.arg;
  }
}

bool read_key(In& in, std::string_view& key, bool& is_text) {
  if (!skip_tags(in)) return false;
  if (in.p >= in.e) return in.eof();
  const uint8_t major = *in.p >> 5;
  if (major != kText && major != kBytes) {
    is_text = false;
    return skip(in);
  }
  // True for byte strings as well: it means the key is usable as text, not that its major type was
  // text.
  is_text = true;
  Head h;
  if (!raw_head(in, h)) return false;
  // raw_head leaves the tag count alone, so without this reset the key's tags would be charged to
  // the value after it.
  in.tags = 0;
  if (!h.indefinite()) {
    if (h.arg > in.left()) return in.eof();
    key = std::string_view(reinterpret_cast<const char*>(in.p), h.arg);
    // A byte-string key becomes text like any other key, so it must be valid text too: else what
    // was decoded would be encoded as an invalid text string.
    if (!utf8::valid(key)) return in.bad_text();
    in.p += h.arg;
    return true;
  }
  if (!read_string(in, h, in.scratch)) return false;
  // This view lasts only until the next chunked key is read, even one nested in the value, since
  // both share in.scratch. A definite key points into the input instead.
  key = in.scratch;
  if (major == kBytes && !utf8::valid(key)) return in.bad_text();
  return true;
}

bool skip(In& in) {
  Head h;
  if (!read_head(in, h)) return false;
  switch (h.major) {
    // Nothing is left to consume: raw_head has already passed the argument bytes, including those
    // of a float.
    case kUint:
    case kNeg:
    case kSimple:
      return true;
    case kBytes:
    case kText: {
      const bool text = h.major == kText;
      if (!h.indefinite()) {
        if (h.arg > in.left()) return in.eof();
        if (text && !utf8::valid(reinterpret_cast<const char*>(in.p), h.arg)) return in.bad_text();
        in.p += h.arg;
        return true;
      }
      for (;;) {
        if (in.p >= in.e) return in.eof();
        if (*in.p == 0xff) {
          ++in.p;
          return true;
        }
        Head c;
        if (!raw_head(in, c)) return false;
        if (c.major != h.major || c.indefinite()) return in.fail("cbor: invalid chunk in an indefinite-length string");
        if (c.arg > in.left()) return in.eof();
        if (text && !utf8::valid(reinterpret_cast<const char*>(in.p), c.arg)) return in.bad_text();
        in.p += c.arg;
      }
    }
    default: {  // array or map
      // Serves both as items per element and as the least bytes an element takes: a map announcing
      // 3 pairs needs at least 6 bytes left.
      const int per = h.major == kArray ? 1 : 2;
      if (!check_count(in, h, per) || !enter(in)) return false;
      uint64_t i = 0;
      // next looks for a break only between elements, so one placed between a key and its value
      // fails as an unexpected break.
      while (next(in, h, i))
        for (int k = 0; k < per; ++k)
          if (!skip(in)) return false;
      leave(in);
      // next returns false both at the end and on error, so only in.err tells them apart.
      return !in.err;
    }
  }
}

bool get_value(In& in, Value& v) {
  Head h;
  if (!read_head(in, h)) return false;
  switch (h.major) {
    case kUint:
      // Larger values fall back to double and may lose precision.
      if (h.arg <= static_cast<uint64_t>(INT64_MAX)) v = static_cast<int64_t>(h.arg);
      else v = static_cast<double>(h.arg);
      return true;
    case kNeg:
      // An arg of INT64_MAX gives exactly INT64_MIN, the last value that fits; beyond it the
      // result is a double.
      if (h.arg <= static_cast<uint64_t>(INT64_MAX)) v = -1 - static_cast<int64_t>(h.arg);
      else v = -1.0 - static_cast<double>(h.arg);
      return true;
    case kBytes: {
      Bytes b;
      if (!read_string(in, h, b)) return false;
      v = std::move(b);
      return true;
    }
    case kText: {
      std::string s;
      if (!read_string(in, h, s)) return false;
      v = std::move(s);
      return true;
    }
    case kArray: {
      if (!check_count(in, h, 1) || !enter(in)) return false;
      List l;
      // check_count has already bounded arg by the element limit and the bytes left, so a forged
      // size can't force a huge allocation.
      if (!h.indefinite()) l.reserve(h.arg);
      uint64_t i = 0;
      while (next(in, h, i))
        if (!get_value(in, l.emplace_back())) return false;
      if (in.err) return false;
      leave(in);
      v = std::move(l);
      return true;
    }
    case kMap: {
      if (!check_count(in, h, 2) || !enter(in)) return false;
      Map m;
      uint64_t i = 0;
      while (next(in, h, i)) {
        std::string_view key;
        bool is_text;
        if (!read_key(in, key, is_text)) return false;
        if (!is_text) return in.fail("cbor: map key is not a string");
        // The slot is made before the value is read, because reading a nested chunked key may
        // overwrite the text that key views.
        Value& slot = m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                     std::forward_as_tuple())->second;
        if (!get_value(in, slot)) return false;
      }
      if (in.err) return false;
      leave(in);
      v = std::move(m);
      return true;
    }
    default: {
      if (h.info == 20 || h.info == 21) {
        v = h.info == 21;
        return true;
      }
      // Null and undefined both become nullptr, so the difference is lost on re-encoding.
      if (h.info == 22 || h.info == 23) {
        v = nullptr;
        return true;
      }
      double d;
      if (float_of(h, d)) {
        v = d;
        return true;
      }
      return in.fail("cbor: unsupported simple value");
    }
  }
}

void put_value(Out& o, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return put_null(o.w);
    case Value::Kind::boolean: return o.w.push_back(static_cast<char>(v.as_bool() ? 0xf5 : 0xf4));
    case Value::Kind::integer: return put_int(o.w, v.as_int());
    case Value::Kind::real: return put_double(o.w, v.as_double());
    case Value::Kind::text: return put_text(o.w, kText, v.as_text());
    case Value::Kind::bytes: return put_text(o.w, kBytes, v.as_bytes());
    case Value::Kind::list:
      // An empty list stays an empty array here, while put writes an empty vector field as null.
      head(o.w, kArray, v.as_list().size());
      for (const Value& e : v.as_list()) put_value(o, e);
      return;
    case Value::Kind::map:
      head(o.w, kMap, v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        put_text(o.w, kText, k);
        put_value(o, e);
      }
      return;
    case Value::Kind::host:
    case Value::Kind::function:
      // The null still goes out after the error is recorded, so an enclosing container holds as
      // many items as its head announced.
      o.fail("cbor: cannot encode a host value");
      return put_null(o.w);
  }
}

Error finish(In& in, bool ok) {
  if (!ok) return in.err ? in.err : Error("cbor: malformed input");
  // One item must fill the input: 01 02 decodes the 1, then fails on the byte left over.
  if (in.p != in.e) return Error("cbor: extraneous data");
  return {};
}

}  // namespace quorbex::codec::cbor::detail
