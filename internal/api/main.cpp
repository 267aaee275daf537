// The api program: checks its own program file against the update-file server, connects etcd, the
// metrics writer and the db nodes, starts the script loader and the RPC server, watches for a new
// program file, and waits for a stop signal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/flags.h"
#include "common/base/log.h"
#include "common/baseservice/etcd/etcd.h"
#include "common/baseservice/influxdb/influxdb.h"
#include "common/baseservice/trigger/trigger.h"
#include "common/baseservice/updatefile/updatefile.h"
#include "common/rpc/handle_exit.h"
#include "common/rpc/iopool.h"
#include "common/varflag/serialization.h"
#include "common/varflag/serviceaddr.h"
#include "common/version/version.h"
#include "internal/api/app/restart.h"
#include "internal/api/engines.h"
#include "internal/api/service/native/extensions.h"
#include "internal/api/node.h"
#include "internal/api/service/loader.h"
#include "internal/api/service/server.h"

namespace {

using namespace quorbex;

constexpr const char* kRestartFile = "api.restart";

// Whoever ends the process first (the signal handling or the self-update) holds this to the end.
std::mutex g_exit;

// The stop sequence: unregister, refuse new requests, wait for running ones, flush the metrics.
// The loader, the watcher and the db and trigger connections are left to the process's end.
// Without a node (an update before start-up) there is nothing to stop.
void shutdown(api::ApiNode* node) {
  if (node) {
    api::service::BeginShutdown(*node);
    api::service::StopGRPC(*node);
  }
  log::info().msg("api exiting. done");
  if (node && node->metrics()) node->metrics()->Close();
}

// Keeps the old program file as its dated backup, puts the new one in its place, stops and ends
// the process with status 0 for the supervisor to start the new program. Returns only when the
// content was refused (empty); a new file that cannot be written is fatal, the old one stays.
void replaceFileAndShutdown(api::ApiNode* node, const std::string& b, const std::string& nmd5, const std::string& omd5,
                            const std::string& filename) {
  log::info().str("old", omd5).str("new", nmd5).str("file", filename).msg("api update info");
  if (b.empty()) {
    log::error().str("file", filename).msg("replaceFileAndShutdown refused empty content");
    return;
  }
  if (Error e = api::app::ReplaceFile(filename, b, varflag::ServiceAddr()))
    log::fatal().err(e).msg("replaceFileAndShutdown");
  g_exit.lock();
  shutdown(node);
  std::fflush(nullptr);
  std::_Exit(0);
}

// Native entries run on fibers of the I/O threads and a busy thread hands runs to the others, so
// the threads bound what one gateway's connection can use: up to half the cores, at most four.
size_t IoThreads() { return std::clamp<size_t>(rpc::UsableCores() / 2, 1, 4); }

}  // namespace

