#pragma once
// The api's RPC server: "/enter", "/call", "/login", "/watch" and "/eval" on `serviceAddr`, with
// the graceful-stop middleware and the node's registration in etcd.
//
//   service::Configure({.addr = "127.0.0.1:7001", .enterPwd = pwd, .io = pool.executors(), .etcd = cli});
//   service::ServeGRPC();   // new server, routes, listener, serve task, registration
//   service::StopGRPC();    // unregister, refuse new requests ("shutting down"), wait, close
//
// ServeGRPC may run again after StopGRPC (the script loader stops a node around a coordinated
// update); each run makes a new server, listener, middleware and registration. Once BeginShutdown
// has been called, ServeGRPC does nothing, so a loader that finishes an update during the
// process's shutdown cannot bring the server back. Both run under one lock.
//
// Handlers run on the connection's I/O thread until the script. A native entry runs on a fiber of
// that thread, or of a less busy I/O thread while that one is busy (apidb::PickLane), whose db
// calls use that thread's own db connections (apidb::Init's lanes; without lanes the run goes to
// the script threads); the reply is sent from the connection's thread. Every other script run
// blocks inside its engine, so it goes to a pool of script threads and the coroutine waits.
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/rpc/server.h"

namespace quorbex::etcd {
class Client;
}

namespace quorbex::api::service {

struct ServeOptions {
  std::string addr;      // serviceAddr
  std::string enterPwd;  // what gateways send to "/enter"; must not be empty
  // The I/O threads: the first runs the accept loop, connections are spread over all.
  std::vector<rpc::Executor> io;
  // The registration client; null: the node is not registered (tests without etcd).
  std::shared_ptr<etcd::Client> etcd;
  // Script threads (each blocks on one script's db calls at a time).
  int scriptThreads = 64;
};

// Checks and keeps the options; "empty enterPwd" when there is no password, "no I/O executor"
// without executors.
Error Configure(ServeOptions opts);

// Makes a new server, registers the routes, listens (fatal "listen serviceaddr" on failure),
// serves on a task of its own and registers the node as "api" with a 60-second lease.
void ServeGRPC();
// Unregisters, shuts the middleware down (new requests get "shutting down", running ones are
// waited for), stops the server and waits for the serve task. Not from an I/O thread.
void StopGRPC();
// Removes the etcd registration, if any.
void ServiceDiscoverUnRegister();
// From now on ServeGRPC does nothing.
void BeginShutdown();
// Whether a server is serving now.
bool Serving();

// The graceful middleware, the disconnect hook and the five routes, on `server`; also makes it the
// server that broadcasts go to.
void RegisterAPIServer(const std::shared_ptr<rpc::Server>& server);

}  // namespace quorbex::api::service
