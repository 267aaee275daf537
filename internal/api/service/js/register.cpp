/*
 * Connects JavaScript to the api's engine contract. The engine keeps one Env and hands it to both
 * paths: installs go through the shared adapter steps with JavaScript's compiler, texts and
 * configuration shaping, and evaluations go through the shared host routine with RunJS as the
 * runner. Its lifetime also bounds a process-exit hook that empties the dispatch, so the dispatch
 * must outlive the engine.
 */
#include "internal/api/service/js/register.h"

#include "common/codec/json.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/script/adapter.h"

namespace quorbex::api::js {

bool InstallJS(const Env& env, const api::script::InstallInput& in, api::script::Installed& next, codec::Value& pub) {
  static constexpr api::script::InstallTexts kTexts{
      .compile = "compileJS err:",
      .build = "newJS err:",
      .getJson = "js.GetMain json err",
      .protectJson = "protectJsFunc json err",
      .noJson = "js json.main() not ret value",
      .shape = "Marshal json err",
      .getPublic = "js.GetMain public err",
      .protectPublic = "protectJsFunc public err",
      .noPublic = "js public.main() not ret value",
  };
  // The configuration every call sees is what JSON keeps of the result, read-only.
  auto shape = [](codec::Value cfg) -> Result<codec::Value> {
    std::string text;
    codec::Value parsed;
    // A result that JSON can't encode, such as {f: i} with the host input inside, stops the
    // install here with "Marshal json err".
    Error e = codec::json::Encode(text, cfg);
    if (!e) e = codec::json::Unmarshal(text, parsed);
    if (e) return e;
    return hostbind::MakeConfigView(std::move(parsed));
  };
  return api::script::AdaptedInstallSteps<Instance>(api::script::ScriptType::scriptJS, kTexts, CompileJS, shape, env,
                                                     in, next, pub);
}

void EvalJS(const Env& env, const std::string& src, const std::shared_ptr<db::DBOperate>& session,
            const api::script::InstalledBundle& bundle, std::chrono::seconds timeout) {
  // RunJS is overloaded, so its bare name can't be deduced as a template argument; the lambda
  // picks the sink version.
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
      // Installing an empty bundle displaces the current one, which drops the dispatch's hold on
      // its instances.
      api::script::Installed none;
      installed.TryInstall(none);
    });
  }
  // Clears the hook, which holds a reference to the dispatch, so that it can't run after the
  // engine is gone.
  ~JsEngine() override { SetReleaseAtExit(nullptr); }

  api::script::ScriptType type() const override { return api::script::ScriptType::scriptJS; }
  bool Install(const api::script::InstallInput& in, api::script::Installed& next, codec::Value& pub) override {
    return InstallJS(env_, in, next, pub);
  }
  bool Eval(const std::string& src, const std::shared_ptr<db::DBOperate>& session,
            const api::script::InstalledBundle& bundle, std::chrono::milliseconds limit) override {
    // The cast drops fractions of a second: a limit of 2500 ms runs as 2 s.
    EvalJS(env_, src, session, bundle, std::chrono::duration_cast<std::chrono::seconds>(limit));
    // True doesn't mean that the script succeeded: its failures are in the session's log, and
    // raised host errors leave as exceptions.
    return true;
  }

 private:
  const Env env_;
};

}  // namespace

std::unique_ptr<api::script::Engine> NewEngine(Env env, api::script::Dispatch& installed) {
  return std::make_unique<JsEngine>(std::move(env), installed);
}

}  // namespace quorbex::api::js
