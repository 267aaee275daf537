/*
 * Builds the record of session-free functions that scripts call. Builtin fills it, tying both
 * broadcasts to one Gateways pointer, and ScriptBuiltin moves the same functions into the shared
 * record that hostbind takes. The pointer is captured raw, so the gateways must outlive every copy
 * of either record.
 */
#include "internal/api/service/builtins.h"

#include "common/base/ksuid.h"
#include "common/base/records.h"
#include "internal/api/push/push.h"

namespace quorbex::api::service {

std::string MakeKSUID() { return base::NewKSUID(); }

void MapKeys(const codec::Value& m, const std::function<void(const codec::Value&)>& f) {
  // An empty f would throw std::bad_function_call at the first key, so it is turned away along
  // with values that are not maps.
  if (!m.is_map() || !f) return;
  // The map is shared on copy, so a callback that changes the script's map does not disturb
  // this walk.
  const codec::Value keep = m;
  for (const auto& [k, v] : keep.as_map()) f(codec::Value(k));
}

void WatchKick(api::push::Gateways& g, const std::string& watchuid, const std::string& uid) {
  g.Broadcast("/unwatch", base::UnWatch{watchuid, uid, false});
}

void WatchClear(api::push::Gateways& g, const std::string& watchuid) {
  g.Broadcast("/unwatch", base::UnWatch{watchuid, "", true});
}

BuiltinModule Builtin(api::push::Gateways* g) {
  BuiltinModule m{&MakeKSUID, &MapKeys, nullptr, nullptr};
  m.WatchKick = [g](const std::string& watchuid, const std::string& uid) {
    // Tested at each call, so a record made with null still holds a callable function.
    if (g) WatchKick(*g, watchuid, uid);
  };
  m.WatchClear = [g](const std::string& watchuid) {
    if (g) WatchClear(*g, watchuid);
  };
  return m;
}

std::shared_ptr<hostbind::Builtin> ScriptBuiltin(api::push::Gateways* g) {
  BuiltinModule m = Builtin(g);
  auto out = std::make_shared<hostbind::Builtin>();
  out->MakeKSUID = std::move(m.MakeKSUID);
  out->MapKeys = std::move(m.MapKeys);
  out->WatchKick = std::move(m.WatchKick);
  out->WatchClear = std::move(m.WatchClear);
  return out;
}

}  // namespace quorbex::api::service
