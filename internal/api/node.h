#pragma once
// One api node: what the handlers, the loader and the engines share, built once in the program's
// main (tests build their own) and passed down by reference. It outlives all of them.
//
//   api::ApiNode node;
//   node.fleet().Dial(dbgrpc, pool.executors(), pool.executors());   // the db nodes
//   node.Configure({.addr = addr, .enterPwd = pwd, .io = pool.executors(), .etcd = cli});
//   js::RegisterJSEngine(node);        // the engines' "/eval" evaluators
//   service::ServeGRPC(node);          // server.h: the RPC server runs on the node's state
//
// The node owns the settings of its handlers (the enter password, the evaluation limit), the
// script threads, the "/eval" evaluators, the RPC server's state (the server now serving, its
// graceful stop, the etcd registration, the serve task's end), the db fleet and the admitted
// gateways; every data session it builds gets them through links(). Every member may be read from
// any thread; Configure runs once, before the node serves.
#include <boost/asio/thread_pool.hpp>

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
  // Script threads (each blocks on one script's db calls at a time).
  int scriptThreads = 64;
  // The metrics writer (null: metrics are off).
  std::shared_ptr<influxdb::Writer> metrics;
};

// An evaluation entry of a source-script engine: runs `source` with the session, appending its own
// lines to the session's log; `bundle` is the installed bundle as the evaluation found it (its
// configuration, when it is of the engine's type). An engine that has not registered one says so
// in the log.
using Evaluator = std::function<void(const std::string& source, const std::shared_ptr<apidb::DBOperate>& s,
                                     const script::InstalledBundle& bundle)>;
enum class EvalLang { js, lua, starlark };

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
  apidb::Fleet& fleet() { return fleet_; }
  const apidb::Fleet& fleet() const { return fleet_; }
  api::push::Gateways& gateways() { return gateways_; }
  // The trigger connection of Sleep (dialled by the program's main or a test).
  trigger::Connection& trigger() { return trigger_; }
  // The metrics writer given to Configure (null: metrics are off).
  influxdb::Writer* metrics() const { return links_.metrics; }
  // What every data session of this node reaches: the fleet, the gateways, the trigger, metrics.
  const apidb::SessionLinks& links() const { return links_; }

  // The pool of script threads (started by Configure; one thread until then).
  boost::asio::thread_pool& ScriptThreads();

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
  apidb::Fleet fleet_;
  api::push::Gateways gateways_;
  trigger::Connection trigger_;
  apidb::SessionLinks links_;
  NodeOptions opts_;
  bool configured_ = false;
  std::unique_ptr<boost::asio::thread_pool> scripts_;
  std::array<Evaluator, 3> eval_;
  std::atomic<int64_t> evalTimeoutMs_{60000};
  Serving serving_;
};

}  // namespace quorbex::api
