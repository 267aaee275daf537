// A soak run: 1,000 logged-in WebSocket clients across two gateways (over one api node and one db
// node, all started here) run a command that reads and writes one sub-key of the caller, one in
// flight each, for the given time. Every 10 s it prints calls per second, p50/p99 of that
// interval and each process's resident memory; at the end, whether memory stayed flat (the rule
// is in memory.h and is printed).
//
//   bench_soak [-seconds 60] [-clients 1000] [-gateways 2] [-apis 1] [-dbs 1] [-engine native]
//              [-jsinstances N]
//              [-threads 2]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/memory.h"
#include "bench/support/engine.h"
#include "bench/support/fleet.h"
#include "bench/support/session.h"
#include "bench/support/wsclient.h"
#include "tests/support/process.h"

using namespace quorbex;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  double seconds = 60;
  int clients = 1000, gateways = 2, apis = 1, dbs = 1, threads = 2, jsInstances = 0;
  std::string engine = "native";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-seconds") seconds = std::clamp(std::atof(argv[i + 1]), 10.0, 86400.0);
    else if (a == "-clients") clients = std::clamp(std::atoi(argv[i + 1]), 1, 5000);
    else if (a == "-gateways") gateways = std::clamp(std::atoi(argv[i + 1]), 1, 8);
    else if (a == "-apis") apis = std::clamp(std::atoi(argv[i + 1]), 1, 8);
    else if (a == "-dbs") dbs = std::clamp(std::atoi(argv[i + 1]), 1, 8);
    else if (a == "-threads") threads = std::clamp(std::atoi(argv[i + 1]), 1, 64);
    else if (a == "-engine") engine = argv[i + 1];
    else if (a == "-jsinstances") jsInstances = std::clamp(std::atoi(argv[i + 1]), 0, 4096);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  try {
    testsupport::TempDir work;
    auto engines = bench::EngineBundles(engine, work.path());
    if (engines.size() != 1) throw std::runtime_error("the soak runs one engine");
    const bench::EngineBundle& e = engines.front();
    bench::FleetOptions fo;
    if (jsInstances > 0) fo.api_args.push_back("-jsInstances=" + std::to_string(jsInstances));
    fo.bin_dir = bench::ProgramDir();
    fo.bundle = e.file;
    fo.json = e.json;
    fo.dbs = dbs;
    fo.apis = apis;
    fo.gateways = gateways;
    bench::Fleet fleet(fo);
    auto procs = fleet.processes();

    bench::LoadOptions lo;
    lo.ports = fleet.gateway_ports();
    lo.conns = clients;
    lo.threads = threads;
    const std::string key = fleet.key();
    lo.open = [key](int fd, int i) {
      return bench::OpenSession(fd, bench::SignedRecord("player:soak-" + std::to_string(i), key));
    };
    const std::string frame = bench::CallFrame(e.cmd, e.body);
    lo.frame = [frame](int) { return frame; };
    lo.ok = [&e](std::string_view p) { return bench::IsReply(e, p); };
    lo.push = [](std::string_view p) { return bench::IsPush(p); };

    if (!bench::Serving(fleet.gateway_ports(), key, e)) throw std::runtime_error("no client got through a gateway in 60 s\n" + fleet.LogTails());

    std::printf("soak: %d clients across %d gateways, %d api node%s, %d db node%s, engine %s, command %s %s, "
                "%.0f s; load average at start %s\n",
                clients, gateways, apis, apis > 1 ? "s" : "", dbs, dbs > 1 ? "s" : "", e.name.c_str(), e.cmd.c_str(),
                e.body.c_str(), seconds, testsupport::ReadFile("/proc/loadavg").substr(0, 14).c_str());
    bench::Load load(lo);
    int opened = load.Start();
    std::printf("soak: %d of %d clients logged in\n", opened, clients);
    std::printf("%6s %9s %8s %8s %8s %7s", "t s", "calls/s", "p50 us", "p99 us", "pushes/s", "failed");
    for (const auto& p : procs) std::printf(" %12s", (p.name + " MiB").c_str());
    std::printf("\n");
    std::fflush(stdout);

    std::vector<bench::MemoryCurve> curves;
    for (const auto& p : procs) curves.push_back({p.name, {}});
    auto t0 = Clock::now();
    auto prev = load.Take();
    auto prev_t = t0;
    uint64_t total_ok = 0, total_failed = 0;
    auto all_start = prev;
    const int steps = std::max(1, static_cast<int>(seconds / 10));
    for (int s = 1; s <= steps; ++s) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(10 * s));
      auto now = load.Take();
      auto now_t = Clock::now();
      auto f = bench::Between(prev, now, std::chrono::duration<double>(now_t - prev_t).count());
      std::printf("%6d %9.0f %8.0f %8.0f %8.0f %7lu", 10 * s, f.per_sec, f.p50_us, f.p99_us, f.pushes_per_sec,
                  static_cast<unsigned long>(f.failed));
      for (size_t k = 0; k < procs.size(); ++k) {
        long kib = bench::RssKiB(procs[k].pid);
        curves[k].kib.push_back(kib);
        std::printf(" %12.1f", kib / 1024.0);
      }
      std::printf("\n");
      std::fflush(stdout);
      prev = now;
      prev_t = now_t;
    }
    load.Stop();
    auto whole = bench::Between(all_start, prev, std::chrono::duration<double>(prev_t - t0).count());
    total_ok = prev.ok - all_start.ok;
    total_failed = prev.failed - all_start.failed;
    std::printf("soak: %lu calls in %.0f s (%.0f/s, p50 %.0f us, p99 %.0f us), %lu failed\n",
                static_cast<unsigned long>(total_ok), std::chrono::duration<double>(prev_t - t0).count(),
                whole.per_sec, whole.p50_us, whole.p99_us, static_cast<unsigned long>(total_failed));
    std::printf("soak: memory rule: %s\n", bench::FlatRule().c_str());
    bool flat = true, judged = true;
    for (const auto& c : curves) {
      auto v = bench::Judge(c);
      flat = flat && v.flat;
      judged = judged && v.judged;
      std::printf("  %-16s %8.1f -> %8.1f MiB (allowed +%.1f): %s\n", c.name.c_str(), v.baseline / 1024.0,
                  v.last / 1024.0, v.allowed / 1024.0, !v.judged ? "not judged" : v.flat ? "flat" : "GREW");
    }
    if (!judged) std::printf("soak: memory not judged: a run of at least 20 s gives two samples\n");
    else std::printf("soak: memory %s\n", flat ? "stayed flat" : "did not stay flat");
    return flat && opened == clients && total_failed == 0 ? 0 : 1;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "bench_soak: %s\n", ex.what());
    return 1;
  }
}
