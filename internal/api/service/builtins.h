#pragma once
// The builtin functions every script engine offers as `Builtin`. They take no session: a script may
// call them at any time, and their broadcasts go out at once, whether or not the script's writes
// succeed later. Broadcasts reach only the admitted gateways of the node the module was made for
// (the gateways of the session that installed the bundle or runs the evaluation) and never block.
#include <functional>
#include <memory>
#include <string>

#include "common/codec/value.h"
#include "internal/api/service/hostbind/records.h"

namespace quorbex::api::push {
class Gateways;
}

namespace quorbex::api::service {

// A new KSUID text (27 base-62 characters).
std::string MakeKSUID();
// Calls f once with each key of m when m is a map (in key order); any other value does nothing.
void MapKeys(const codec::Value& m, const std::function<void(const codec::Value&)>& f);
// "/unwatch" {WATCHUID watchuid, UID uid, Clear false}: the gateways drop that one watcher.
void WatchKick(api::push::Gateways& g, const std::string& watchuid, const std::string& uid);
// "/unwatch" {WATCHUID watchuid, UID "", Clear true}: the gateways end every watch of watchuid.
void WatchClear(api::push::Gateways& g, const std::string& watchuid);

// The record the engines hand to scripts and plug-ins.
struct BuiltinModule {
  std::function<std::string()> MakeKSUID;
  std::function<void(const codec::Value&, const std::function<void(const codec::Value&)>&)> MapKeys;
  std::function<void(const std::string&, const std::string&)> WatchKick;
  std::function<void(const std::string&)> WatchClear;
};

// The four functions above, the broadcasts to `g` (null: they go nowhere).
BuiltinModule Builtin(api::push::Gateways* g);
// The same as the source-script engines hand it to their scripts.
std::shared_ptr<hostbind::Builtin> ScriptBuiltin(api::push::Gateways* g);

}  // namespace quorbex::api::service