int main(int argc, char** argv) {
  rpc::BlockStopSignals();
  std::string& addr = varflag::ServiceAddr();
  (void)serialization::Setting();
  etcd::EtcdsFlag();
  influxdb::InfluxdbHttpFlag();
  trigger::TriggerAddrFlag();
  updatefile::UpdatefileFlag();
  std::string& updatepwd = updatefile::UpdatepwdFlag();
  std::string& dbgrpc = flags::String("dbgrpc", "", "ip:port,ip:port");
  int64_t& debugTimeoutSecond = flags::Int("debugTimeoutSecond", 60, "for debug script timeout");
  int64_t& scriptMemoryMiB = flags::Int("scriptMemoryMiB", 256,
                                        "the memory one script instance or /eval run may hold, in MiB");
  std::string& enterPwd = flags::String("enterPwd", "", "the password every gateway sends to /enter (required)");
  bool& nativeFibers = flags::Bool("nativeFibers", true,
                                   "run native entries on fibers of the I/O threads (false: every run on the script threads)");
  bool& scriptFibers = flags::Bool("scriptFibers", true,
                                   "run Lua and Starlark on fibers of the I/O threads too (false: on the script threads)");
  int64_t& jsInstances = flags::Int("jsInstances", 0,
                                    "JavaScript instances at most (each with a thread); 0: 128");
  int64_t& scriptInstances = flags::Int("scriptInstances", 0,
                                        "Lua and Starlark instances in use at most on fibers; 0: 512");
  flags::Parse(argc, argv);
  version::PrintBanner();
  varflag::CheckServiceAddr();
  if (Error e = serialization::SelectFromSetting()) log::fatal().err(e).msg("serialization");
  if (updatepwd.empty()) log::fatal().msg("please set updatepwd");
  if (enterPwd.empty()) log::fatal().msg("please set enterPwd");

  // The program file against the published one, before anything connects.
  std::string local;
  {
    FILE* f = std::fopen(kRestartFile, "rb");
    if (!f) log::fatal().msg("read api.restart");
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) local.append(buf, n);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) log::fatal().msg("read api.restart");
  }
  const std::string omd5Restart = updatefile::Md5Hex(local);
  local.clear();
  auto httpmainrestart = updatefile::NewUpdatefile(kRestartFile);
  auto state = httpmainrestart->Trace(omd5Restart);
  if (!state) log::fatal().msg("please put api.restart in the updatefile server");
  if (state->Md5 != omd5Restart) {
    auto [fetched, order] = httpmainrestart->IsDifferent();
    (void)order;
    if (fetched) {
      // At once, without a turn: this node serves nobody yet.
      replaceFileAndShutdown(nullptr, *httpmainrestart->GetBytes(), httpmainrestart->Md5(), omd5Restart, kRestartFile);
    } else {
      log::info().msg("update file(api.restart) by user self");
    }
  }
  // The watcher's first fetch carries the running file's MD5: with an empty one the server could
  // not tell that this node runs its current file already.
  httpmainrestart->AssumeMd5(omd5Restart);

  // The RPC layer's record codec is CBOR from the start.
  etcd::Init();
  std::shared_ptr<influxdb::Writer> metrics = influxdb::WriterFromSettings();  // null: metrics are off
  const size_t io_threads = IoThreads();
  rpc::IoPool pool(io_threads, rpc::SpareCoreSpin(io_threads));
  api::ApiNode node;  // main never returns: the node lives to the process's end
  // Every I/O thread gets its own connection to each db node: native entries run on fibers there.
  node.fleet().Dial(dbgrpc, pool.executors(), nativeFibers ? pool.executors() : std::vector<rpc::Executor>{});
  // Without a trigger address there is no trigger to wait for: Sleep fails, as it does until the
  // connection exists.
  if (!trigger::TriggerAddrFlag().empty()) node.trigger().StartDial(pool.at(0).get_executor(), trigger::TriggerAddrFlag());
  else log::warn().msg("api without triggerAddr: Sleep is not available");

  api::NodeOptions no;
  no.addr = addr;
  no.enterPwd = enterPwd;
  no.io = pool.executors();
  no.etcd = etcd::EtcdCli();
  no.scriptFibers = scriptFibers;
  no.jsInstances = static_cast<int>(std::clamp<int64_t>(jsInstances, 0, 4096));
  no.scriptInstances = static_cast<int>(std::clamp<int64_t>(scriptInstances, 0, 65536));
  if (scriptMemoryMiB <= 0 || scriptMemoryMiB > (int64_t{1} << 20)) log::fatal().msg("scriptMemoryMiB must be 1 to 1048576");
  no.scriptMemory = static_cast<size_t>(scriptMemoryMiB) << 20;
  no.metrics = std::move(metrics);
  if (Error e = node.Configure(std::move(no))) log::fatal().err(e).msg("api Configure");
  node.SetEvalTimeout(std::chrono::seconds(debugTimeoutSecond));  // the limit of every "/eval" run
  // The extension libraries of the working directory, published to every engine's scripts as G;
  // a library that cannot be loaded stops the api here.
  api::native::LoadExtensions();
  api::AddEngines(node);
  api::service::LoaderOptions lo;
  lo.main = updatefile::NewUpdatefile("main");
  lo.json = updatefile::NewUpdatefile("main.json");
  api::service::Loader loader(node, std::move(lo));
  loader.Start();

  api::service::ServeGRPC(node);
  log::info().str("serviceAddr", addr).msg("api start ...");

  std::thread([&node, httpmainrestart, omd5Restart] {
    api::app::WatcherOptions wo;
    wo.handle = httpmainrestart;
    wo.replace = [&node, &omd5Restart](const std::string& b, const std::string& nmd5) {
      replaceFileAndShutdown(&node, b, nmd5, omd5Restart, kRestartFile);
    };
    api::app::RunWatcher(wo);
  }).detach();

  rpc::HandleExit([&node] {
    g_exit.lock();
    shutdown(&node);
  });
}
