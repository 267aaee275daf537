#include "internal/api/engines.h"

#include "internal/api/node.h"
#include "internal/api/service/js/register.h"
#include "internal/api/service/lua/register.h"
#include "internal/api/service/starlark/engine.h"

namespace quorbex::api {

void RegisterEngines(ApiNode& node) {
  // Native bundles are built into the loader itself.
  js::RegisterJSEngine(node);
  lua::RegisterLuaEngine(node);
  starengine::RegisterStarlarkEngine(node);
}

}  // namespace quorbex::api
