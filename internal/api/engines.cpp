#include "internal/api/engines.h"

#include "common/base/flags.h"

namespace quorbex::api {

int64_t& DebugTimeoutSecond() {
  static int64_t& v = flags::Int("debugTimeoutSecond", 60, "for debug script timeout");
  return v;
}

void RegisterEngines() {
  // Native bundles are built into the loader itself.
  // JavaScript: RegisterJSEngine() from internal/api/service/js goes here.
  // Lua: RegisterLuaEngine() from internal/api/service/lua goes here.
  // Starlark: RegisterStarlarkEngine() from internal/api/service/starlark goes here.
}

}  // namespace quorbex::api
