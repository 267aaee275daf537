#pragma once
// The Lua engine behind the api's engine contract: the install step of Lua bundles and the "/eval"
// run of Lua sources.
#include <memory>

#include "internal/api/service/lua/engine.h"
#include "internal/api/service/script/engine.h"

namespace quorbex::api::lua {

// The engine; env is what its instances and evaluations show as `Builtin` and `G`.
std::unique_ptr<api::script::Engine> NewEngine(Env env);

}  // namespace quorbex::api::lua
