#include "internal/api/service/starlark/register.h"

#include <mutex>

#include "internal/api/db/dboperate.h"
#include "internal/api/service/hostbind/cookies.h"

namespace quorbex::api::starlark {

bool InstallStarlark(std::shared_ptr<const SharedValue> globalThis, const std::string& bytes,
                     const std::shared_ptr<db::DBOperate>& session, api::script::Installed& next,
                     codec::Value& pub, const std::function<void(const std::string&)>& print,
                     size_t memoryLimit) {
  InitStarlark();
  auto code = CompileStarlark(&bytes);
  if (!code.ok()) {
    print("compileStarlark err:" + code.error().text());
    return false;
  }
  auto program = std::make_shared<Program>();
  program->code = code.value();
  program->globalThis = std::move(globalThis);
  program->memoryLimit = memoryLimit;
  auto first = Instance::New(program);
  if (!first.ok()) {
    print("newStarlark err:" + first.error().text());
    return false;
  }
  Instance& inst = *first.value();
  auto json = inst.GetMain("json");
  if (!json.ok()) {
    print("starlarkdata.GetMain json err" + json.error().text());
    return false;
  }
  auto cfg = inst.Protect(*json.value(), session);
  if (!cfg.ok()) {
    print("protectStarlarkFunc json err" + cfg.error().text());
    return false;
  }
  // The configuration: a fresh tree of plain values, shared by every instance.
  codec::Value plain = cfg.value();
  std::shared_ptr<const SharedValue> config;
  try {
    config = std::make_shared<const SharedValue>([&] { return ToStarlark(plain); });
  } catch (const sl::Error& e) {
    print("protectStarlarkFunc json err" + e.msg);
    return false;
  }
  auto pubMain = inst.GetMain("public");
  if (!pubMain.ok()) {
    print("starlarkdata.GetMain public err" + pubMain.error().text());
    return false;
  }
  session->Json = HoldShared(config);
  auto p = inst.Protect(*pubMain.value(), session);
  if (!p.ok()) {
    print("protectStarlarkFunc public err" + p.error().text());
    return false;
  }
  pub = p.value();
  program->config = config;
  next.build = MakeBuilder(program);
  next.first = std::move(first).value();
  next.config = HoldShared(config);
  next.program = program;
  return true;
}

bool InstallStarlark(const Env& env, const std::string& bytes, const std::shared_ptr<db::DBOperate>& session,
                     api::script::Installed& next, codec::Value& pub,
                     const std::function<void(const std::string&)>& print) {
  InitStarlark();
  return InstallStarlark(MakeGlobalThis(env), bytes, session, next, pub, print, env.memoryLimit);
}

namespace {

using api::script::ScriptType;

class StarlarkEngine final : public api::script::Engine {
 public:
  explicit StarlarkEngine(Env env) : env_(std::move(env)) { InitStarlark(); }
  ScriptType type() const override { return ScriptType::scriptStarlark; }

  bool Install(const api::script::InstallInput& in, api::script::Installed& next, codec::Value& pub) override {
    std::shared_ptr<const SharedValue> g;
    {
      std::lock_guard lk(mu_);
      // One globalThis serves every Starlark install in a row; another bundle type in between
      // starts a new one.
      if (!globalThis_ || in.installed != ScriptType::scriptStarlark) globalThis_ = MakeGlobalThis(env_);
      g = globalThis_;
    }
    return InstallStarlark(std::move(g), in.bytes, in.session, next, pub, in.print, env_.memoryLimit);
  }

  bool Eval(const std::string& src, const std::shared_ptr<db::DBOperate>& s,
            const api::script::InstalledBundle& bundle, std::chrono::milliseconds limit) override {
    hostbind::Evaluate<EvalOptions>(RunStarlark, src, s, env_, bundle.ConfigFor(ScriptType::scriptStarlark), limit);
    return true;
  }

 private:
  const Env env_;
  std::mutex mu_;
  std::shared_ptr<const SharedValue> globalThis_;  // of the last Starlark install
};

}  // namespace

std::unique_ptr<api::script::Engine> NewEngine(Env env) { return std::make_unique<StarlarkEngine>(std::move(env)); }

}  // namespace quorbex::api::starlark
