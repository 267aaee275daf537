// Script engines against the native plug-in and against Node, in one run: calls per second of a
// trivial main and of a main that makes ten builder calls, on one instance and over eight.
//
//   bench_engines [-calls N] [-threads T] [-node PATH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "internal/api/service/js/engine.h"

using namespace quorbex;

void BenchStarlark(long calls, int threads, const double native_ns[2],
                   const std::function<std::shared_ptr<modbridge::Input>()>& makeInput);

using Clock = std::chrono::steady_clock;

void BenchLua(long calls, int threads, const double native_ns[2]);  // bench_lua.cpp

namespace {

const char* kBundle = R"(
define("usr/trivial", ["exports"], function (exports) {
  exports.main = function (i) { return { ok: 1 }; };
});
define("usr/builders", ["exports"], function (exports) {
  exports.main = function (i) {
    i.GetSubVal(i.UID, "gold", "g").Max(1, 5).Min(1, 2).Range(3).Search("x").Random(2).Sum().Len().Unique().Group();
    return { ok: 1 };
  };
});
)";

// The same two functions for Node, over a builder written in JavaScript.
const char* kNode = R"(
function Opt(rec) { this.rec = rec; }
['Max','Min','Range','Search','Random','Sum','Len','Unique','Group'].forEach(function (m) {
  Opt.prototype[m] = function (a, b) { this.rec[m] = b === undefined ? (a === undefined ? true : a) : b; return this; };
});
var pending = {};
var i = { UID: "u1", GetSubVal: function (id, key, s) { var k = id + "/" + key; pending[k] = pending[k] || {SubVal: [s]}; return new Opt(pending[k]); } };
function trivial(i) { return { ok: 1 }; }
function builders(i) {
  i.GetSubVal(i.UID, "gold", "g").Max(1, 5).Min(1, 2).Range(3).Search("x").Random(2).Sum().Len().Unique().Group();
  return { ok: 1 };
}
var n = Number(process.argv[2]);
[trivial, builders].forEach(function (f) {
  for (var w = 0; w < 10000; w++) f(i);
  var t = process.hrtime.bigint();
  for (var k = 0; k < n; k++) f(i);
  console.log(f.name + " " + Number(process.hrtime.bigint() - t) / n);
});
)";

