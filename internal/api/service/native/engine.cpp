#include "internal/api/service/native/engine.h"

#include "internal/api/db/dboperate.h"
#include "internal/api/service/native/bridge.h"
#include "internal/api/service/native/bundle.h"
#include "internal/api/service/native/convert.h"

namespace quorbex::api::native {

namespace {

class NativeEngine final : public script::Engine {
 public:
  NativeEngine(plugin::BuiltinModule builtin, plugin::Value g) : builtin_(std::move(builtin)), g_(std::move(g)) {}
  script::ScriptType type() const override { return script::ScriptType::scriptNative; }

  // Writes and loads the library, fills its imports, runs "json" with the fetched configuration
  // and "public" with the configuration it made.
  bool Install(const script::InstallInput& in, script::Installed& next, codec::Value& pub) override {
    auto b = compileNative(&in.bytes, in.dir);
    if (!b.ok()) {
      in.print("compileNative err:" + b.error().text());
      return false;
    }
    auto bundle = b.value();
    bundle->SetImports(builtin_, g_);
    plugin::Entry json = bundle->Entry("json");
    if (!json) {
      in.print("nativep get not found json");
      return false;
    }
    const std::shared_ptr<db::DBOperate>& session = in.session;
    codec::Value given = session->Json;
    auto cfg = protectNativeFunc(json, session, ToPlugin(given), given);
    if (!cfg.ok()) {
      in.print("protectNativeFunc json err" + cfg.error().text());
      return false;
    }
    bundle->SetConfig(cfg.value());
    plugin::Entry pubEntry = bundle->Entry("public");
    if (!pubEntry) {
      in.print("nativep get not found public");
      return false;
    }
    session->Json = bundle->HostConfig();
    auto p = protectNativeFunc(pubEntry, session, bundle->Config(), bundle->HostConfig());
    if (!p.ok()) {
      in.print("protectNativeFunc public err" + p.error().text());
      return false;
    }
    pub = ToHost(p.value());
    next.type = script::ScriptType::scriptNative;
    next.native = bundle;
    next.config = bundle->HostConfig();
    return true;
  }

 private:
  const plugin::BuiltinModule builtin_;
  const plugin::Value g_;
};

}  // namespace

std::unique_ptr<script::Engine> NewEngine(plugin::BuiltinModule builtin, plugin::Value g) {
  return std::make_unique<NativeEngine>(std::move(builtin), std::move(g));
}

}  // namespace quorbex::api::native
