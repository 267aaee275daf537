// The compiler's entry point: scan, parse, resolve, generate.
#include "starlark/compile/compile.h"

#include "starlark/compile/syntax.h"

namespace quorbex::starlark {

Result<std::string> CompileStarlark(std::string_view source, const CompileOptions& opts) {
  compile::File file;
  try {
    compile::Parse(source, file);
    compile::ResolveOptions ro{opts.set, opts.while_loops, opts.toplevel_control, opts.global_reassign,
                               opts.load_binds_globally, &opts.predeclared, &opts.universal, opts.filename};
    compile::Resolve(file, ro);
    return compile::Generate(file, opts.filename, opts.recursion);
  } catch (const compile::CompileError& e) {
    return Error(opts.filename + ":" + std::to_string(e.pos.line) + ":" + std::to_string(e.pos.col) + ": " + e.msg);
  }
}

CompileOptions OptionsFromSource(std::string_view source, CompileOptions base) {
  // Only the first lines are looked at.
  size_t at = 0;
  for (int line = 0; line < 5 && at < source.size(); ++line) {
    size_t end = source.find('\n', at);
    std::string_view l = source.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    size_t k = l.find("# skyc:");
    if (k != std::string_view::npos) {
      std::string_view flags = l.substr(k + 7);
      if (flags.find("-recursion") != std::string_view::npos) base.recursion = true;
      if (flags.find("-globalreassign") != std::string_view::npos) {
        base.while_loops = base.toplevel_control = base.global_reassign = true;
      }
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return base;
}

}  // namespace quorbex::starlark
