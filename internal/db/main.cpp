// The db program: one db node serving "/GetAndLock" and "/PutAndUnlock" over its store file, or,
// with any of the resharding settings, the offline resharding mode.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/base/flags.h"
#include "common/base/log.h"
#include "common/rpc/graceful.h"
#include "common/rpc/handle_exit.h"
#include "common/rpc/iopool.h"
#include "common/rpc/server.h"
#include "common/varflag/serviceaddr.h"
#include "common/version/version.h"
#include "internal/db/newdb/newdb.h"
#include "internal/db/service/rpc.h"
#include "internal/db/service/service.h"
#include "internal/db/setup/setup.h"

namespace {

using namespace quorbex;
namespace asio = boost::asio;

void Line(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The I/O threads: requests are coroutines, so a few threads serve any number of connections.
size_t IoThreads() { return std::clamp<size_t>(rpc::UsableCores() / 4, 1, 2); }

}  // namespace

int main(int argc, char** argv) {
  rpc::BlockStopSignals();
  std::string& addr = varflag::ServiceAddr();
  int64_t& timeout = flags::Int("timeout", 10, "timeout minute");
  std::string& dbo = flags::String("dbo", "", "oldlist => 127.0.0.1:6001,127.0.0.1:6002");
  std::string& dbn = flags::String("dbn", "", "newlist => 127.0.0.1:6001,127.0.0.1:6002");
  bool& dbt = flags::Bool("dbt", false, "is test mod");
  flags::Parse(argc, argv);
  version::PrintBanner();

  if (dbt || !dbo.empty() || !dbn.empty()) return newdb::Run(dbo, dbn, dbt);

  varflag::CheckServiceAddr();
  // The RPC layer's record codec is CBOR for every program.

  // Each I/O thread runs a context of its own and the connections are spread over them: a
  // connection's requests, its replies and a lock handed to a waiter on a connection of the same
  // thread need no hand-off between threads.
  const size_t io_threads = IoThreads();
  rpc::IoPool pool(io_threads, rpc::SpareCoreSpin(io_threads));
  asio::io_context& io = pool.at(0);

  // Init: the store file (checked against the address), the backup endpoint, the commit task.
  auto svc = std::make_unique<service::Service>(io.get_executor(),
                                                service::WrapStore(setup::initdb(addr)), timeout);

  auto server = rpc::Server::Create(io.get_executor());
  auto graceful = service::RegisterDBServer(*svc, *server);
  server->SpreadConnections(pool.executors());
  auto acceptor = rpc::Server::Listen(io.get_executor(), addr);
  if (!acceptor.ok()) log::fatal().err(acceptor.error()).msg("listen ServiceAddr");
  std::promise<void> served;
  auto serve_done = served.get_future();
  asio::co_spawn(
      io,
      [server, acc = std::move(acceptor.value()), &served]() mutable -> asio::awaitable<void> {
        Error e = co_await server->Serve(std::move(acc));
        Line("grpcServer.Serve " + (e ? e.text() : std::string("server closed")));
        served.set_value();
      },
      asio::detached);
  Line("svr start " + addr);

  rpc::HandleExit([&] {
    Line("svr stop");
    // Gets parked on a lock would wait for a put that the stopping server refuses: end them.
    svc->StopWaits();
    asio::co_spawn(io, graceful->Shutdown(), asio::use_future).get();
    asio::co_spawn(io, server->Shutdown(std::chrono::seconds(5)), asio::use_future).get();
    server->Stop();
    serve_done.wait();
    setup::StopBackup();
    svc->UnInit();
    Line("svr stop ok");
  });
}
