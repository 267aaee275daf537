#pragma once
// The JavaScript engine behind the api's engine contract: the install step of JavaScript bundles
// and the "/eval" run of JavaScript sources.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/codec/value.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/service/js/engine.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/script/engine.h"

namespace quorbex::api::js {

// The engine; env is what its instances and evaluations show as `Builtin` and `G`. While it lives,
// `installed` lets go of its instances at process exit, before the interpreter library stops (the
// dispatch that the engine's installs go to).
std::unique_ptr<api::script::Engine> NewEngine(Env env, api::script::Dispatch& installed);

// The install step of a JavaScript bundle: compile, the first instance, the "json" module (called
// with in.session->Json holding the fetched configuration) whose result becomes the configuration
// view, then the "public" module (called with that view as Json). Each failure prints its line
// ("compileJS err:", "newJS err:", "js.GetMain json err", "protectJsFunc json err",
// "js json.main() not ret value", "Marshal json err", "js.GetMain public err",
// "protectJsFunc public err", "js public.main() not ret value", each with the error's text where
// there is one) and returns false.
bool InstallJS(const Env& env, const api::script::InstallInput& in, api::script::Installed& next, codec::Value& pub);

// The "/eval" run: src on a fresh interpreter with the time limit `timeout`, appending to the
// session's log; the script's CmdUidKsuidInfoWatchuidRequ fills the session, and Json is the
// configuration of `bundle` (the installed one) when that bundle is JavaScript. Raised host
// errors pass on.
void EvalJS(const Env& env, const std::string& src, const std::shared_ptr<db::DBOperate>& session,
            const api::script::InstalledBundle& bundle, std::chrono::seconds timeout);

}  // namespace quorbex::api::js
