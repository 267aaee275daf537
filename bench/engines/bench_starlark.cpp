// The Starlark part of bench_engines: the same two workloads (a trivial main, a main making ten
// builder calls) on one instance and on `threads` instances at once.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/service/starlark/engine.h"
#include "starlark/compile/compile.h"

using namespace quorbex;

namespace {

const char* kStarBundle = R"(
def trivial(i):
    return {"ok": 1}

def builders(i):
    i.GetSubVal(i.UID, "gold", "g").Max(1, 5).Min(1, 2).Range(3).Search("x").Random(2).Sum().Len().Unique().Group()
    return {"ok": 1}

module2exports = {"usr/trivial": {"main": trivial}, "usr/builders": {"main": builders}}
)";

}  // namespace

void BenchStarlark(long calls, int threads, const double native_ns[2],
                   const std::function<std::shared_ptr<modbridge::Input>()>& makeInput) {
  auto bytes = starlark::CompileStarlark(kStarBundle, starlark::CompileOptions{});
  if (!bytes.ok()) {
    std::printf("starlark: compile: %s\n", bytes.error().text().c_str());
    return;
  }
  std::string b = bytes.value();
  auto program = std::make_shared<api::starlark::Program>();
  program->code = api::starlark::CompileStarlark(&b).value();
  program->globalThis = api::starlark::MakeGlobalThis({});
  std::vector<std::unique_ptr<api::starlark::Instance>> insts;
  for (int t = 0; t < threads; ++t) {
    auto inst = api::starlark::Instance::New(program);
    if (!inst.ok()) {
      std::printf("starlark: instance: %s\n", inst.error().text().c_str());
      return;
    }
    insts.push_back(std::move(inst).value());
  }
  const char* names[2] = {"trivial", "builders"};
  double one[2] = {0, 0};
  for (int w = 0; w < 2; ++w) {
    std::string module = w == 0 ? "usr/trivial" : "usr/builders";
    auto run = [&](int t, long n) {
      auto* f = insts[t]->GetMain(module).value();
      auto in = makeInput();
      for (long k = 0; k < n; ++k) (void)insts[t]->Main(*f, in, true);
    };
    // On a thread of its own, as on the api's script threads: the main thread's stack bounds are
    // slow to ask for (the runtime asks at every outermost call).
    std::thread([&] {
      run(0, 1000);
      auto t0 = std::chrono::steady_clock::now();
      run(0, calls);
      one[w] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
               static_cast<double>(calls);
    }).join();
    auto t1 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back([&, t] { run(t, calls / 4); });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::printf("%-9s starlark 1 instance %8.0f calls/s (%7.2f us/call)   %d instances %9.0f calls/s\n", names[w],
                1e9 / one[w], one[w] / 1000, threads, static_cast<double>(calls / 4) * threads / secs);
  }
  std::printf("starlark engine overhead per call (trivial, less native): %.2f us\n", (one[0] - native_ns[0]) / 1000);
  std::printf("starlark cost per builder call: %.3f us\n", (one[1] - one[0]) / 10000);
}
