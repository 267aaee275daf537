#pragma once
// The Starlark engine behind the api's engine contract: the install step of Starlark bundles and
// the "/eval" run of Starlark sources.
#include <functional>
#include <memory>
#include <string>

#include "common/codec/value.h"
#include "internal/api/service/script/engine.h"
#include "internal/api/service/starlark/engine.h"

namespace quorbex::api::db {
class DBOperate;
}

namespace quorbex::api::starlark {

// The engine; env is what `globalThis` shows. One `globalThis` serves every Starlark install in a
// row; an install that follows a bundle of another type starts a new one.
std::unique_ptr<api::script::Engine> NewEngine(Env env);

// The install step of a Starlark bundle with `globalThis` as its predeclared name: decode, the
// first instance, "json" (whose result becomes the shared configuration) and "public". Each
// failure prints its line ("compileStarlark err:", "newStarlark err:", "starlarkdata.GetMain json
// err", "protectStarlarkFunc json err", "starlarkdata.GetMain public err", "protectStarlarkFunc
// public err", each with the error's text) and returns false. Each instance of the install may
// hold memoryLimit bytes.
bool InstallStarlark(std::shared_ptr<const SharedValue> globalThis, const std::string& bytes,
                     const std::shared_ptr<db::DBOperate>& session, api::script::Installed& next,
                     codec::Value& pub, const std::function<void(const std::string&)>& print,
                     size_t memoryLimit = hostbind::kDefaultScriptMemory);
// The same with a new `globalThis` of env, and env's memory bound.
bool InstallStarlark(const Env& env, const std::string& bytes, const std::shared_ptr<db::DBOperate>& session,
                     api::script::Installed& next, codec::Value& pub,
                     const std::function<void(const std::string&)>& print);

}  // namespace quorbex::api::starlark
