#pragma once
// One api node: what the handlers, the loader and the engines share, built once in the program's
// main (tests build their own) and passed down by reference. It outlives all of them.
//
//   api::ApiNode node;
//   node.fleet().Dial(dbgrpc, pool.executors(), pool.executors());   // the db nodes
//   node.Configure({.addr = addr, .enterPwd = pwd, .io = pool.executors(), .etcd = cli});
//   api::AddEngines(node);             // engines.h: the engine table
//   service::Loader loader(node, lo);  // installs into the node's dispatch
//   service::ServeGRPC(node);          // server.h: the RPC server runs on the node's state
//
// The node owns the settings of its handlers (the enter password, the evaluation limit), the
// script threads, its engines, the installed bundle with its instance pools (the dispatch), the
// RPC server's state (the server now serving, its graceful stop, the etcd registration, the serve
// task's end), the db fleet and the admitted gateways; every data session it builds gets them
// through links(). Every member may be read from any thread; Configure runs once and the engine
// table is filled, before the node serves.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/rpc/server.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/scriptpool.h"
#include "internal/api/slots.h"
#include "internal/api/service/hostbind/limits.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/script/engine.h"

namespace quorbex::etcd {
class Client;
class SDClient;
}  // namespace quorbex::etcd
namespace quorbex::rpc {
class GracefulStop;
}

namespace quorbex::api {

struct NodeOptions {
  std::string addr;      // serviceAddr
  std::string enterPwd;  // what gateways send to "/enter"; must not be empty
  // The I/O threads: the first runs the accept loop, connections are spread over all.
  std::vector<rpc::Executor> io;
  // The registration client; null: the node is not registered (tests without etcd).
  std::shared_ptr<etcd::Client> etcd;
  // Script threads at most (each blocks on one script's db calls at a time); they start as work
  // comes and end after scriptIdle without work.
  int scriptThreads = 64;
  std::chrono::milliseconds scriptIdle{2000};
  // Lua and Starlark runs on fibers of the I/O threads, as native entries (when the db client has
  // lanes for them); false keeps them on the script threads.
  bool scriptFibers = true;
  // JavaScript instances at most, each with an interpreter and a thread of its own (-jsInstances);
  // runs beyond it wait for a free one. A run keeps its instance while its db calls wait (a put is
  // answered once synced), so the bound, not the cores, sets how many runs a node has in flight.
  // 0: kDefaultJsInstances.
  int jsInstances = 0;
  // Lua and Starlark instances in use at most on fibers (-scriptInstances): a run there keeps its
  // instance while its db calls wait, so without a bound every call in flight would build one.
  // Runs beyond it wait for a free one without holding their thread. 0: kDefaultScriptInstances.
  int scriptInstances = 0;
  // scriptMemoryMiB: the memory one script instance or evaluation run may hold, in bytes, for
  // every engine (Configure takes 0 as the default), handed to the engines by AddEngines. A run
  // over it fails with the error "script memory limit exceeded (N MiB)" and its instance is
  // replaced.
  size_t scriptMemory = hostbind::kDefaultScriptMemory;
  // The metrics writer (null: metrics are off).
  std::shared_ptr<influxdb::Writer> metrics;
};

// Each instance costs about 2 MB and a thread while in use; a node comes back to two when idle.
// A run keeps its instance through its db round trips, so at 1,000 players the bound sets the
// rate: 64 gave 30-32k calls/s (the api at 172 MiB), 128 gave 35k (290-305 MiB), 256 a few
// per cent more for another 2 MB or so per instance.
inline constexpr int kDefaultJsInstances = 128;
// A Lua or Starlark instance costs a few hundred KiB to a few MiB (its bundle's globals).
inline constexpr int kDefaultScriptInstances = 512;

class ApiNode {
 public:
  ApiNode();
  ~ApiNode();  // waits for the script threads
  ApiNode(const ApiNode&) = delete;
  ApiNode& operator=(const ApiNode&) = delete;

  // Checks and keeps the options and starts the script threads: "empty enterPwd" when there is no
  // password, "no I/O executor" without executors, "configured already" the second time.
  Error Configure(NodeOptions o);
  bool Configured() const;
  // The options given to Configure (empty before).
  const NodeOptions& options() const { return opts_; }
  const std::string& EnterPwd() const { return opts_.enterPwd; }

  // The db nodes (dialled by the program's main or a test) and the admitted gateways.
  db::Fleet& fleet() { return fleet_; }
  const db::Fleet& fleet() const { return fleet_; }
  api::push::Gateways& gateways() { return gateways_; }
  // The trigger connection of Sleep (dialled by the program's main or a test).
  trigger::Connection& trigger() { return trigger_; }
  // The metrics writer given to Configure (null: metrics are off).
  influxdb::Writer* metrics() const { return links_.metrics; }
  // What every data session of this node reaches: the fleet, the gateways, the trigger, metrics.
  const db::SessionLinks& links() const { return links_; }

  // The script threads (bound by Configure's options; one thread until then).
  ScriptPool& ScriptThreads();
  // The bound on JavaScript instances in use (jsInstances; its default until Configure).
  Slots& JsSlots();
  // The bound on Lua and Starlark instances in use on fibers (scriptInstances).
  Slots& ScriptSlots();
  // The one task that lets idle JavaScript instances go: true for the caller that is to start it
  // (none is running), until that task ends with EndJsTrim.
  bool ClaimJsTrim() { return !js_trim_.exchange(true, std::memory_order_acq_rel); }
  void EndJsTrim() { js_trim_.store(false, std::memory_order_release); }

  // The engines, one per bundle type; filled before the node installs or serves.
  script::EngineTable& engines() { return engines_; }
  const script::EngineTable& engines() const { return engines_; }
  // The installed bundle and its instance pools, shared by the loader and the handlers.
  script::Dispatch& dispatch() { return dispatch_; }
  // debugTimeoutSecond: the time limit of every "/eval" run (60 s until set).
  void SetEvalTimeout(std::chrono::milliseconds limit);
  std::chrono::milliseconds EvalTimeout() const;

  // The RPC server's state: the server now serving, its graceful stop, the registration and the
  // serve task's end, replaced by ServeGRPC and read by StopGRPC (server.cpp), all under `mu`.
  struct Serving {
    std::mutex mu;
    bool shutting = false;  // BeginShutdown was called: ServeGRPC does nothing
    std::shared_ptr<rpc::Server> server;
    std::shared_ptr<rpc::GracefulStop> graceful;
    std::shared_ptr<etcd::SDClient> registration;
    std::shared_ptr<std::promise<void>> served;  // set when the serve task ended
    std::shared_future<void> servedWait;
  };
  Serving& serving() { return serving_; }

 private:
  mutable std::mutex mu_;
  db::Fleet fleet_;
  api::push::Gateways gateways_;
  trigger::Connection trigger_;
  db::SessionLinks links_;
  NodeOptions opts_;
  bool configured_ = false;
  std::unique_ptr<ScriptPool> scripts_;
  std::unique_ptr<Slots> js_slots_;
  std::unique_ptr<Slots> script_slots_;
  std::atomic<bool> js_trim_{false};
  std::atomic<int64_t> evalTimeoutMs_{60000};
  Serving serving_;
  // The dispatch goes first: its instances may need their engine (an interpreter library) alive.
  script::EngineTable engines_;
  script::Dispatch dispatch_;
};

}  // namespace quorbex::api
