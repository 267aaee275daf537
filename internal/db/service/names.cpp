#include "internal/db/service/names.h"

namespace quorbex::service {

Error CheckKeyName(std::string_view key) {
  if (key == kConfigBucket) return Error("reserved key name");
  if (key.size() > kMaxStoreKey) return Error("key name too long");
  return {};
}

Error CheckID(std::string_view id) {
  if (id.size() > kMaxStoreKey) return Error("id too long");
  return {};
}

Error CheckSubKey(std::string_view sub) {
  if (sub.empty()) return Error("empty sub key");
  if (IsReservedSub(sub)) return Error("reserved sub key");
  if (sub.size() > kMaxStoreKey) return Error("sub key too long");
  return {};
}

}  // namespace quorbex::service
