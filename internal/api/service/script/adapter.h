#pragma once
// The dispatch's view of an engine instance that hands out its modules' `main` as small values
// (the JavaScript and Lua engines): the engine's Instance needs
//
//   Result<typename E::MainFunc> GetMain(const std::string& module);
//   Result<codec::Value> Main(typename E::MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet);
//   static Result<std::unique_ptr<E>> New(std::shared_ptr<Program> program, Env env);
//
// and, when its interpreter is bound to a thread, `void Post(std::function<void()> job)`.
//
// Each module's `main` is looked up once per instance and kept in it, so a warm instance answers
// a known module without asking its interpreter again.
#include <functional>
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

}  // namespace quorbex::api::script
