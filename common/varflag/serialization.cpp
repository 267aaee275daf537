#include "common/varflag/serialization.h"

#include <atomic>

#include "common/base/flags.h"

namespace quorbex::serialization {

namespace {
std::string& flag = flags::String("serialization", "json", "json/bson/msgp/cbor");
std::atomic<Kind> current{Kind::json};
}  // namespace

const std::string& Setting() { return flag; }

std::string_view Name(Kind k) {
  switch (k) {
    case Kind::json: return "json";
    case Kind::bson: return "bson";
    case Kind::msgp: return "msgp";
    case Kind::cbor: return "cbor";
  }
  return "json";
}

Error Select(std::string_view name) {
  for (Kind k : {Kind::json, Kind::bson, Kind::msgp, Kind::cbor}) {
    if (Name(k) == name) {
      current.store(k, std::memory_order_relaxed);
      return {};
    }
  }
  return Error("bad serialization: " + std::string(name));
}

Error SelectFromSetting() { return Select(flag); }

Kind LS() { return current.load(std::memory_order_relaxed); }

namespace detail {
Error bson_top_level() {
  static const Error e("bson: only a record or a map can be encoded at the top level");
  return e;
}
}  // namespace detail

}  // namespace quorbex::serialization
