#include "internal/api/service/js/scriptjs.h"

#include "internal/api/service/script/adapter.h"

namespace quorbex::js {

std::unique_ptr<api::script::Instance> AsScriptInstance(std::unique_ptr<Instance> inst) {
  return api::script::Adapt(std::move(inst));
}

api::script::Builder MakeBuilder(std::shared_ptr<Program> program, Env env) {
  return api::script::AdaptedBuilder<Instance>(std::move(program), std::move(env));
}

api::script::Installed MakeInstalled(std::shared_ptr<Program> program, Env env, std::unique_ptr<Instance> first) {
  api::script::Installed out;
  out.type = api::script::ScriptType::scriptJS;
  out.config = program->Config();
  out.build = MakeBuilder(program, std::move(env));
  out.first = AsScriptInstance(std::move(first));
  out.program = program;
  return out;
}

}  // namespace quorbex::js
