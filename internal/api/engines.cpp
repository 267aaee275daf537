#include "internal/api/engines.h"

#include "internal/api/node.h"
#include "internal/api/service/builtins.h"
#include "internal/api/service/js/register.h"
#include "internal/api/service/lua/register.h"
#include "internal/api/service/native/builtin.h"
#include "internal/api/service/native/engine.h"
#include "internal/api/service/native/extensions.h"
#include "internal/api/service/starlark/register.h"

namespace quorbex::api {

void AddEngines(ApiNode& node) {
  // The builtins' broadcasts go to the gateways this node admitted, the ones every session it builds
  // reaches through its links.
  std::shared_ptr<const hostbind::Builtin> builtin = service::ScriptBuiltin(&node.gateways());
  const codec::Value& g = native::PluginName2StructInterfaceHost();
  script::EngineTable& t = node.engines();
  // Each engine's instances and "/eval" runs hold at most the node's memory bound.
  const size_t memory = node.options().scriptMemory;
  t.Add(js::NewEngine({builtin, g, memory}, node.dispatch()));
  t.Add(lua::NewEngine({builtin, g, memory}));
  t.Add(starlark::NewEngine({builtin, g, memory}));
  t.Add(native::NewEngine(native::PluginBuiltin(service::Builtin(&node.gateways())),
                          native::PluginName2StructInterface()));
}

}  // namespace quorbex::api
