#pragma once
// The dispatch's view of an engine instance that hands out its modules' `main` as small values
// (the JavaScript and Lua engines): the engine's Instance needs
//
//   Result<typename E::MainFunc> GetMain(const std::string& module);
//   Result<codec::Value> Main(typename E::MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet);
//   static Result<std::unique_ptr<E>> New(std::shared_ptr<Program> program, Env env);
//
// its Program `const codec::Value& Config() const`, and, when its interpreter is bound to a thread,
// `void Post(std::function<void()> job)`.
//
// Each module's `main` is looked up once per instance and kept in it, so a warm instance answers
// a known module without asking its interpreter again.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/api/db/dboperate.h"
#include "internal/api/service/script/engine.h"

namespace quorbex::api::script {

template <class E>
class AdaptedInstance final : public Instance {
 public:
  explicit AdaptedInstance(std::unique_ptr<E> inst) : inst_(std::move(inst)) {}

  Result<MainFunc*> GetMain(const std::string& moduleName) override {
    if (auto it = mains_.find(moduleName); it != mains_.end()) return static_cast<MainFunc*>(it->second.get());
    auto f = inst_->GetMain(moduleName);
    if (!f.ok()) return f.error();
    auto& slot = mains_[moduleName];
    slot = std::make_unique<Main_>(*f);
    return static_cast<MainFunc*>(slot.get());
  }

  MainResult Main(MainFunc& fn, const std::shared_ptr<modbridge::Input>& input, bool haveRet) override {
    auto r = inst_->Main(static_cast<Main_&>(fn).f, input, haveRet);
    if (!r.ok()) return {codec::Value(), r.error()};
    return {std::move(r.value()), Error()};
  }

  bool Post(std::function<void()>& job) override {
    if constexpr (requires(E& e) { e.Post(std::move(job)); }) {
      inst_->Post(std::move(job));
      return true;
    } else {
      return false;
    }
  }

  bool Spent() const override {
    if constexpr (requires(const E& e) { e.Spent(); }) return inst_->Spent();
    return false;
  }

 private:
  struct Main_ final : MainFunc {
    explicit Main_(typename E::MainFunc f) : f(f) {}
    typename E::MainFunc f;
  };
  std::unique_ptr<E> inst_;
  std::unordered_map<std::string, std::unique_ptr<Main_>> mains_;
};

template <class E>
std::unique_ptr<Instance> Adapt(std::unique_ptr<E> inst) {
  return std::make_unique<AdaptedInstance<E>>(std::move(inst));
}

// A builder of new instances of `program`, each adapted.
template <class E, class Program, class Env>
Builder AdaptedBuilder(std::shared_ptr<Program> program, Env env) {
  return [program = std::move(program), env = std::move(env)]() -> Result<std::unique_ptr<Instance>> {
    auto inst = E::New(program, env);
    if (!inst.ok()) return inst.error();
    return Adapt(std::move(inst.value()));
  };
}

// The install record of an adapted engine's bundle: first is the install's instance (which ran
// "json" and "public"), config the configuration view already set on the program, build makes more
// instances like it.
template <class E, class Program, class Env>
Installed AdaptedInstall(ScriptType type, std::shared_ptr<Program> program, Env env, std::unique_ptr<E> first) {
  Installed out;
  out.type = type;
  out.config = program->Config();
  out.build = AdaptedBuilder<E>(program, std::move(env));
  out.first = Adapt(std::move(first));
  out.program = std::move(program);
  return out;
}

// The lines an adapted engine's install step prints when it abandons a bundle, each followed by the
// error's text. noJson and noPublic: the line for a "json" or "public" main that returned null
// (null: such a result is taken).
struct InstallTexts {
  const char* compile;        // "compileJS err:"
  const char* build;          // "newJS err:"
  const char* getJson;        // "js.GetMain json err"
  const char* protectJson;    // "protectJsFunc json err"
  const char* noJson;         // "js json.main() not ret value"
  const char* shape;          // "Marshal json err": the configuration could not be made
  const char* getPublic;      // "js.GetMain public err"
  const char* protectPublic;  // "protectJsFunc public err"
  const char* noPublic;       // "js public.main() not ret value"
};

// The install step of an adapted engine: compile(&in.bytes), the first instance, the "json"
// module's protected main on in.session (whose Json is the fetched configuration), shape(result)
// as the program's configuration and the session's Json, then the "public" module's main, whose
// result is pub. E additionally needs
//
//   Result<codec::Value> Protect(typename E::MainFunc f, const std::shared_ptr<modbridge::Input>& in);
//
// and its Program `void SetConfig(codec::Value)`; shape returns Result<codec::Value>.
template <class E, class Env, class CompileFn, class ShapeFn>
bool AdaptedInstallSteps(ScriptType type, const InstallTexts& t, const CompileFn& compile, const ShapeFn& shape,
                         const Env& env, const InstallInput& in, Installed& next, codec::Value& pub) {
  auto fail = [&](const char* line, const std::string& why) {
    in.print(line + why);
    return false;
  };
  auto program = compile(&in.bytes);
  if (!program.ok()) return fail(t.compile, program.error().text());
  auto first = E::New(*program, env);
  if (!first.ok()) return fail(t.build, first.error().text());
  E& inst = **first;
  auto jsonMain = inst.GetMain("json");
  if (!jsonMain.ok()) return fail(t.getJson, jsonMain.error().text());
  auto cfg = inst.Protect(*jsonMain, in.session);
  if (!cfg.ok()) return fail(t.protectJson, cfg.error().text());
  if (t.noJson && cfg->is_null()) return fail(t.noJson, "");
  Result<codec::Value> view = shape(std::move(cfg.value()));
  if (!view.ok()) return fail(t.shape, view.error().text());
  (*program)->SetConfig(std::move(view.value()));
  in.session->Json = (*program)->Config();
  auto pubMain = inst.GetMain("public");
  if (!pubMain.ok()) return fail(t.getPublic, pubMain.error().text());
  auto p = inst.Protect(*pubMain, in.session);
  if (!p.ok()) return fail(t.protectPublic, p.error().text());
  if (t.noPublic && p->is_null()) return fail(t.noPublic, "");
  pub = std::move(p.value());
  next = AdaptedInstall(type, *program, env, std::move(first.value()));
  return true;
}

}  // namespace quorbex::api::script
