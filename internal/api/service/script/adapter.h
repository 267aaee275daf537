#pragma once
// The dispatch's view of an engine instance that hands out its modules' `main` as small values
// (the JavaScript and Lua engines): the engine's Instance needs
//
//   Result<typename E::MainFunc> GetMain(const std::string& module);
//   Result<codec::Value> Main(typename E::MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet);
//   static Result<std::unique_ptr<E>> New(std::shared_ptr<Program> program, Env env);
//
// and its Program `const codec::Value& Config() const`.
//
// Each module's `main` is looked up once per instance and kept in it, so a warm instance answers
// a known module without asking its interpreter again.
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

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

}  // namespace quorbex::api::script
