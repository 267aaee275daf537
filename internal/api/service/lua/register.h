#pragma once
// The Lua engine as the api sees it: the install step of Lua bundles, the evaluation entry of
// "/eval", and the adapter behind the script dispatch's engine contract.
#include <chrono>
#include <memory>

#include "internal/api/service/lua/engine.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/script/engine.h"

namespace quorbex::api {
class ApiNode;
}
namespace quorbex::apidb {
class DBOperate;
}

namespace quorbex::lua {

// Registers the installer of Lua bundles with the loader and the Lua evaluator of the node's
// "/eval", whose runs stop after the node's evaluation limit. The api calls it once at start.
void RegisterLuaEngine(api::ApiNode& node);

// What scripts see as `Builtin` and `G`: the builtins of the node `session` belongs to and the
// extension table.
Env ProcessEnv(const apidb::DBOperate& session);

std::unique_ptr<api::script::Instance> AsScriptInstance(std::unique_ptr<Instance> inst);
// Builds instances of the install's program (newLua with no program given).
api::script::Builder MakeBuilder(std::shared_ptr<Program> program, Env env);

}  // namespace quorbex::lua
