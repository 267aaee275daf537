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
#include "internal/api/push/push.h"
#include "internal/api/service/handlers.h"

namespace quorbex::api::service {

namespace asio = boost::asio;

namespace {

void UnRegisterLocked(ApiNode::Serving& st) {
  if (!st.registration) return;
  etcd::ServiceDiscoverUnRegister(st.registration);
  st.registration.reset();
  log::info().msg("api ServiceDiscover UnRegister");
}

}  // namespace

void RegisterAPIServer(ApiNode& node, const std::shared_ptr<rpc::Server>& server) {
  node.gateways().SetServer(server);
  auto g = rpc::GracefulStop::Create();
  node.serving().graceful = g;
  server->Use(g->middleware());
  // The RPC layer's default connect hook turns no-delay off. A "/call" reply follows the push of
  // its writes on the same connection, usually in a write of its own; with Nagle's algorithm the
  // reply would then wait for the gateway's delayed acknowledgement of the push.
  server->OnConnect([](rpc::ClientPtr c) -> rpc::Task<void> {
    c->SetNoDelay(true);
    co_return;
  });
  server->OnDisconnect([&node](rpc::ClientPtr c) -> rpc::Task<void> {
    node.gateways().Leave(c);
    co_return;
  });
  server->Handle("/gateway", [&node](rpc::Context& c) { return api::push::Identify(node.gateways(), c); });  // before "/enter": which gateway a connection is
  server->Handle("/enter", [&node](rpc::Context& c) { return Enter(node, c); });
  server->Handle("/call", [&node](rpc::Context& c) { return Call(node, c); });
  // A gateway's commands all come over its one connection: each "/call" starts on the I/O
  // threads in turn, where its run then stays. The other requests keep the order they came in.
  // A JavaScript run goes whole to its instance's thread from wherever its handler starts, so
  // its handler stays on the reader's thread until that thread is busy: a hop to another I/O
  // thread adds a wake-up there before the post to the instance (at 64 players 26.7-30.0k calls/s
  // staying, 25.9-27.0k spread), and only pays once the reader has no time left (at 1,000
  // players 23.5-23.8k always staying, 27.2-29.4k spread).
  server->SpreadRequests([&node](std::string_view method) -> std::optional<rpc::Executor> {
    if (method != "/call") return std::nullopt;
    if (node.dispatch().mainType() == script::ScriptType::scriptJS) return node.fleet().RequestLaneWhenBusy();
    return node.fleet().RequestLane();
  });
  server->Handle("/login", [&node](rpc::Context& c) { return Login(node, c); });
  server->Handle("/watch", [&node](rpc::Context& c) { return Watch(node, c); });
  server->Handle("/eval", [&node](rpc::Context& c) { return Eval(node, c); });
}

void ServeGRPC(ApiNode& node) {
  ApiNode::Serving& st = node.serving();
  std::lock_guard lk(st.mu);
  if (st.shutting) return;
  if (!node.Configured()) log::fatal().msg("api ServeGRPC before Configure");
  if (st.server) return;  // serving already
  const NodeOptions& opts = node.options();
  auto server = rpc::Server::Create(opts.io[0]);
  server->SpreadConnections(opts.io);
  st.server = server;
  RegisterAPIServer(node, server);
  auto acc = rpc::Server::Listen(opts.io[0], opts.addr);
  if (!acc.ok()) log::fatal().err(acc.error()).msg("listen serviceaddr");
  st.served = std::make_shared<std::promise<void>>();
  st.servedWait = st.served->get_future().share();
  asio::co_spawn(opts.io[0], server->Serve(std::move(acc.value())),
                 [done = st.served](std::exception_ptr, Error e) {
                   if (e) std::cout << "arpcServer.Serve" << e.text() << std::endl;
                   log::info().msg("api exiting. grpc stop end1");
                   done->set_value();
                 });
  if (opts.etcd) {
    st.registration = etcd::ServiceDiscoverRegister(opts.etcd, "api", opts.addr, opts.addr, 60);
    log::info().msg("api ServiceDiscover Register");
  }
}

void ServiceDiscoverUnRegister(ApiNode& node) {
  std::lock_guard lk(node.serving().mu);
  UnRegisterLocked(node.serving());
}

void StopGRPC(ApiNode& node) {
  ApiNode::Serving& st = node.serving();
  std::lock_guard lk(st.mu);
  UnRegisterLocked(st);
  if (!st.server) return;
  log::info().msg("api exiting. wait grpc...");
  auto g = st.graceful;
  auto s = st.server;
  {
    // The middleware is closed and waited for from this thread, not from an I/O thread: a native
    // entry may be holding one (it runs there), and new requests must be refused meanwhile.
    asio::io_context here;
    auto busy = asio::make_work_guard(here);  // the wait for running handlers is no work of `here`
    asio::co_spawn(here, g->Shutdown(), [&busy](std::exception_ptr) { busy.reset(); });
    here.run();
  }
  asio::co_spawn(node.options().io[0], s->Shutdown(), asio::use_future).get();
  log::info().msg("api exiting. wait serivce stop");
  st.servedWait.wait();
  log::info().msg("api exiting. grpc stop end2");
  // A stopped server has no connection to broadcast to; the broadcast target must not keep it
  // (and its I/O threads' strands) beyond the node's life.
  if (node.gateways().Server() == s) node.gateways().SetServer(nullptr);
  st.server.reset();
  st.graceful.reset();
}

void BeginShutdown(ApiNode& node) {
  std::lock_guard lk(node.serving().mu);
  node.serving().shutting = true;
}

bool Serving(ApiNode& node) {
  std::lock_guard lk(node.serving().mu);
  return node.serving().server != nullptr;
}

}  // namespace quorbex::api::service
