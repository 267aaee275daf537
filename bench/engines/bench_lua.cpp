// The Lua engine's part of bench_engines: the same two workloads as the JavaScript part (a trivial
// main, and a main that makes ten builder calls), on one instance called from the caller's thread
// (a Lua state needs no thread of its own) and on one instance per thread.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/service/lua/engine.h"

using namespace quorbex;

namespace {

using Clock = std::chrono::steady_clock;

const char* kLuaBundle = R"(define("usr/trivial", {"exports"}, function(exports)
  exports.main = function(i) return {ok = 1} end
end)
define("usr/builders", {"exports"}, function(exports)
  exports.main = function(i)
    i.GetSubVal(i.UID, "gold", "g"):Max(1, 5):Min(1, 2):Range(3):Search("x"):Random(2):Sum():Len():Unique():Group()
    return {ok = 1}
  end
end)
)";

std::shared_ptr<modbridge::Input> LuaBenchInput() {
  auto in = std::make_shared<modbridge::Input>();
  in->UID = "u1";
  modbridge::SetInputGet(*in, std::make_shared<modbridge::GetAndLockRequ>());
  modbridge::SetInputPut(*in, std::make_shared<modbridge::PutAndUnlockRequ>());
  modbridge::Input* p = in.get();
  in->GetSubVal = [p](const std::string& id, const std::string& key, const std::vector<std::string>& subs) {
    auto& gk = modbridge::InputGet(*p)->IDKey[id];
    if (!gk) gk = std::make_shared<modbridge::GetRequKey>();
    auto& gs = gk->KeySub[key];
    if (!gs) {
      gs = std::make_shared<modbridge::GetRequSub>();
      gs->SubVal = subs;
    }
    auto& pk = modbridge::InputPut(*p)->IDKey[id];
    if (!pk) pk = std::make_shared<modbridge::PutRequKey>();
    auto& ps = pk->KeySub[key];
    if (!ps) ps = std::make_shared<modbridge::PutRequSub>();
    return modbridge::NewGetOpt(*p, id, key);
  };
  return in;
}

// ns per call of n calls of module's main on inst.
double NsPerCall(api::lua::Instance& inst, const std::string& module, long n) {
  auto f = inst.GetMain(module).value();
  auto in = LuaBenchInput();
  for (int w = 0; w < 1000; ++w) (void)inst.Main(f, in, true);
  auto t0 = Clock::now();
  for (long k = 0; k < n; ++k) (void)inst.Main(f, in, true);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

}  // namespace

// native_ns: the native plug-in's ns per call of the two workloads, measured in the same run.
void BenchLua(long calls, int threads, const double native_ns[2]) {
  std::string bundle = kLuaBundle;
  auto program = api::lua::CompileLua(&bundle);
  if (!program.ok()) {
    std::printf("lua compile: %s\n", program.error().text().c_str());
    return;
  }
  std::vector<std::unique_ptr<api::lua::Instance>> insts;
  for (int t = 0; t < threads; ++t) {
    auto inst = api::lua::Instance::New(*program, {});
    if (!inst.ok()) {
      std::printf("lua instance: %s\n", inst.error().text().c_str());
      return;
    }
    insts.push_back(std::move(inst.value()));
  }
  const char* names[2] = {"trivial", "builders"};
  double lua_ns[2] = {0, 0};
  for (int w = 0; w < 2; ++w) {
    std::string module = w == 0 ? "usr/trivial" : "usr/builders";
    lua_ns[w] = NsPerCall(*insts[0], module, calls);
    std::vector<double> per(threads);
    std::vector<std::thread> ts;
    auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] { per[t] = NsPerCall(*insts[t], module, calls / 4); });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-9s lua    1 instance %8.0f calls/s (%7.2f us/call)   %d instances %9.0f calls/s\n", names[w],
                1e9 / lua_ns[w], lua_ns[w] / 1000, threads, static_cast<double>(calls / 4) * threads / secs);
    std::printf("%-9s lua / native per call: %.1fx\n", names[w], lua_ns[w] / native_ns[w]);
  }
  std::printf("lua engine overhead per call (trivial, less native): %.2f us\n", (lua_ns[0] - native_ns[0]) / 1000);
  std::printf("lua cost per builder call: %.3f us\n", (lua_ns[1] - lua_ns[0]) / 10000);
}
