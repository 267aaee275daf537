#include "internal/api/engines.h"

#include <chrono>

#include "common/base/flags.h"
#include "internal/api/service/handlers.h"
#include "internal/api/service/js/register.h"
#include "internal/api/service/lua/register.h"
#include "internal/api/service/starlark/engine.h"

namespace quorbex::api {

int64_t& DebugTimeoutSecond() {
  static int64_t& v = flags::Int("debugTimeoutSecond", 60, "for debug script timeout");
  return v;
}

void RegisterEngines() {
  // Native bundles are built into the loader itself. The evaluation limit is read once, here.
  auto limit = std::chrono::seconds(DebugTimeoutSecond());
  service::SetEvalTimeout(limit);
  js::RegisterJSEngine();
  lua::RegisterLuaEngine(limit);
  starengine::SetEvalTimeout(limit);
  starengine::RegisterStarlarkEngine();
}

}  // namespace quorbex::api
