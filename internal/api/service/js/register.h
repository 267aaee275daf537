#pragma once
// The JavaScript engine in the api: the loader's install step for JavaScript bundles and the "/eval"
// entry for JavaScript sources. The api program calls RegisterJSEngine once at start, before the
// loader runs and before it serves.
#include <memory>
#include <string>

#include "common/codec/value.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/service/script/dispatch.h"

namespace quorbex::api {
class ApiNode;
}

namespace quorbex::js {

// Registers InstallJS with the loader and EvalJS with the node's "/eval" handler, with the node's
// evaluation limit.
void RegisterJSEngine(api::ApiNode& node);

// The install step of a JavaScript bundle: compile, the first instance, the "json" module (called
// with session->Json holding the fetched configuration) whose result becomes the configuration
// view, then the "public" module (called with that view as Json). Each failure prints its line
// ("compileJS err:", "newJS err:", "js.GetMain json err", "protectJsFunc json err",
// "js json.main() not ret value", "Marshal json err", "js.GetMain public err",
// "protectJsFunc public err", "js public.main() not ret value", each with the error's text where
// there is one) and returns false.
bool InstallJS(const std::string& bytes, const std::shared_ptr<apidb::DBOperate>& session,
               api::script::Installed& next, codec::Value& pub,
               const std::function<void(const std::string&)>& print);

// The "/eval" entry: runs src on a fresh interpreter with the time limit `timeout`, appending to the
// session's log; the script's CmdUidKsuidInfoWatchuidRequ fills the session, and Json is the
// configuration of `bundle` (the installed one) when that bundle is JavaScript. Raised host
// errors pass on.
void EvalJS(const std::string& src, const std::shared_ptr<apidb::DBOperate>& session,
            const api::script::InstalledBundle& bundle, std::chrono::seconds timeout);

}  // namespace quorbex::js
