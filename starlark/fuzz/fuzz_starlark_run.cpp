// Runs arbitrary bytes as a program: a compiled program when they start with the magic number
// "!sky", Starlark source (compiled with every dialect option on) otherwise. Each run has a small
// step limit; errors are Starlark errors. Nothing may crash, hang or leak, and every program the
// compiler writes must pass the decoder's verifier.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "starlark/compile/compile.h"
#include "starlark/program.h"
#include "starlark/runner.h"
#include "starlark/vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorbex::starlark;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string compiled;
  bool from_source = in.substr(0, 4) != "!sky";
  if (from_source) {
    CompileOptions o;
    o.filename = "fuzz.star";
    o.universal = {"json", "math"};
    o.set = o.while_loops = o.toplevel_control = o.global_reassign = o.recursion = true;
    auto r = CompileStarlark(in, o);
    if (!r.ok()) return 0;
    compiled = std::move(r.value());
  } else {
    compiled.assign(in);
  }
  std::string err;
  auto prog = Decode(compiled, &err);
  if (!prog) {
    if (!from_source) return 0;
    std::fprintf(stderr, "compiled program refused: %s\n", err.c_str());
    std::abort();
  }
  Thread th;
  th.max_steps = 5000;
  th.print = [](Thread&, std::string_view) {};
  Value predeclared = MakeDict();
  DictSet(predeclared, MakeString("globalThis"), MakeGlobalThisStandIn());
  Run run(prog, predeclared);
  try {
    Repr(run.Init(th));
    run.FreezeGlobals();
    Value result = run.Global("result");
    if (!result.unset()) ToStr(result);
    Value after = run.Global("after_freeze");
    if (!after.unset()) Repr(th.Call(after));
  } catch (const Error& e) {
    e.Traceback();
  }
  return 0;
}
