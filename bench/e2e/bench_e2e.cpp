// The whole client path against the bare db cycle, in one run: etcd, db nodes, the update-file
// server, an api node serving an engine's bundle and a gateway, all started here from the built
// programs. Logged-in WebSocket clients (signed login records, one command in flight each) run a
// command that reads and writes one sub-key of the caller: client -> gateway -> api -> script ->
// db -> reply. Beside it, the bare db cycle (get-and-lock and put-and-unlock of the same kind of
// sub-key over an RPC client of the db node, as bench/api measures it) at the same concurrency.
//
//   bench_e2e [-clients 64] [-seconds 5] [-engine native|js|lua|starlark|all] [-threads 2] [-dbs 1]
//             [-cmd NAME] [-fibers 1] [-scriptfibers 1]
//     -clients: a list, e.g. 64,1000; -threads: client threads driving the WebSocket connections
//     -cmd NAME: run this command of the bundle instead (e.g. the native sample's read-only "coins")
//     -fibers 0: the api node runs native entries on its script threads (-nativeFibers=false)
//     -scriptfibers 0: the api node runs Lua and Starlark on its script threads (-scriptFibers=false)
//     -jsinstances N: the api node's bound on JavaScript instances (-jsInstances)
//     -scriptinstances N: the api node's bound on Lua and Starlark instances (-scriptInstances)
//   With more than one engine, a last table gives each engine's calls/s and p99 beside native's
//   of the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/dbcycle.h"
#include "bench/support/engine.h"
#include "bench/support/fleet.h"
#include "bench/support/session.h"
#include "bench/support/wsclient.h"
#include "internal/api/db/fanout.h"
#include "tests/support/process.h"

using namespace quorbex;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::vector<int> clients{64};
  double seconds = 5;
  std::string engines = "native";
  int threads = 2;
  int dbs = 1;
  std::string cmd;  // instead of the engine's command (e.g. the sample's read-only "coins")
  bool fibers = true;  // -fibers 0: the api runs native entries on script threads too
  bool scriptFibers = true;  // -scriptfibers 0: the api runs Lua and Starlark on script threads
  int jsInstances = 0;       // -jsinstances N: the api's bound on JavaScript instances (0: its default)
  int scriptInstances = 0;   // -scriptinstances N: the api's bound on Lua and Starlark instances
};

// What one engine did at each client count, for the closing table.
struct EngineRun {
  std::string name;
  std::vector<std::pair<int, bench::Figures>> at;
};

std::vector<int> IntList(const char* s) {
  std::vector<int> v;
  std::stringstream ss(s);
  for (std::string p; std::getline(ss, p, ',');)
    if (int n = std::atoi(p.c_str()); n > 0) v.push_back(std::min(n, 5000));
  return v;
}

std::string LoadAverage() { return testsupport::ReadFile("/proc/loadavg").substr(0, 14); }

// The bare db cycle at `callers`, each on an ID of its own on the node the ring gives it.
bench::Measured Bare(const api::db::Fleet& dbs, rpc::IoPool& io, const bench::EngineBundle& e, int callers,
                     double seconds) {
  auto nodes = dbs.Nodes();
  std::vector<std::string> ids;
  for (int i = 0; i < callers; ++i) ids.push_back("player:bare-" + e.name + "-" + std::to_string(i));
  return bench::MeasureLoops(io, callers, seconds, ids,
                             [&](std::string id, const std::atomic<bool>& stop, bench::Counter& n, int slot) {
                               const std::string* addr = nodes->ring.Find(id);
                               rpc::ClientPtr c = addr ? nodes->Client(*addr) : nodes->clients[0].second;
                               return bench::DbCycleLoop(c, std::move(id), e.key, e.sub, stop, n, slot);
                             });
}

// The whole path at `clients` WebSocket connections.
bench::Figures EndToEnd(const bench::Fleet& f, const bench::EngineBundle& e, int clients, int threads,
                        double seconds, int& opened) {
  bench::LoadOptions lo;
  lo.ports = f.gateway_ports();
  lo.conns = clients;
  lo.threads = threads;
  const std::string key = f.key();
  const std::string prefix = "player:e2e-" + e.name + "-" + std::to_string(clients) + "-";
  lo.open = [key, prefix](int fd, int i) {
    return bench::OpenSession(fd, bench::SignedRecord(prefix + std::to_string(i), key));
  };
  const std::string frame = bench::CallFrame(e.cmd, e.body);
  lo.frame = [frame](int) { return frame; };
  lo.ok = [&e](std::string_view p) { return bench::IsReply(e, p); };
  lo.push = [](std::string_view p) { return bench::IsPush(p); };
  bench::Load load(lo);
  opened = load.Start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  auto a = load.Take();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto b = load.Take();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  load.Stop();
  return bench::Between(a, b, took);
}

