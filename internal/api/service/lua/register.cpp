#include "internal/api/service/lua/register.h"

#include "internal/api/db/dboperate.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/script/adapter.h"

namespace quorbex::lua {

namespace {

using api::script::ScriptType;

// The install step of a Lua bundle: compile, the first instance, its "json" module (the
// configuration view every instance shares) and its "public" module.
bool Install(const Env& env, const std::string& bytes, const std::shared_ptr<apidb::DBOperate>& session,
             api::script::Installed& next, codec::Value& pub, const std::function<void(const std::string&)>& print) {
  auto program = CompileLua(&bytes);
  if (!program.ok()) {
    print("compileLua err:" + program.error().text());
    return false;
  }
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
  next = api::script::AdaptedInstall(ScriptType::scriptLua, *program, env, std::move(first.value()));
  return true;
}

class LuaEngine final : public api::script::Engine {
 public:
  explicit LuaEngine(Env env) : env_(std::move(env)) {}
  ScriptType type() const override { return ScriptType::scriptLua; }
  bool Install(const api::script::InstallInput& in, api::script::Installed& next, codec::Value& pub) override {
    return lua::Install(env_, in.bytes, in.session, next, pub, in.print);
  }
  bool Eval(const std::string& src, const std::shared_ptr<apidb::DBOperate>& s,
            const api::script::InstalledBundle& bundle, std::chrono::milliseconds limit) override {
    hostbind::Evaluate<EvalOptions>(RunLua, src, s, env_, bundle.ConfigFor(ScriptType::scriptLua), limit);
    return true;
  }

 private:
  const Env env_;
};

}  // namespace

std::unique_ptr<api::script::Engine> NewEngine(Env env) { return std::make_unique<LuaEngine>(std::move(env)); }

}  // namespace quorbex::lua
