#pragma once
// The api's RPC server: "/enter", "/call", "/login", "/watch" and "/eval" on `serviceAddr`, with
// the graceful-stop middleware and the node's registration in etcd.
//
//   node.Configure({.addr = "127.0.0.1:7001", .enterPwd = pwd, .io = pool.executors(), .etcd = cli});
//   service::ServeGRPC(node);   // new server, routes, listener, serve task, registration
//   service::StopGRPC(node);    // unregister, refuse new requests ("shutting down"), wait, close
//
// ServeGRPC may run again after StopGRPC (the script loader stops a node around a coordinated
// update); each run makes a new server, listener, middleware and registration. Once BeginShutdown
// has been called, ServeGRPC does nothing, so a loader that finishes an update during the
// process's shutdown cannot bring the server back. Both run under one lock.
//
// Handlers run on the connection's I/O thread until the script. A native entry runs on a fiber of
// that thread, or of a less busy I/O thread while that one is busy (db::Fleet::PickLane), whose
// db calls use that thread's own db connections (the fleet's lanes; without lanes the run goes to
// the script threads); the reply is sent from the connection's thread. Every other script run
// blocks inside its engine, so it goes to the node's script threads and the coroutine waits.
#include <memory>

#include "common/rpc/server.h"
#include "internal/api/node.h"

namespace quorbex::api::service {

// Makes a new server on the node's I/O threads, registers the routes, listens (fatal "listen
// serviceaddr" on failure), serves on a task of its own and registers the node as "api" with a
// 60-second lease. Fatal before the node's Configure.
void ServeGRPC(ApiNode& node);
// Unregisters, shuts the middleware down (new requests get "shutting down", running ones are
// waited for), stops the server and waits for the serve task. Not from an I/O thread.
void StopGRPC(ApiNode& node);
// Removes the etcd registration, if any.
void ServiceDiscoverUnRegister(ApiNode& node);
// From now on ServeGRPC does nothing.
void BeginShutdown(ApiNode& node);
// Whether a server is serving now.
bool Serving(ApiNode& node);

// The graceful middleware, the disconnect hook and the six routes of `node`, on `server`; also
// makes it the server that broadcasts go to.
void RegisterAPIServer(ApiNode& node, const std::shared_ptr<rpc::Server>& server);

}  // namespace quorbex::api::service
