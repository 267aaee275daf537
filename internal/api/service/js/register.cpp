#include "internal/api/service/js/register.h"

#include "common/codec/json.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/script/adapter.h"

namespace quorbex::js {

bool InstallJS(const Env& env, const std::string& bytes, const std::shared_ptr<apidb::DBOperate>& session,
               api::script::Installed& next, codec::Value& pub,
               const std::function<void(const std::string&)>& print) {
  auto program = CompileJS(&bytes);
  if (!program.ok()) {
    print("compileJS err:" + program.error().text());
    return false;
  }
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
  next = api::script::AdaptedInstall(api::script::ScriptType::scriptJS, *program, env, std::move(first.value()));
  return true;
}

void EvalJS(const Env& env, const std::string& src, const std::shared_ptr<apidb::DBOperate>& session,
            const api::script::InstalledBundle& bundle, std::chrono::seconds timeout) {
  auto run = [](const std::string& text, const LogSink& log, const std::shared_ptr<modbridge::Input>& in,
                const EvalOptions& opt) { RunJS(text, log, in, opt); };
  hostbind::Evaluate<EvalOptions>(run, src, session, env, bundle.ConfigFor(api::script::ScriptType::scriptJS), timeout);
}

namespace {

class JsEngine final : public api::script::Engine {
 public:
  JsEngine(Env env, api::script::Dispatch& installed) : env_(std::move(env)) {
    // The installed bundle's instances go at exit (when none is lent), before the interpreter stops.
    SetReleaseAtExit([&installed] {
      api::script::Installed none;
      installed.TryInstall(none);
    });
  }
  ~JsEngine() override { SetReleaseAtExit(nullptr); }

  api::script::ScriptType type() const override { return api::script::ScriptType::scriptJS; }
  bool Install(const api::script::InstallInput& in, api::script::Installed& next, codec::Value& pub) override {
    return InstallJS(env_, in.bytes, in.session, next, pub, in.print);
  }
  bool Eval(const std::string& src, const std::shared_ptr<apidb::DBOperate>& session,
            const api::script::InstalledBundle& bundle, std::chrono::milliseconds limit) override {
    EvalJS(env_, src, session, bundle, std::chrono::duration_cast<std::chrono::seconds>(limit));
    return true;
  }

 private:
  const Env env_;
};

}  // namespace

std::unique_ptr<api::script::Engine> NewEngine(Env env, api::script::Dispatch& installed) {
  return std::make_unique<JsEngine>(std::move(env), installed);
}

}  // namespace quorbex::js
