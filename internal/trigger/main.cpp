// The trigger program: delayed calls ("/start"), cron tasks from the task file, and the
// administrative HTTP endpoints. It reaches the api nodes through the api link, without "/enter".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "common/apilink/link.h"
#include "common/base/flags.h"
#include "common/base/log.h"
#include "common/baseservice/etcd/etcd.h"
#include "common/http/server.h"
#include "common/rpc/graceful.h"
#include "common/rpc/handle_exit.h"
#include "common/rpc/iopool.h"
#include "common/rpc/server.h"
#include "common/varflag/serviceaddr.h"
#include "common/version/version.h"
#include "internal/trigger/admin.h"
#include "internal/trigger/app.h"
#include "internal/trigger/timersvr/service.h"

namespace {

using namespace quorbex;
namespace asio = boost::asio;

void Out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  rpc::BlockStopSignals();
  std::string& configfile = flags::String("configfile", "", "config.yaml");
  std::string& addr = varflag::ServiceAddr();
  std::string& http_addr = flags::String("httpAddr", "", "ip:port");
  std::string& ssl = flags::String("ssl", "", "ssl file name (NAME.crt and NAME.key)");
  std::string& allow = flags::String("allowOrigins", "", "allowed browser origins, separated by commas");
  etcd::EtcdsFlag();
  flags::Parse(argc, argv);
  version::PrintBanner();

  varflag::CheckServiceAddr();
  etcd::Init();

  rpc::IoPool pool(2);
  asio::io_context& io = pool.at(0);

  apilink::Options lo;
  lo.executors = pool.executors();
  lo.log_message = "trigger api addr";
  auto link = apilink::Link::Create(etcd::EtcdCli(), lo);
  auto route = [link](std::string_view key) { return link->Route(key); };

  timersvr::Service svc(io.get_executor(), route);
  svc.Start();

  auto acceptor = rpc::Server::Listen(io.get_executor(), addr);
  if (!acceptor.ok()) log::fatal().err(acceptor.error()).msg("listen serviceAddr");
  http::ServerOptions ho;
  ho.read_timeout = std::chrono::seconds(10);
  ho.body_limit = 1024 * 1024;
  // Bodies read or handled at once, over all connections: beyond this a request gets 503.
  ho.bodies_limit = 16 * 1024 * 1024;
  if (!ssl.empty()) {
    ho.cert_file = ssl + ".crt";
    ho.key_file = ssl + ".key";
  }
  http::Server admin_http(io.get_executor(), ho);
  if (Error e = admin_http.listen(http_addr.empty() ? ":0" : http_addr)) log::fatal().err(e).msg("listen httpAddr");

  if (configfile.empty()) {
    std::fputs("please set configfile\n", stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(0);
  }

  // The RPC server with the graceful-stop guard and "/start".
  auto server = rpc::Server::Create(io.get_executor());
  auto graceful = timersvr::RegisterTimerServer(svc, *server);
  server->SpreadConnections(pool.executors());
  std::promise<void> served;
  auto serve_done = served.get_future();
  asio::co_spawn(
      io,
      [server, acc = std::move(acceptor.value()), &served]() mutable -> asio::awaitable<void> {
        Error e = co_await server->Serve(std::move(acc));
        if (e) Out("arpcServer.Serve " + e.text());
        served.set_value();
      },
      asio::detached);

  // The task file and its cron table, then the administrative endpoints.
  trigger::AppOptions ao;
  ao.configfile = configfile;
  trigger::App app(io.get_executor(), route, ao);
  if (Error e = app.LoadAtStart()) log::fatal().err(e).msg("configfile");
  trigger::Admin admin(app, trigger::ParseOrigins(allow));
  admin.Register(admin_http);
  admin_http.start();

  link->Start();
  log::info().str("serviceAddr", addr).num("httpPort", admin_http.port()).msg("trigger start ...");

  rpc::HandleExit([&] {
    log::info().msg("trigger exiting...");
    log::info().msg("trigger exiting. wait grpc...");
    asio::co_spawn(io, graceful->Shutdown(), asio::use_future).get();
    asio::co_spawn(io, server->Shutdown(std::chrono::seconds(5)), asio::use_future).get();
    server->Stop();
    log::info().msg("trigger exiting. wait grpc done");
    log::info().msg("trigger exiting. wait serivce stop..");
    serve_done.wait();
    log::info().msg("trigger exiting. done");
    svc.Stop();
  });
}
