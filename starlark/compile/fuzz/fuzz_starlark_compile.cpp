// Compiles arbitrary bytes as Starlark source with every dialect option on. Nothing may crash
// or hang, and every program the compiler accepts must pass the decoder's verifier.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "starlark/compile/compile.h"
#include "starlark/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorbex::starlark;
  std::string_view src(reinterpret_cast<const char*>(data), size);
  CompileOptions o;
  o.filename = "fuzz.star";
  // The first byte picks the options, so that both dialects are explored.
  if (size > 0 && (data[0] & 1)) {
    o.set = o.while_loops = o.toplevel_control = o.global_reassign = o.recursion = true;
  }
  if (size > 0 && (data[0] & 2)) o.load_binds_globally = true;
  auto r = CompileStarlark(src, o);
  if (!r.ok()) return 0;
  std::string err;
  if (!Decode(r.value(), &err)) {
    std::fprintf(stderr, "compiled program refused: %s\n", err.c_str());
    std::abort();
  }
  return 0;
}
