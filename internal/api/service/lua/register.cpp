#include "internal/api/service/lua/register.h"

#include "internal/api/db/dboperate.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/script/adapter.h"

namespace quorbex::api::lua {

namespace {

using api::script::ScriptType;

// The install step of a Lua bundle: compile, the first instance, its "json" module (the
// configuration view every instance shares) and its "public" module.
bool Install(const Env& env, const api::script::InstallInput& in, api::script::Installed& next, codec::Value& pub) {
  // Lua takes a nil configuration or public table, and its configuration view cannot fail.
  static constexpr api::script::InstallTexts kTexts{
      .compile = "compileLua err:",
      .build = "newLua err:",
      .getJson = "luadata.GetMain json err",
      .protectJson = "protectLuaFunc json err",
      .noJson = nullptr,
      .shape = "",
      .getPublic = "luadata.GetMain public err",
      .protectPublic = "protectLuaFunc public err",
      .noPublic = nullptr,
  };
  auto shape = [](codec::Value cfg) -> Result<codec::Value> { return hostbind::MakeConfigView(std::move(cfg)); };
  return api::script::AdaptedInstallSteps<Instance>(ScriptType::scriptLua, kTexts, CompileLua, shape, env, in, next,
                                                     pub);
}

class LuaEngine final : public api::script::Engine {
 public:
  explicit LuaEngine(Env env) : env_(std::move(env)) {}
  ScriptType type() const override { return ScriptType::scriptLua; }
  bool Install(const api::script::InstallInput& in, api::script::Installed& next, codec::Value& pub) override {
    return lua::Install(env_, in, next, pub);
  }
  bool Eval(const std::string& src, const std::shared_ptr<db::DBOperate>& s,
            const api::script::InstalledBundle& bundle, std::chrono::milliseconds limit) override {
    hostbind::Evaluate<EvalOptions>(RunLua, src, s, env_, bundle.ConfigFor(ScriptType::scriptLua), limit);
    return true;
  }

 private:
  const Env env_;
};

}  // namespace

std::unique_ptr<api::script::Engine> NewEngine(Env env) { return std::make_unique<LuaEngine>(std::move(env)); }

}  // namespace quorbex::api::lua
