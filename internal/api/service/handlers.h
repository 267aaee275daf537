#pragma once
// The five handlers of the api's RPC server and what they share; server.cpp routes them, the engines
// register their evaluators here.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "common/rpc/handlers.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/service/script/dispatch.h"

namespace quorbex::api::service {

rpc::Task<void> Enter(rpc::Context& ctx);
rpc::Task<void> Call(rpc::Context& ctx);
rpc::Task<void> Login(rpc::Context& ctx);
rpc::Task<void> Watch(rpc::Context& ctx);
rpc::Task<void> Eval(rpc::Context& ctx);

// The enter password the handlers compare with; set by Configure.
void SetEnterPwd(std::string pwd);
// Script threads; started by Configure with n threads (again: a no-op).
void StartScriptThreads(int n);

// The encoded GRPCERRMSG {message, version} of a failed "/call".
std::string GRPCERRMSG2body(const std::string& message);

// An evaluation entry of a source-script engine: runs `source` with the session, appending its own
// lines to the session's log; `bundle` is the installed bundle as the evaluation found it (its
// configuration, when it is of the engine's type). Engines register themselves; an engine that has
// not says so in the log.
using Evaluator = std::function<void(const std::string& source, const std::shared_ptr<apidb::DBOperate>& s,
                                     const script::InstalledBundle& bundle)>;
enum class EvalLang { js, lua, starlark };
void SetEvaluator(EvalLang lang, Evaluator ev);
// debugTimeoutSecond: the time limit every evaluator gives its run (60 s until set).
void SetEvalTimeout(std::chrono::seconds limit);
std::chrono::seconds EvalTimeout();

}  // namespace quorbex::api::service
