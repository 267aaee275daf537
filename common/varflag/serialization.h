#pragma once
// The body codec: how bodies to and from the client applications are encoded (call bodies and
// their replies, pushes, delayed-call bodies, the gateway's client messages). Chosen once at
// start from the `serialization` setting ("json" by default, "bson", "msgp" or "cbor"), before
// anything encodes a client body, and only read afterwards; the api and the gateway must agree.
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/bson.h"
#include "common/codec/cbor.h"
#include "common/codec/json.h"
#include "common/codec/msgp.h"

namespace quorbex::serialization {

enum class Kind { json, bson, msgp, cbor };

// The value of the `serialization` flag (registered by this module).
const std::string& Setting();
// Sets LS from a name, exact and lower case; any other name fails with
// "bad serialization: " + name and leaves LS unchanged.
Error Select(std::string_view name);
// Select(Setting()): what a program calls right after parsing its command line.
Error SelectFromSetting();
// The process-wide body codec.
Kind LS();
std::string_view Name(Kind k);

namespace detail {
Error bson_top_level();
}

// Encodes with the body codec. Fails where the codec cannot carry the value: NaN or a host value
// under JSON, a value that is not a record or map (or a key with a NUL byte) under BSON.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  Error e;
  switch (LS()) {
    case Kind::json: e = codec::json::Encode(out, v); break;
    case Kind::cbor: e = codec::cbor::Encode(out, v); break;
    case Kind::msgp: e = codec::msgp::Encode(out, v); break;
    case Kind::bson:
      if constexpr (codec::bson::detail::kTopLevel<T>) e = codec::bson::Encode(out, v);
      else e = detail::bson_top_level();
      break;
  }
  if (e) return e;
  return out;
}

template <class T>
Error Unmarshal(std::string_view in, T& out) {
  switch (LS()) {
    case Kind::json: return codec::json::Unmarshal(in, out);
    case Kind::cbor: return codec::cbor::Unmarshal(in, out);
    case Kind::msgp: return codec::msgp::Unmarshal(in, out);
    case Kind::bson:
      if constexpr (codec::bson::detail::kTopLevel<T>) return codec::bson::Unmarshal(in, out);
      else return detail::bson_top_level();
  }
  return {};
}

}  // namespace quorbex::serialization
