#include "internal/api/service/starlark/compile.h"

#include "starlark/compile/compile.h"

namespace quorbex::starengine {

Result<std::shared_ptr<const starlark::Program>> CompileSource(const std::string& src) {
  starlark::CompileOptions opts;
  opts.filename = "";
  opts.predeclared = {"globalThis", "CmdUidKsuidInfoWatchuidRequ"};
  auto bytes = starlark::CompileStarlark(src, opts);
  if (!bytes.ok()) return bytes.error();
  std::string err;
  auto prog = starlark::Decode(bytes.value(), &err);
  if (!prog) return Error(err);
  return prog;
}

}  // namespace quorbex::starengine
