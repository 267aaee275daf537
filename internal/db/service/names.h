#pragma once
// Names the store layout reserves, and the bounds a caller's names must keep so that they can
// never address the node record, overwrite a pair's counters, or make the commit task fail.
#include <cstddef>
#include <string_view>

#include "common/base/error.h"
#include "internal/db/setup/layout.h"

namespace quorbex::service {

using setup::kConfigBucket;
using setup::kFirstListKey;
using setup::kPutIndex;
using setup::kPutList;
// The store's key limit: bucket names and plain keys alike.
inline constexpr size_t kMaxStoreKey = 32768;

inline bool IsReservedSub(std::string_view s) { return s == kPutIndex || s == kPutList; }

// Key names and IDs name buckets (empty ones are skipped by the callers, never stored).
Error CheckKeyName(std::string_view key);
Error CheckID(std::string_view id);
// A sub-key that a write names: it becomes a plain entry of the ID bucket.
Error CheckSubKey(std::string_view sub);

}  // namespace quorbex::service
