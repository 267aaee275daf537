// Starlark from source against the machine's CPython, in one run: each compute workload is one
// program text that both languages run unchanged; the time of its run (compile excluded for
// Starlark, interpreter start excluded for Python) is the best of several, in CPU time of the
// process, so that other work on a shared machine moves the figures less than wall time would.
// The runs are short (tens of milliseconds), so on a loaded machine one of them often loses its
// caches to a neighbour; the two sides take turns, one run each, and the best of seven of each
// keeps that out of the ratio.
// Then the compile time of a generated 5,000-line bundle (wall time).
//
//   bench_starlark [-reps N] [-python PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "starlark/compile/compile.h"
#include "starlark/program.h"
#include "starlark/vm.h"

using namespace quorbex::starlark;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Workload {
  const char* name;
  const char* src;  // defines work(); result = work()
};

const Workload kWorkloads[] = {
    {"fib by iteration", R"(
def fib(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a

def work():
    t = 0
    for i in range(50000):
        t += fib(90) % 7
    return t
)"},
    {"string building and splitting", R"(
def work():
    total = 0
    for r in range(20):
        parts = []
        for i in range(20000):
            parts.append("w" + str(i % 100))
        s = " ".join(parts)
        total += len(s.split(" ")) + len(s.replace("w1", "x"))
    return total
)"},
    {"dict counting of words", R"(
def work():
    words = ("alpha beta gamma delta epsilon zeta eta theta " * 4000).split(" ")
    counts = {}
    for r in range(10):
        for w in words:
            counts[w] = counts.get(w, 0) + 1
    return sorted(counts.items())[0]
)"},
    {"list sorting", R"(
def work():
    x = 12345
    data = []
    for i in range(100000):
        x = (x * 1103515245 + 12345) % 2147483648
        data.append(x)
    total = 0
    for r in range(5):
        s = sorted(data)
        total += s[len(s) // 2]
        s = sorted(data, reverse=True)
        total += s[0]
    return total
)"},
    {"big-integer arithmetic", R"(
def work():
    x = 1
    for i in range(3000):
        x = x * 3 + i
    f = 1
    for i in range(1, 1500):
        f *= i
    t = 0
    for i in range(200):
        t += (x * x + f) % 1000000007
    return t
)"},
    {"float arithmetic and formatting", R"(
def work():
    total = 0.0
    big = 0.0
    n = 0
    for i in range(1, 40000):
        x = i / 7
        y = x * 1.5 - i // 3 + (i % 11) / 2.0
        total += y / (i + 0.5)
        if i % 4 == 0:
            big += (i << 70) / 3
            n += len("%f %e" % (y, x))
    return [n, "%f" % total, big]
)"},
};

std::shared_ptr<const Program> CompileWorkload(const std::string& src) {
  CompileOptions o;
  o.filename = "bench.star";
  auto c = CompileStarlark(std::string(src) + "\nresult = work()\n", o);
  if (!c.ok()) {
    std::fprintf(stderr, "compile: %s\n", c.error().text().c_str());
    std::exit(1);
  }
  std::string err;
  auto prog = Decode(c.value(), &err);
  if (!prog) {
    std::fprintf(stderr, "decode: %s\n", err.c_str());
    std::exit(1);
  }
  return prog;
}

// One run of the program; its CPU time.
double RunStarlark(const std::shared_ptr<const Program>& prog, std::string* repr) {
  Thread th;
  Run run(prog, Value());
  double t0 = CpuSeconds();
  try {
    run.Init(th);
  } catch (const Error& e) {
    std::fprintf(stderr, "run: %s\n", e.Traceback().c_str());
    std::exit(1);
  }
  double s = CpuSeconds() - t0;
  *repr = Repr(run.Global("result"));
  return s;
}

// The same text under CPython, one run per process: the script times its own run and prints the
// time and the result. Returns the script's path (the caller removes it).
std::string WritePythonScript(const std::string& src) {
  char path[] = "/tmp/bench_starlark_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  std::ofstream f(path);
  f << "import time\nsrc = " << "'''" << src << "'''\n"
    << "g = {}\nt0 = time.process_time()\nexec(src + '\\nresult = work()\\n', g)\n"
    << "print(time.process_time() - t0)\nprint(repr(g['result']))\n";
  return path;
}

double RunPython(const std::string& python, const std::string& script, std::string* repr) {
  std::string cmd = "'" + python + "' " + script + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  double t = -1;
  if (p) {
    char line[4096];
    if (fgets(line, sizeof line, p)) t = std::atof(line);
    if (fgets(line, sizeof line, p)) {
      *repr = line;
      while (!repr->empty() && repr->back() == '\n') repr->pop_back();
    }
    pclose(p);
  }
  return t;
}

// A bundle of about 5,000 lines: functions with locals, loops, conditions, displays and calls.
std::string GeneratedBundle(int* lines) {
  std::string s = "\"\"\"A generated bundle.\"\"\"\n";
  int n = 1;
  for (int f = 0; f < 450; ++f) {
    std::string i = std::to_string(f);
    s += "def handler_" + i + "(input, limit=10, *, mode=\"a\"):\n";
    s += "    out = {\"id\": " + i + ", \"items\": [], \"mode\": mode}\n";
    s += "    for k, v in enumerate(input.get(\"values\", [])):\n";
    s += "        if v > limit and k % 2 == 0:\n";
    s += "            out[\"items\"].append(v * " + i + " + len(out[\"items\"]))\n";
    s += "        elif v < 0:\n";
    s += "            out[\"neg\"] = [x for x in range(v, 0) if x % 3 != 0]\n";
    s += "    total = sum_" + std::to_string(f % 10) + "(out[\"items\"])\n";
    s += "    return {\"ok\": total > 0, \"total\": total, \"name\": \"h" + i + "\" + mode}\n";
    s += "\n";
    n += 10;
  }
  for (int f = 0; f < 10; ++f) {
    s += "def sum_" + std::to_string(f) + "(xs):\n    t = 0\n    for x in xs:\n        t += x\n    return t\n\n";
    n += 6;
  }
  s += "module2exports = {" ;
  for (int f = 0; f < 450; ++f) {
    s += "\n    \"m" + std::to_string(f) + "\": {\"main\": handler_" + std::to_string(f) + "},";
    ++n;
  }
  s += "\n}\n";
  n += 2;
  *lines = n;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  std::string python = "python3";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-reps") && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-python") && i + 1 < argc) python = argv[++i];
  }
  std::printf("%-32s %12s %12s %8s\n", "workload", "starlark cpu s", "cpython cpu s", "ratio");
  for (const auto& w : kWorkloads) {
    std::string sr, pr;
    auto prog = CompileWorkload(w.src);
    std::string script = WritePythonScript(w.src);
    // The two sides take turns, so that a busy spell of the machine falls on both.
    double s = 1e9, p = 1e9;
    for (int r = 0; r < reps; ++r) {
      s = std::min(s, RunStarlark(prog, &sr));
      double t = script.empty() ? -1 : RunPython(python, script, &pr);
      p = t < 0 ? -1 : std::min(p, t);
    }
    if (!script.empty()) unlink(script.c_str());
    for (auto& ch : pr)
      if (ch == '\'') ch = '"';  // CPython quotes strings with '
    std::printf("%-32s %12.4f %12.4f %7.2fx%s\n", w.name, s, p, p > 0 ? p / s : 0.0,
                pr == sr ? "" : "  (results differ!)");
    if (pr != sr) std::printf("    starlark %s, cpython %s\n", sr.c_str(), pr.c_str());
  }
  int lines = 0;
  std::string bundle = GeneratedBundle(&lines);
  CompileOptions o;
  o.filename = "bundle.star";
  double best = 1e9;
  size_t size = 0;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    auto c = CompileStarlark(bundle, o);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!c.ok()) {
      std::fprintf(stderr, "bundle: %s\n", c.error().text().c_str());
      return 1;
    }
    size = c.value().size();
    if (s < best) best = s;
  }
  std::printf("compile of a %d-line bundle (%zu bytes of source, %zu compiled): %.1f ms\n", lines, bundle.size(), size,
              best * 1000);
  std::printf("(ratio = cpython time / starlark time; above 1 means faster than CPython)\n");
  return 0;
}
