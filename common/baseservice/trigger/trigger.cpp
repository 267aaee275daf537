#include "common/baseservice/trigger/trigger.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base/flags.h"
#include "common/base/log.h"
#include "common/rpc/dial.h"

namespace quorbex::trigger {
namespace {

std::string& g_addr = flags::String("triggerAddr", "", "ip:port");

std::mutex g_mu;
std::condition_variable g_cv;
// Lives to the end of the process and is never destroyed: its executor's io_context may be gone
// by the time static destructors run.
rpc::ClientPtr& g_cli = *new rpc::ClientPtr;

}  // namespace

std::string& TriggerAddrFlag() { return g_addr; }

rpc::ClientPtr TimerCli() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_cli;
}

rpc::ClientPtr WaitTimerCli(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(g_mu);
  g_cv.wait_for(lk, limit, [] { return g_cli != nullptr; });
  return g_cli;
}

void Init(rpc::Executor ex) { Init(ex, g_addr); }

void Init(rpc::Executor ex, const std::string& addr) {
  if (TimerCli()) return;
  log::info().str("addr", addr).msg("api WAIT trigger...");
  rpc::ClientPtr cli = rpc::ARPCDial(ex, addr);
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_cli) g_cli = std::move(cli);
  }
  g_cv.notify_all();
}

void StartInit(rpc::Executor ex) {
  std::string addr = g_addr;
  std::thread([ex, addr] { Init(ex, addr); }).detach();
}

}  // namespace quorbex::trigger
