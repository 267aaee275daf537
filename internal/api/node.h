#pragma once
// One api node: what the handlers, the loader and the engines share, built once in the program's
// main (tests build their own) and passed down by reference. It outlives all of them.
//
//   api::ApiNode node;
//   node.Configure({.addr = addr, .enterPwd = pwd, .io = pool.executors(), .etcd = cli});
//   js::RegisterJSEngine(node);        // the engines' "/eval" evaluators
//   service::ServeGRPC(node);          // server.h: the RPC server runs on the node's state
//
// The node owns the settings of its handlers (the enter password, the evaluation limit), the
// script threads, the "/eval" evaluators and the RPC server's state (the server now serving, its
// graceful stop, the etcd registration, the serve task's end). Every member may be read from any
// thread; Configure runs once, before the node serves.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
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
#include "internal/api/service/script/dispatch.h"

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
};

// Each instance costs about 2 MB and a thread while in use; a node comes back to two when idle.
inline constexpr int kDefaultJsInstances = 64;

// An evaluation entry of a source-script engine: runs `source` with the session, appending its own
// lines to the session's log; `bundle` is the installed bundle as the evaluation found it (its
// configuration, when it is of the engine's type). An engine that has not registered one says so
// in the log.
using Evaluator = std::function<void(const std::string& source, const std::shared_ptr<apidb::DBOperate>& s,
                                     const script::InstalledBundle& bundle)>;
enum class EvalLang { js, lua, starlark };

class ApiNode {
 public:
  ApiNode() = default;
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

  // The script threads (bound by Configure's options; one thread until then).
  ScriptPool& ScriptThreads();
  // The bound on JavaScript instances in use (jsInstances; its default until Configure).
  Slots& JsSlots();
  // The one task that lets idle JavaScript instances go: true for the caller that is to start it
  // (none is running), until that task ends with EndJsTrim.
  bool ClaimJsTrim() { return !js_trim_.exchange(true, std::memory_order_acq_rel); }
  void EndJsTrim() { js_trim_.store(false, std::memory_order_release); }

  // The "/eval" evaluators, one per language (null: not supported).
  void SetEvaluator(EvalLang lang, Evaluator ev);
  Evaluator EvaluatorFor(EvalLang lang) const;
  // debugTimeoutSecond: the time limit every evaluator gives its run (60 s until set).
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
  NodeOptions opts_;
  bool configured_ = false;
  std::unique_ptr<ScriptPool> scripts_;
  std::unique_ptr<Slots> js_slots_;
  std::atomic<bool> js_trim_{false};
  std::array<Evaluator, 3> eval_;
  std::atomic<int64_t> evalTimeoutMs_{60000};
  Serving serving_;
};

}  // namespace quorbex::api
