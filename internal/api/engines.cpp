#include "internal/api/engines.h"

#include <chrono>

#include "common/base/flags.h"
#include "internal/api/node.h"
#include "internal/api/service/js/register.h"
#include "internal/api/service/lua/register.h"
#include "internal/api/service/starlark/engine.h"

namespace quorbex::api {

int64_t& DebugTimeoutSecond() {
  static int64_t& v = flags::Int("debugTimeoutSecond", 60, "for debug script timeout");
  return v;
}

void RegisterEngines(ApiNode& node) {
  // Native bundles are built into the loader itself. The evaluation limit is read once, here.
  node.SetEvalTimeout(std::chrono::seconds(DebugTimeoutSecond()));
  js::RegisterJSEngine(node);
  lua::RegisterLuaEngine(node);
  starengine::RegisterStarlarkEngine(node);
}

}  // namespace quorbex::api
