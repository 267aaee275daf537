#include "internal/api/service/builtins.h"

#include "common/base/ksuid.h"
#include "common/base/records.h"
#include "internal/api/db/push.h"

namespace quorbex::apiservice {

std::string MakeKSUID() { return base::NewKSUID(); }

void MapKeys(const codec::Value& m, const std::function<void(const codec::Value&)>& f) {
  if (!m.is_map() || !f) return;
  // The map is shared on copy, so a callback that changes the script's map does not disturb
  // this walk.
  const codec::Value keep = m;
  for (const auto& [k, v] : keep.as_map()) f(codec::Value(k));
}

void WatchKick(const std::string& watchuid, const std::string& uid) {
  apidb::BroadcastAdmitted("/unwatch", base::UnWatch{watchuid, uid, false});
}

void WatchClear(const std::string& watchuid) {
  apidb::BroadcastAdmitted("/unwatch", base::UnWatch{watchuid, "", true});
}

const BuiltinModule& Builtin() {
  static const BuiltinModule m{&MakeKSUID, &MapKeys, &WatchKick, &WatchClear};
  return m;
}

std::shared_ptr<const hostbind::Builtin> HostBuiltin() {
  static const std::shared_ptr<const hostbind::Builtin> b = [] {
    auto out = std::make_shared<hostbind::Builtin>();
    out->MakeKSUID = &MakeKSUID;
    out->MapKeys = &MapKeys;
    out->WatchKick = &WatchKick;
    out->WatchClear = &WatchClear;
    return out;
  }();
  return b;
}

}  // namespace quorbex::apiservice
