#include "admitto/common/common.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "admitto/common/plog.h"
#include "common/base/flags.h"
#include "common/baseservice/etcd/client.h"
#include "common/baseservice/etcd/etcd.h"
#include "common/varflag/serviceaddr.h"

namespace quorbex::admitto::common {

std::string& ServiceAddr() { return varflag::ServiceAddr(); }

// The same setting as the other programs' etcd connection, registered by the etcd package.
std::string& Etcds() { return etcd::EtcdsFlag(); }

std::string& VerifySecretkey() {
  static std::string& v = flags::String("verifySecretkey", "", "verify secret key");
  return v;
}

namespace {
// Registered when a program links this file, as the other modules' settings are ("etcds" is
// registered by the etcd package itself, whose global may not be constructed yet at this point).
[[maybe_unused]] const std::string& key_registered = VerifySecretkey();
}  // namespace

void CheckServiceAddr() {
  auto problem = varflag::ServiceAddrProblem(ServiceAddr());
  if (!problem.empty()) plog::Fatal(problem);
}

void CheckSecretkey() {
  if (VerifySecretkey().empty()) plog::Fatal("please set verifySecretkey");
}

int64_t NowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
std::shared_ptr<etcd::Client> g_cli;
}

etcd::Client* EtcdCli() { return g_cli.get(); }

void EtcdInit() {
  if (g_cli) return;
  etcd::Config cfg = etcd::ParseEtcds(Etcds());
  plog::Println("start connect etcd:", etcd::EndpointsText(cfg));
  cfg.dial_timeout = std::chrono::seconds(15);
  auto c = etcd::Client::New(std::move(cfg));
  if (!c.ok()) plog::Fatal("clientv3.New", c.error());
  for (;;) {
    auto r = c.value()->Get("?", false, std::chrono::milliseconds(0));
    if (r.ok()) break;
    if (r.error().text().find("refused") == std::string::npos) plog::Fatal("EtcdCli.Get", r.error());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  g_cli = std::move(c.value());
}

void Reg2etcd(std::string_view address, std::string_view name) {
  plog::Println("Reg2etcd", name, address);
  if (!g_cli) plog::Fatal("Reg2etcd: etcd not connected");
  std::string key = "/proxy/";
  key.append(name);
  auto r = g_cli->Put(key, std::string(address), 0, std::chrono::milliseconds(0));
  if (!r.ok()) plog::Fatal(r.error());
}

// ---- stop signals ----

namespace {
sigset_t stop_set() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&s, sig);
  return s;
}
}  // namespace

void BlockStopSignals() {
  sigset_t s = stop_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void HandleExit(const std::function<void()>& on_exit) {
  sigset_t s = stop_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  int sig = 0;
  while (sigwait(&s, &sig) != 0) {
  }
  const char* name = sig == SIGINT    ? "SIGINT"
                     : sig == SIGQUIT ? "SIGQUIT"
                     : sig == SIGHUP  ? "SIGHUP"
                                      : "SIGTERM";
  plog::Println(std::string("HandleExit ") + name);
  on_exit();
  std::exit(1);
}

}  // namespace quorbex::admitto::common
