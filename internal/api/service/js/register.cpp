#include "internal/api/service/js/register.h"

#include "common/codec/json.h"
#include "internal/api/service/builtins.h"
#include "internal/api/node.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/js/engine.h"
#include "internal/api/service/js/scriptjs.h"
#include "internal/api/service/loader.h"
#include "internal/api/service/native/extensions.h"

namespace quorbex::js {

namespace {

// What every instance and evaluation of the api sees as Builtin and G: the builtins of the node the
// session belongs to. The extension table is read each time: extensions are loaded at start, after
// the engine registered itself.
Env ApiEnv(const apidb::DBOperate& session) {
  return Env{apiservice::ScriptBuiltin(session.links().gateways), api::native::PluginName2StructInterfaceHost()};
}

}  // namespace

bool InstallJS(const std::string& bytes, const std::shared_ptr<apidb::DBOperate>& session,
               api::script::Installed& next, codec::Value& pub,
               const std::function<void(const std::string&)>& print) {
  auto program = CompileJS(&bytes);
  if (!program.ok()) {
    print("compileJS err:" + program.error().text());
    return false;
  }
  Env env = ApiEnv(*session);
  auto first = Instance::New(*program, env);
  if (!first.ok()) {
    print("newJS err:" + first.error().text());
    return false;
  }
  Instance& inst = **first;

  auto jsonMain = inst.GetMain("json");
  if (!jsonMain.ok()) {
    print("js.GetMain json err" + jsonMain.error().text());
    return false;
  }
  auto cfg = inst.Protect(*jsonMain, session);
  if (!cfg.ok()) {
    print("protectJsFunc json err" + cfg.error().text());
    return false;
  }
  if (cfg->is_null()) {
    print("js json.main() not ret value");
    return false;
  }
  // The configuration every call sees is what JSON keeps of the result, read-only.
  std::string text;
  codec::Value parsed;
  Error e = codec::json::Encode(text, *cfg);
  if (!e) e = codec::json::Unmarshal(text, parsed);
  if (e) {
    print("Marshal json err" + e.text());
    return false;
  }
  (*program)->SetConfig(hostbind::MakeConfigView(std::move(parsed)));
  session->Json = (*program)->Config();

  auto pubMain = inst.GetMain("public");
  if (!pubMain.ok()) {
    print("js.GetMain public err" + pubMain.error().text());
    return false;
  }
  auto p = inst.Protect(*pubMain, session);
  if (!p.ok()) {
    print("protectJsFunc public err" + p.error().text());
    return false;
  }
  if (p->is_null()) {
    print("js public.main() not ret value");
    return false;
  }
  pub = std::move(p.value());
  next = MakeInstalled(*program, std::move(env), std::move(first.value()));
  return true;
}

void EvalJS(const std::string& src, const std::shared_ptr<apidb::DBOperate>& session,
            const api::script::InstalledBundle& bundle, std::chrono::seconds timeout) {
  EvalOptions opt;
  opt.timeout = timeout;
  opt.env = ApiEnv(*session);
  opt.fill = hostbind::EvalFill(session, bundle.ConfigFor(api::script::ScriptType::scriptJS));
  std::shared_ptr<apidb::DebugLog> log = session->Debug();
  RunJS(
      src,
      [&log](std::string_view t) {
        if (log) log->Append(t);
      },
      session, opt);
}

void RegisterJSEngine(api::ApiNode& node) {
  api::service::SetInstaller(api::script::ScriptType::scriptJS, &InstallJS);
  node.SetEvaluator(api::EvalLang::js, [&node](const std::string& src, const std::shared_ptr<apidb::DBOperate>& s,
                                               const api::script::InstalledBundle& bundle) {
    EvalJS(src, s, bundle, std::chrono::duration_cast<std::chrono::seconds>(node.EvalTimeout()));
  });
  // The installed bundle's instances go at exit (when none is lent), before the interpreter stops.
  SetReleaseAtExit([] {
    api::script::Installed none;
    api::script::MainDispatch().TryInstall(none);
  });
}

}  // namespace quorbex::js
