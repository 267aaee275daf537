/*
 * Compiles evaluation source to bytes and decodes them at once into a program; the first step that
 * fails supplies the error.
 */
#include "internal/api/service/starlark/compile.h"

#include "starlark/compile/compile.h"

namespace quorbex::api::starlark {

Result<std::shared_ptr<const ::quorbex::starlark::Program>> CompileSource(const std::string& src) {
  ::quorbex::starlark::CompileOptions opts;
  opts.filename = "";
  // RunStarlark binds these same two names before running the program, so both places must agree.
  opts.predeclared = {"globalThis", "CmdUidKsuidInfoWatchuidRequ"};
  auto bytes = ::quorbex::starlark::CompileStarlark(src, opts);
  if (!bytes.ok()) return bytes.error();
  std::string err;
  auto prog = ::quorbex::starlark::Decode(bytes.value(), &err);
  if (!prog) return Error(err);
  return prog;
}

}  // namespace quorbex::api::starlark