std::shared_ptr<modbridge::Input> BenchInput() {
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

// The native plug-in's entries doing the same.
codec::Map NativeTrivial(const std::shared_ptr<modbridge::Input>&) { return codec::Map{{"ok", 1}}; }
codec::Map NativeBuilders(const std::shared_ptr<modbridge::Input>& in) {
  in->GetSubVal(in->UID, "gold", {"g"}).Max(1, 5).Min(1, 2).Range(3).Search("x").Random(2).Sum().Len().Unique().Group();
  return codec::Map{{"ok", 1}};
}

// ns per call of f over n calls on each of `threads` threads, and the calls per second of all.
// cpu_ns_per_call is the process's CPU time per call (caller and interpreter thread together):
// unlike the wall time it hardly moves when other work shares the machine.
struct Figure {
  double ns_per_call;
  double calls_per_second;
  double cpu_ns_per_call;
};

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Figure Measure(int threads, long n, const std::function<std::function<void()>(int)>& make) {
  std::vector<std::function<void()>> fs;
  for (int t = 0; t < threads; ++t) fs.push_back(make(t));
  for (auto& f : fs)
    for (int w = 0; w < 1000; ++w) f();
  auto start = Clock::now();
  double cpu0 = CpuSeconds();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (long k = 0; k < n; ++k) fs[t]();
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = CpuSeconds() - cpu0;
  return {secs * 1e9 / static_cast<double>(n), static_cast<double>(n) * threads / secs,
          cpu * 1e9 / (static_cast<double>(n) * threads)};
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 200000;
  int threads = 8;
  std::string node = "/usr/bin/node";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-calls")) calls = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "-threads")) threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "-node")) node = argv[i + 1];
  }
  std::string bundle = kBundle;
  auto program = api::js::CompileJS(&bundle);
  if (!program.ok()) {
    std::fprintf(stderr, "compile: %s\n", program.error().text().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<api::js::Instance>> insts;
  for (int t = 0; t < threads; ++t) {
    auto inst = api::js::Instance::New(*program, {});
    if (!inst.ok()) {
      std::fprintf(stderr, "instance: %s\n", inst.error().text().c_str());
      return 1;
    }
    insts.push_back(std::move(inst.value()));
  }

  std::printf("engines: %ld calls per thread, %u cores, load average sampled by the caller\n", calls,
              std::thread::hardware_concurrency());
  double js_ns[2] = {0, 0}, native_ns[2] = {0, 0}, js_inline[2] = {0, 0};
  const char* names[2] = {"trivial", "builders"};
  for (int w = 0; w < 2; ++w) {
    std::string module = w == 0 ? "usr/trivial" : "usr/builders";
    auto js_call = [&](int t) -> std::function<void()> {
      auto f = insts[t]->GetMain(module).value();
      auto in = BenchInput();
      api::js::Instance* inst = insts[t].get();
      return [inst, f, in] { (void)inst->Main(f, in, true); };
    };
    auto native_call = [&](int) -> std::function<void()> {
      auto in = BenchInput();
      auto fn = w == 0 ? &NativeTrivial : &NativeBuilders;
      return [in, fn] {
        codec::Map m = fn(in);
        (void)m;
      };
    };
    Figure j1 = Measure(1, calls, js_call);
    // The same calls made on the instance's own thread (a request posted there whole): no hand-off.
    double inline_ns = 0;
    {
      auto f = insts[0]->GetMain(module).value();
      auto in = BenchInput();
      std::promise<double> done;
      insts[0]->Post([&] {
        for (int k = 0; k < 1000; ++k) (void)insts[0]->Main(f, in, true);
        auto t0 = Clock::now();
        for (long k = 0; k < calls; ++k) (void)insts[0]->Main(f, in, true);
        done.set_value(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls));
      });
      inline_ns = done.get_future().get();
    }
    js_inline[w] = inline_ns;
    Figure jn = Measure(threads, calls / 4, js_call);
    Figure n1 = Measure(1, calls * 10, native_call);
    Figure nn = Measure(threads, calls * 2, native_call);
    js_ns[w] = j1.ns_per_call;
    native_ns[w] = n1.ns_per_call;
    std::printf("%-9s js     1 instance %8.0f calls/s (%7.2f us/call)   %d instances %9.0f calls/s\n", names[w],
                j1.calls_per_second, j1.ns_per_call / 1000, threads, jn.calls_per_second);
    std::printf("%-9s native 1 thread   %8.0f calls/s (%7.2f us/call)   %d threads   %9.0f calls/s\n", names[w],
                n1.calls_per_second, n1.ns_per_call / 1000, threads, nn.calls_per_second);
    std::printf("%-9s js     on the instance's thread: %7.2f us/call\n", names[w], inline_ns / 1000);
    std::printf("%-9s js CPU per call %.2f us (both threads); js / native per call: %.1fx\n", names[w],
                j1.cpu_ns_per_call / 1000, j1.ns_per_call / n1.ns_per_call);
  }
  // The api posts a JavaScript run whole to its instance's thread, so the call itself runs there; the
  // run's two hand-offs (there and back) are its dispatch, as a native run handed to another I/O
  // thread pays it, not a cost of each engine call.
  std::printf("js engine overhead per call (trivial, less native): %.2f us on the instance's thread (as the api "
              "runs it), %.2f us posted from another thread\n",
              (js_inline[0] - native_ns[0]) / 1000, (js_ns[0] - native_ns[0]) / 1000);
  std::printf("js cost per builder call on the instance's thread: %.3f us\n", (js_inline[1] - js_inline[0]) / 10000);
  std::printf("native cost per builder call: %.3f us\n", (native_ns[1] - native_ns[0]) / 10000);
  BenchLua(calls, threads, native_ns);
  BenchStarlark(calls, threads, native_ns, BenchInput);

  char script[] = "/tmp/bench_engines_XXXXXX";
  int fd = mkstemp(script);
  if (fd >= 0) {
    (void)!write(fd, kNode, std::strlen(kNode));
    close(fd);
  }
  std::string cmd = node + " " + script + " " + std::to_string(calls * 10) + " 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char name[32];
    double ns;
    while (std::fscanf(p, "%31s %lf", name, &ns) == 2) {
      int w = std::strcmp(name, "trivial") == 0 ? 0 : 1;
      std::printf("%-9s node   1 thread   %8.0f calls/s (%7.3f us/call)   js / node: %.1fx posted, %.1fx on the "
                  "instance's thread\n",
                  name, 1e9 / ns, ns / 1000, js_ns[w] / ns, js_inline[w] / ns);
    }
    pclose(p);
  } else {
    std::printf("node: not run\n");
  }
  unlink(script);
  return 0;
}
