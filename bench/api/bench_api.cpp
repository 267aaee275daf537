// "/call" through the api's RPC server against one db node, beside the bare db cycle, in one run.
//   bare     "/GetAndLock" then "/PutAndUnlock" of one sub-key by hand, on coroutines, over the
//            api's db connection
//   threads  the same cycle through the blocking db forms, from plain threads (as scripts call them)
//   api      a native command that does the same cycle ("usr/cycle" of the test bundle):
//            client -> api I/O thread -> fiber -> db (that thread's own connection) -> reply
//            (the fiber runs on the other api I/O thread while the connection's thread is busy)
//            (with -fibers 0: client -> api -> script thread -> db -> reply, as script engines run)
// Each caller has an ID of its own; the api callers share one client connection (as a gateway).
// The last column is this process's CPU time per operation (the db node is another process).
//
//   bench_api [-seconds 2] [-callers 1,16,256] [-cmd cycle] [-fibers 1]
//     -cmd empty: the api layer alone; -cmd data: "usr/data", which also sums and appends to a list
//     that grows with every call
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/dbcycle.h"
#include "common/proto/proto.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/varflag/serialization.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/api/node.h"
#include "internal/api/service/native/bridge.h"
#include "internal/api/service/native/builtin.h"
#include "internal/api/service/native/bundle.h"
#include "internal/api/service/builtins.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/server.h"
#include "internal/db/newdb/newdb.h"
#include "tests/support/process.h"

using namespace quorbex;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Counter;
using bench::CpuSeconds;

std::string g_cmd = "cycle";
double g_cpuPerOp = 0;  // of the last measurement: this process's CPU microseconds per operation

rpc::Task<void> ApiLoop(rpc::ClientPtr c, std::string id, const std::atomic<bool>& stop, Counter& n, int) {
  proto::CallRequ req;
  req.UID = id;
  req.Cmd = g_cmd;
  req.Body.assign(serialization::Marshal(codec::Map{{"n", 1}}).value());
  while (!stop) {
    proto::CallResp resp;
    Error e = co_await c->Call("/call", req, resp, std::chrono::seconds(20));
    if (e || resp.Body.find("Resp") == std::string::npos) n.failed++;
    else n.ok++;
  }
  n.running--;
}

// The bare cycle through the blocking db forms, as a script thread calls them.
void ThreadLoop(const api::db::Route& route, std::string id, const std::atomic<bool>& stop, Counter& n) {
  modbridge::GetAndLockRequ get;
  auto gk = std::make_shared<modbridge::GetRequKey>();
  auto gs = std::make_shared<modbridge::GetRequSub>();
  gs->SubVal = {"gold"};
  gk->KeySub["bag"] = gs;
  get.IDKey[id] = gk;
  long gold = 0;
  while (!stop) {
    modbridge::GetAndLockResp got;
    Error e = api::db::GetAndLock(route, get, got);
    modbridge::PutAndUnlockRequ put;
    auto pk = std::make_shared<modbridge::PutRequKey>();
    auto ps = std::make_shared<modbridge::PutRequSub>();
    ps->SubVal["gold"] = std::to_string(++gold);
    pk->KeySub["bag"] = ps;
    put.IDKey[id] = pk;
    modbridge::PutAndUnlockResp done;
    if (!e) e = api::db::PutAndUnlock(route, put, done);
    if (e) n.failed++;
    else n.ok++;
  }
  n.running--;
}

double MeasureThreads(const api::db::Route& route, int callers, double seconds, const std::vector<std::string>& ids,
                      long& failed) {
  std::atomic<bool> stop{false};
  Counter n;
  n.running = callers;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) threads.emplace_back(ThreadLoop, std::cref(route), ids[i], std::cref(stop), std::ref(n));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  long start = n.ok;
  auto t0 = Clock::now();
  double c0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long end = n.ok;
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  g_cpuPerOp = end > start ? (CpuSeconds() - c0) / double(end - start) * 1e6 : 0;
  stop = true;
  for (auto& t : threads) t.join();
  failed = n.failed;
  return (end - start) / took;
}

// Rate of `loop` at `callers`; sets g_cpuPerOp.
double Measure(rpc::IoPool& pool, int callers, double seconds, const std::vector<std::string>& ids,
               const bench::Loop& loop, long& failed) {
  bench::Measured m = bench::MeasureLoops(pool, callers, seconds, ids, loop);
  g_cpuPerOp = m.cpu_us_per_op;
  failed = m.failed;
  return m.per_sec;
}

