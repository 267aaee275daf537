#pragma once
// The native plug-in engine behind the api's engine contract: a bundle is a shared object
// (bundle.h) whose "json" entry makes the configuration and whose "public" entry the public-key
// table; its entries run without instances. It has no "/eval" run.
#include <memory>

#include "include/quorbex/plugin.h"
#include "internal/api/service/script/engine.h"

namespace quorbex::api::native {

// The engine; builtin and g are what every installed bundle finds as Import["Builtin"] and
// Import["G"] (g: the extension table, PluginName2StructInterface).
std::unique_ptr<script::Engine> NewEngine(plugin::BuiltinModule builtin, plugin::Value g);

}  // namespace quorbex::api::native
