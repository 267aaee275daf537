#include "internal/api/service/lua/register.h"

#include "internal/api/db/dboperate.h"
#include "internal/api/service/builtins.h"
#include "internal/api/node.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/loader.h"
#include "internal/api/service/native/extensions.h"
#include "internal/api/service/script/adapter.h"

namespace quorbex::lua {

namespace {

using api::script::ScriptType;

// The install step of a Lua bundle: compile, the first instance, its "json" module (the
// configuration view every instance shares) and its "public" module.
bool Install(const std::string& bytes, const std::shared_ptr<apidb::DBOperate>& session,
             api::script::Installed& next, codec::Value& pub, const std::function<void(const std::string&)>& print) {
  auto program = CompileLua(&bytes);
  if (!program.ok()) {
    print("compileLua err:" + program.error().text());
    return false;
  }
  Env env = ProcessEnv(*session);
  auto first = Instance::New(*program, env);
  if (!first.ok()) {
    print("newLua err:" + first.error().text());
    return false;
  }
  auto json = (*first)->GetMain("json");
  if (!json.ok()) {
    print("luadata.GetMain json err" + json.error().text());
    return false;
  }
  auto config = (*first)->Protect(*json, session);
  if (!config.ok()) {
    print("protectLuaFunc json err" + config.error().text());
    return false;
  }
  (*program)->SetConfig(hostbind::MakeConfigView(*config));
  session->Json = (*program)->Config();
  auto pubMain = (*first)->GetMain("public");
  if (!pubMain.ok()) {
    print("luadata.GetMain public err" + pubMain.error().text());
    return false;
  }
  auto p = (*first)->Protect(*pubMain, session);
  if (!p.ok()) {
    print("protectLuaFunc public err" + p.error().text());
    return false;
  }
  pub = std::move(p.value());
  next.config = (*program)->Config();
  next.build = MakeBuilder(*program, env);
  next.first = AsScriptInstance(std::move(first.value()));
  next.program = *program;
  return true;
}

}  // namespace

Env ProcessEnv(const apidb::DBOperate& session) {
  return Env{apiservice::ScriptBuiltin(session.links().gateways), api::native::PluginName2StructInterfaceHost()};
}

std::unique_ptr<api::script::Instance> AsScriptInstance(std::unique_ptr<Instance> inst) {
  return api::script::Adapt(std::move(inst));
}

api::script::Builder MakeBuilder(std::shared_ptr<Program> program, Env env) {
  return api::script::AdaptedBuilder<Instance>(std::move(program), std::move(env));
}

void RegisterLuaEngine(api::ApiNode& node) {
  api::service::SetInstaller(ScriptType::scriptLua, &Install);
  node.SetEvaluator(api::EvalLang::lua,
                             [&node](const std::string& src, const std::shared_ptr<apidb::DBOperate>& s,
                                            const api::script::InstalledBundle& bundle) {
                               EvalOptions opt;
                               opt.timeout = node.EvalTimeout();
                               opt.env = ProcessEnv(*s);
                               opt.fill = hostbind::EvalFill(s, bundle.ConfigFor(ScriptType::scriptLua));
                               std::shared_ptr<apidb::DebugLog> log = s->Debug();
                               RunLua(src, [&log](std::string_view t) { if (log) log->Append(t); }, s, opt);
                             });
}

}  // namespace quorbex::lua