void Write(const api::db::SessionLinks& links, const std::string& id) {
  auto s = api::db::DBOperate::DBOperateForInflux(links);
  s->GetSubValAll(id, "bag");
  s->GetAndLock();
  s->PutSubVal(id, "bag", {"gold", "0"});
  s->PutAndUnlock();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  std::vector<int> callers{1, 16, 256};
  bool fibers = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-cmd") g_cmd = argv[i + 1];
    if (a == "-fibers") fibers = std::atoi(argv[i + 1]) != 0;
    if (a == "-seconds") seconds = std::atof(argv[i + 1]);
    if (a == "-callers") {
      callers.clear();
      std::stringstream ss(argv[i + 1]);
      for (std::string p; std::getline(ss, p, ',');) callers.push_back(std::atoi(p.c_str()));
    }
  }
  serialization::Select("cbor");
  testsupport::TempDir dir, plugins;
  std::string dbAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  std::ostringstream out;
  if (newdb::Reshard("", dbAddr, false, out, dir.path())) {
    std::fprintf(stderr, "%s\n", out.str().c_str());
    return 1;
  }
  testsupport::Process::Options po;
  po.cwd = dir.path();
  testsupport::Process db({QUORBEX_DB_BIN, "-serviceAddr", dbAddr}, po);
  if (!db.wait_output("svr start " + dbAddr, std::chrono::seconds(20))) {
    std::fprintf(stderr, "db did not start\n");
    return 1;
  }
  // The api's I/O threads as the api program sizes them (up to half the cores, at most four).
  rpc::IoPool dbIo(2), apiIo(std::clamp<size_t>(rpc::UsableCores() / 2, 1, 4)), clientIo(2);
  // The api's I/O threads get their own db connections (lanes), as in the api program; without
  // them every run goes to the script threads.
  api::ApiNode node;
  node.fleet().Dial(dbAddr, dbIo.executors(), fibers ? apiIo.executors() : std::vector<rpc::Executor>{});

  std::string bytes = testsupport::ReadFile(TESTPLUGIN_bundle);
  auto b = api::native::compileNative(&bytes, plugins.path());
  if (!b.ok()) {
    std::fprintf(stderr, "%s\n", b.error().text().c_str());
    return 1;
  }
  auto bundle = b.value();
  bundle->SetImports(api::native::PluginBuiltin(api::service::Builtin(&node.gateways())), plugin::Map{});
  auto cfg = api::native::protectNativeFunc(bundle->Entry("json"), api::db::DBOperate::DBOperateForInit(node.links()));
  bundle->SetConfig(cfg.value());

  int maxCallers = 0;
  for (int c : callers) maxCallers = std::max(maxCallers, c);
  std::string apiAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  if (Error e = node.Configure({apiAddr, "bench", apiIo.executors(), nullptr, std::max(64, maxCallers)})) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  api::script::Installed next;
  next.type = api::script::ScriptType::scriptNative;
  next.native = bundle;
  next.config = bundle->HostConfig();
  node.dispatch().Install(std::move(next));
  api::service::ServeGRPC(node);
  auto client = rpc::ARPCDial(clientIo.at(0).get_executor(), apiAddr, /*one_thread=*/true);
  // As the gateway's api connections: no-delay on, after the default connect hook turned it off
  // (queued on the same one-thread context before this).
  boost::asio::post(clientIo.at(0), [client] { client->SetNoDelay(true); });
  rpc::ClientPtr dbc = node.fleet().Nodes()->clients[0].second;

  std::vector<std::string> ids;
  for (int i = 0; i < maxCallers; ++i) {
    ids.push_back("player:bench-" + std::to_string(i));
    Write(node.links(), ids.back());
  }
  std::printf("callers  bare db cycles/s  on threads/s  api /call/s  threads/bare  api/bare  cpu us/op bare,threads,api\n");
  for (int c : callers) {
    long bareFail = 0, apiFail = 0;
    double bare = Measure(clientIo, c, seconds, ids,
                          [&](std::string id, const std::atomic<bool>& stop, Counter& n, int slot) {
                            return bench::DbCycleLoop(dbc, std::move(id), "bag", "gold", stop, n, slot);
                          },
                          bareFail);
    double cpuBare = g_cpuPerOp;
    long threadFail = 0;
    double threads = MeasureThreads(node.fleet().Shared(), c, seconds, ids, threadFail);
    double cpuThreads = g_cpuPerOp;
    double api = Measure(clientIo, c, seconds, ids,
                         [&](std::string id, const std::atomic<bool>& stop, Counter& n, int slot) {
                           return ApiLoop(client, std::move(id), stop, n, slot);
                         },
                         apiFail);
    std::printf("%7d  %16.0f  %12.0f  %11.0f  %12.2f  %8.2f  %.0f,%.0f,%.0f%s\n", c, bare, threads, api,
                bare > 0 ? threads / bare : 0.0, bare > 0 ? api / bare : 0.0, cpuBare, cpuThreads, g_cpuPerOp,
                bareFail + threadFail + apiFail ? "  (failures!)" : "");
    std::fflush(stdout);
  }
  client->Stop();
  api::service::StopGRPC(node);
  for (auto& c : node.fleet().Nodes()->AllClients()) c->Stop();
  clientIo.Stop();
  apiIo.Stop();
  dbIo.Stop();
  return 0;
}
