#pragma once
// Compiles the source text of an evaluation with every optional dialect feature off (no while
// statements, no top-level if or for, no global reassignment, no recursion).
#include <memory>
#include <string>

#include "common/base/error.h"
#include "starlark/program.h"

namespace quorbex::api::starlark {

Result<std::shared_ptr<const ::quorbex::starlark::Program>> CompileSource(const std::string& src);

}  // namespace quorbex::api::starlark
