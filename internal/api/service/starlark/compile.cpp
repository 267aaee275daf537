#include "internal/api/service/starlark/compile.h"

namespace quorbex::starengine {

Result<std::shared_ptr<const starlark::Program>> CompileSource(const std::string&) {
  return Error("Starlark source compiler not built");
}

}  // namespace quorbex::starengine
