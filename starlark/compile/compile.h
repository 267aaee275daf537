// Compiles Starlark source into a compiled program (format version 14). Light header: the
// engine and the tool include it without the compiler's internals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quorbex::starlark {

struct CompileOptions {
  std::string filename = "<source>";  // recorded in the file and in every position
  // Dialect options, all off by default.
  bool set = false;             // the name `set`
  bool while_loops = false;     // `while` statements
  bool toplevel_control = false;  // if/for/while outside functions
  bool global_reassign = false;   // binding a top-level name twice
  bool load_binds_globally = false;
  bool recursion = false;       // recorded in the file: functions may call themselves
  // Names known to the compiler besides the standard universe.
  std::vector<std::string> predeclared = {"globalThis"};
  std::vector<std::string> universal = {"json", "math", "time"};
};

// The first error is returned as "FILE:LINE:COL: message".
Result<std::string> CompileStarlark(std::string_view source, const CompileOptions& opts);

// `base` plus the options a source names in a comment on its first lines: "# skyc: -recursion"
// (recursion) and "# skyc: -globalreassign" (while loops, top-level control flow and global
// reassignment together).
CompileOptions OptionsFromSource(std::string_view source, CompileOptions base);

}  // namespace quorbex::starlark
