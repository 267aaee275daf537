// The gateway program: game clients over "/ws" and "/htcpack", the reverse proxy under
// "/proxy/", behind the compression and cross-origin layers; the api nodes are found in etcd and
// dialled by the api link, which sends "/enter" on every connection.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>

#include "common/apilink/link.h"
#include "common/base/flags.h"
#include "common/base/log.h"
#include "common/baseservice/etcd/etcd.h"
#include "common/http/server.h"
#include "common/rpc/handle_exit.h"
#include "common/rpc/iopool.h"
#include "common/varflag/serialization.h"
#include "common/varflag/serviceaddr.h"
#include "common/version/version.h"
#include "internal/gateway/front/front.h"
#include "internal/gateway/gateways/gateways.h"
#include "internal/gateway/global/global.h"
#include "internal/gateway/proxy/forward.h"
#include "internal/gateway/proxy/table.h"
#include "internal/gateway/wsmgr/serve.h"

namespace {

using namespace quorbex;

// The local offset east of UTC as a sign and four digits, hours then minutes ("+0800").
std::string ZoneText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%z", &tm);
  return buf;
}

class LinkRouter : public wsmgr::ApiRouter {
 public:
  explicit LinkRouter(std::shared_ptr<apilink::Link> l) : link_(std::move(l)) {}
  rpc::ClientPtr Pick(std::string_view uid) override { return link_->Route(uid); }

 private:
  std::shared_ptr<apilink::Link> link_;
};

// A packed session lasts as long as its client keeps sending: the stop waits this long for
// running requests, then closes what is left.
constexpr auto kStopWait = std::chrono::seconds(10);

}  // namespace

int main(int argc, char** argv) {
  rpc::BlockStopSignals();
  std::string& addr = varflag::ServiceAddr();
  std::string& ssl = flags::String("ssl", "", "ssl file name (NAME.crt and NAME.key)");
  std::string& enter_pwd = flags::String("enterPwd", "", "password of the api's \"/enter\"");
  std::string& allow = flags::String("allowOrigins", "", "allowed browser origins, separated by commas");
  etcd::EtcdsFlag();
  serialization::Setting();
  gateway_global::VerifySecretkey();
  flags::Parse(argc, argv);
  if (Error e = serialization::SelectFromSetting()) log::fatal().err(e).msg("serialization");
  version::PrintBanner();
  varflag::CheckServiceAddr();
  // Neither secret has a built-in value: without them no login could be checked, and the api
  // nodes would refuse every connection.
  if (gateway_global::VerifySecretkey().empty()) log::fatal().msg("please set verifySecretkey");
  if (enter_pwd.empty()) log::fatal().msg("please set enterPwd");

  const int32_t tz = gateway_global::TimezoneSec();
  log::info().str("Zone", ZoneText()).num("TimezoneSec", tz).msg("gateway time info");

  etcd::Init();

  const size_t io_threads = std::clamp<size_t>(rpc::UsableCores() / 2, 1, 4);
  rpc::IoPool pool(io_threads, rpc::SpareCoreSpin(io_threads));

  wsmgr::Registry registry(gateway_global::VerifySecretkey());
  gateways::Init(&registry);

  proxy::ProxyTable table;
  proxy::ProxyWatch proxy_watch(etcd::EtcdCli(), table);

  front::Layers layers(front::ParseOrigins(allow));
  http::ServerOptions ho = wsmgr::ClientFrontOptions();
  ho.on_respond = layers.Filter();
  if (!ssl.empty()) {
    ho.cert_file = ssl + ".crt";
    ho.key_file = ssl + ".key";
  }
  http::Server httpservice(pool.at(0).get_executor(), ho);

  apilink::Options lo;
  lo.executors = pool.executors();
  lo.log_message = "gateway api addr";
  lo.enter_pwd = enter_pwd;
  lo.no_delay = true;
  auto link = apilink::Link::Create(etcd::EtcdCli(), lo);
  LinkRouter router(link);

  wsmgr::FrontDeps deps;
  deps.session.registry = &registry;
  deps.session.router = &router;
  deps.session.secret = gateway_global::VerifySecretkey();
  deps.session.cmd_timeout = std::chrono::seconds(gateway_global::WsTimeOutSec());
  deps.session.timezone_sec = tz;
  deps.session.send_limit = static_cast<size_t>(std::max<int64_t>(gateway_global::WsSendQueueBytes(), 0));
  wsmgr::LoginGate logging_in(static_cast<size_t>(std::max<int64_t>(gateway_global::WsMaxLoggingIn(), 0)));
  deps.logging_in = &logging_in;
  wsmgr::GiveBack give_back;
  deps.session.give_back = &give_back;
  deps.upgrade.allow_origins = layers.cors().origins();
  proxy::Proxy rp(table, layers);

  httpservice.route("/ws", layers.Wrap([&](http::Exchange& ex) { return wsmgr::ServeWs(ex, deps); }));
  httpservice.route("/htcpack", layers.Wrap([&](http::Exchange& ex) { return wsmgr::ServeHtcpack(ex, deps); }));
  httpservice.route_prefix("/proxy/", layers.Wrap([&](http::Exchange& ex) { return rp.Serve(ex); }));
  httpservice.fallback(layers.Wrap([](http::Exchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.respond(404, "404 page not found\n");
  }));
  // Each client connection stays on one thread of the pool: no strand on the frame path.
  {
    auto exs = pool.executors();
    httpservice.SpreadConnections(std::vector<boost::asio::any_io_executor>(exs.begin(), exs.end()));
  }
  if (Error e = httpservice.listen(addr)) log::fatal().err(e).msg("gateway httpservice");
  httpservice.start();

  link->Start();
  log::info().str("serviceAddr", addr).num("httpPort", httpservice.port()).msg("gateway start ...");

  rpc::HandleExit([&] {
    log::info().msg("gateway exiting...");
    log::info().msg("gateway exiting. wait http...");
    httpservice.shutdown(kStopWait);
    log::info().msg("gateway exiting. wait http done");
    log::info().msg("gateway exiting. wait serivce stop..");
    log::info().msg("gateway exiting. done");
    std::fflush(stdout);
    std::fflush(stderr);
  });
}
