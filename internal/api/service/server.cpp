#include "internal/api/service/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <mutex>

#include "common/base/log.h"
#include "common/baseservice/etcd/etcd.h"
#include "common/rpc/graceful.h"
#include "internal/api/db/push.h"
#include "internal/api/service/handlers.h"

namespace quorbex::api::service {

namespace asio = boost::asio;

namespace {

// arpcServer, graceful, dbgrpccli and the serve task's end, replaced by ServeGRPC and read by
// StopGRPC, all under mu.
std::mutex mu;
ServeOptions opts;
bool configured = false;
bool shutting = false;
std::shared_ptr<rpc::Server> arpcServer;
std::shared_ptr<rpc::GracefulStop> graceful;
std::shared_ptr<etcd::SDClient> dbgrpccli;
std::shared_ptr<std::promise<void>> served;  // set when the serve task ended
std::shared_future<void> servedWait;

void UnRegisterLocked() {
  if (!dbgrpccli) return;
  etcd::ServiceDiscoverUnRegister(dbgrpccli);
  dbgrpccli.reset();
  log::info().msg("api ServiceDiscover UnRegister");
}

}  // namespace

Error Configure(ServeOptions o) {
  if (o.enterPwd.empty()) return Error("empty enterPwd");
  if (o.io.empty()) return Error("no I/O executor");
  SetEnterPwd(o.enterPwd);
  StartScriptThreads(o.scriptThreads);
  std::lock_guard lk(mu);
  opts = std::move(o);
  configured = true;
  return {};
}

void RegisterAPIServer(const std::shared_ptr<rpc::Server>& server) {
  apidb::SetArpcServer(server);
  auto g = rpc::GracefulStop::Create();
  graceful = g;
  server->Use(g->middleware());
  // The RPC layer's default connect hook turns no-delay off. A "/call" reply follows the push of
  // its writes on the same connection, usually in a write of its own; with Nagle's algorithm the
  // reply would then wait for the gateway's delayed acknowledgement of the push.
  server->OnConnect([](rpc::ClientPtr c) -> rpc::Task<void> {
    c->SetNoDelay(true);
    co_return;
  });
  server->OnDisconnect([](rpc::ClientPtr c) -> rpc::Task<void> {
    apidb::Leave(c);
    co_return;
  });
  server->Handle("/gateway", apidb::Identify);  // before "/enter": which gateway a connection is
  server->Handle("/enter", Enter);
  server->Handle("/call", Call);
  server->Handle("/login", Login);
  server->Handle("/watch", Watch);
  server->Handle("/eval", Eval);
}

void ServeGRPC() {
  std::lock_guard lk(mu);
  if (shutting) return;
  if (!configured) log::fatal().msg("api ServeGRPC before Configure");
  if (arpcServer) return;  // serving already
  auto server = rpc::Server::Create(opts.io[0]);
  server->SpreadConnections(opts.io);
  arpcServer = server;
  RegisterAPIServer(server);
  auto acc = rpc::Server::Listen(opts.io[0], opts.addr);
  if (!acc.ok()) log::fatal().err(acc.error()).msg("listen serviceaddr");
  served = std::make_shared<std::promise<void>>();
  servedWait = served->get_future().share();
  asio::co_spawn(opts.io[0], server->Serve(std::move(acc.value())),
                 [done = served](std::exception_ptr, Error e) {
                   if (e) std::cout << "arpcServer.Serve" << e.text() << std::endl;
                   log::info().msg("api exiting. grpc stop end1");
                   done->set_value();
                 });
  if (opts.etcd) {
    dbgrpccli = etcd::ServiceDiscoverRegister(opts.etcd, "api", opts.addr, opts.addr, 60);
    log::info().msg("api ServiceDiscover Register");
  }
}

void ServiceDiscoverUnRegister() {
  std::lock_guard lk(mu);
  UnRegisterLocked();
}

void StopGRPC() {
  std::lock_guard lk(mu);
  UnRegisterLocked();
  if (!arpcServer) return;
  log::info().msg("api exiting. wait grpc...");
  auto g = graceful;
  auto s = arpcServer;
  {
    // The middleware is closed and waited for from this thread, not from an I/O thread: a native
    // entry may be holding one (it runs there), and new requests must be refused meanwhile.
    asio::io_context here;
    auto busy = asio::make_work_guard(here);  // the wait for running handlers is no work of `here`
    asio::co_spawn(here, g->Shutdown(), [&busy](std::exception_ptr) { busy.reset(); });
    here.run();
  }
  asio::co_spawn(opts.io[0], s->Shutdown(), asio::use_future).get();
  log::info().msg("api exiting. wait serivce stop");
  servedWait.wait();
  log::info().msg("api exiting. grpc stop end2");
  arpcServer.reset();
  graceful.reset();
}

void BeginShutdown() {
  std::lock_guard lk(mu);
  shutting = true;
}

bool Serving() {
  std::lock_guard lk(mu);
  return arpcServer != nullptr;
}

}  // namespace quorbex::api::service