int RunEngine(const Options& o, const bench::EngineBundle& e, rpc::IoPool& io, EngineRun& run) {
  run.name = e.name;
  bench::FleetOptions fo;
  fo.bin_dir = bench::ProgramDir();
  fo.bundle = e.file;
  fo.json = e.json;
  fo.dbs = o.dbs;
  if (!o.fibers) fo.api_args.push_back("-nativeFibers=false");
  if (!o.scriptFibers) fo.api_args.push_back("-scriptFibers=false");
  if (o.jsInstances > 0) fo.api_args.push_back("-jsInstances=" + std::to_string(o.jsInstances));
  if (o.scriptInstances > 0) fo.api_args.push_back("-scriptInstances=" + std::to_string(o.scriptInstances));
  bench::Fleet fleet(fo);
  std::string dbgrpc;
  for (const auto& a : fleet.db_addrs()) dbgrpc += (dbgrpc.empty() ? "" : ",") + a;
  api::db::Fleet dbs;  // this process's own connections to the fleet's db nodes
  dbs.Dial(dbgrpc, io.executors());
  if (!bench::Serving(fleet.gateway_ports(), fleet.key(), e)) {
    std::fprintf(stderr, "no client got through the gateway to the api within 60 s\n%s\n", fleet.LogTails().c_str());
    return 1;
  }
  std::printf("\nengine %s: command %s %s (reads and writes %s/%s of the caller), %d db node%s, 1 api node, "
              "1 gateway, %d client threads; %.1f s per run; load average at start %s\n",
              e.name.c_str(), e.cmd.c_str(), e.body.c_str(), e.key.c_str(), e.sub.c_str(), o.dbs, o.dbs > 1 ? "s" : "",
              o.threads, o.seconds, LoadAverage().c_str());
  std::printf("%7s | %10s %8s %8s | %10s %8s %8s %9s | %8s\n", "clients", "bare db/s", "p50 us", "p99 us",
              "e2e /s", "p50 us", "p99 us", "pushes/s", "e2e/bare");
  int rc = 0;
  for (int c : o.clients) {
    bench::Measured bare = Bare(dbs, io, e, c, o.seconds);
    int opened = 0;
    bench::Figures end = EndToEnd(fleet, e, c, o.threads, o.seconds, opened);
    run.at.emplace_back(c, end);
    double ratio = bare.per_sec > 0 ? end.per_sec / bare.per_sec : 0;
    std::printf("%7d | %10.0f %8.0f %8.0f | %10.0f %8.0f %8.0f %9.0f | %7.0f%%", c, bare.per_sec, bare.p50_us,
                bare.p99_us, end.per_sec, end.p50_us, end.p99_us, end.pushes_per_sec, ratio * 100);
    if (opened < c) std::printf("  (%d of %d clients logged in)", opened, c);
    if (bare.failed || end.failed) std::printf("  (failures: bare %ld, e2e %lu)", bare.failed, end.failed);
    std::printf("\n");
    std::fflush(stdout);
    if (opened < c || end.failed) rc = 1;
  }
  for (auto& [a, c] : dbs.Nodes()->clients) c->Stop();
  return rc;
}

// Each engine's calls/s and p99 as a share of native's at the same client count (the same fleet
// layout, minutes apart in one run).
void PrintBesideNative(const std::vector<EngineRun>& runs) {
  const EngineRun* native = nullptr;
  for (const auto& r : runs)
    if (r.name == "native") native = &r;
  if (!native || runs.size() < 2) return;
  std::printf("\nbeside native (calls/s and p99 as a multiple of native's)\n%9s", "engine");
  for (const auto& [c, f] : native->at) std::printf(" | %6d clients: calls/s   x  p99 ms    x", c);
  std::printf("\n");
  for (const auto& r : runs) {
    std::printf("%9s", r.name.c_str());
    for (size_t i = 0; i < r.at.size() && i < native->at.size(); ++i) {
      const bench::Figures& f = r.at[i].second;
      const bench::Figures& n = native->at[i].second;
      std::printf(" | %22.0f %4.2f %7.1f %4.2f", f.per_sec, n.per_sec > 0 ? f.per_sec / n.per_sec : 0,
                  f.p99_us / 1000, n.p99_us > 0 ? f.p99_us / n.p99_us : 0);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-clients") o.clients = IntList(argv[i + 1]);
    else if (a == "-seconds") o.seconds = std::clamp(std::atof(argv[i + 1]), 0.5, 600.0);
    else if (a == "-engine") o.engines = argv[i + 1];
    else if (a == "-threads") o.threads = std::clamp(std::atoi(argv[i + 1]), 1, 64);
    else if (a == "-cmd") o.cmd = argv[i + 1];
    else if (a == "-fibers") o.fibers = std::atoi(argv[i + 1]) != 0;
    else if (a == "-scriptfibers") o.scriptFibers = std::atoi(argv[i + 1]) != 0;
    else if (a == "-jsinstances") o.jsInstances = std::clamp(std::atoi(argv[i + 1]), 0, 4096);
    else if (a == "-scriptinstances") o.scriptInstances = std::clamp(std::atoi(argv[i + 1]), 0, 65536);
    else if (a == "-dbs") o.dbs = std::clamp(std::atoi(argv[i + 1]), 1, 8);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (o.clients.empty()) o.clients = {64};
  std::printf("end-to-end benchmark: WebSocket clients -> gateway -> api -> db against the bare db cycle "
              "at the same concurrency; target: e2e at least 40 %% of bare\n");
  try {
    testsupport::TempDir work;
    auto engines = bench::EngineBundles(o.engines, work.path());
    if (!o.cmd.empty())
      for (auto& e : engines) e.cmd = o.cmd;
    rpc::IoPool io(2);
    int rc = 0;
    std::vector<EngineRun> runs;
    for (const auto& e : engines) rc |= RunEngine(o, e, io, runs.emplace_back());
    io.Stop();
    PrintBesideNative(runs);
    return rc;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "bench_e2e: %s\n", ex.what());
    return 1;
  }
}
