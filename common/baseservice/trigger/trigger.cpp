/*
 * Shares one RPC client between the code that dials and the code that needs it. Dial connects on
 * the calling thread and StartDial on a detached one; both store the client in a shared state,
 * where Get reads it and Wait blocks for it.
 */
#include "common/baseservice/trigger/trigger.h"

#include <thread>

#include "common/base/flags.h"
#include "common/base/log.h"
#include "common/rpc/dial.h"

namespace quorbex::trigger {
namespace {

std::string& g_addr = flags::String("triggerAddr", "", "ip:port");

}  // namespace

std::string& TriggerAddrFlag() { return g_addr; }

rpc::ClientPtr Connection::Get() const {
  std::lock_guard lk(st_->mu);
  return st_->cli;
}

// Returns null when the limit passes without a client.
rpc::ClientPtr Connection::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, limit, [this] { return st_->cli != nullptr; });
  return st_->cli;
}

void Connection::Dial(rpc::Executor ex, const std::string& addr) { DialInto(st_, ex, addr); }

void Connection::StartDial(rpc::Executor ex, const std::string& addr) {
  // The thread holds its own reference to the state, so the Connection may be destroyed while
  // dialling continues.
  std::thread([st = st_, ex, addr] { DialInto(st, ex, addr); }).detach();
}

void Connection::DialInto(const std::shared_ptr<State>& st, rpc::Executor ex, const std::string& addr) {
  {
    std::lock_guard lk(st->mu);
    if (st->cli) return;
  }
  log::info().str("addr", addr).msg("api WAIT trigger...");
  rpc::ClientPtr cli = rpc::ARPCDial(ex, addr);
  {
    std::lock_guard lk(st->mu);
    // The lock is free during the dial, so another dial may have finished first; its client is
    // kept.
    if (!st->cli) st->cli = std::move(cli);
  }
  st->cv.notify_all();
}

}  // namespace quorbex::trigger
