#pragma once
// The api's RPC client of the trigger program: one Connection, owned by the api node, dialled in
// the background at start.
//
//   trigger::Connection trig;
//   trig.StartDial(io.get_executor(), trigger::TriggerAddrFlag());   // returns at once; logs "api WAIT trigger..."
//   ...
//   if (auto cli = trig.Get()) co_await cli->Notify("/start", requ, std::chrono::seconds(3));
//
// The client is absent until the dial succeeded and never replaced afterwards (it reconnects by
// itself). The dial waits while the trigger refuses; any other dial error (an empty or bad
// `triggerAddr` among them) ends the program ("connect arpc fail").
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/rpc/client.h"

namespace quorbex::trigger {

// The `triggerAddr` setting ("ip:port").
std::string& TriggerAddrFlag();

// Every member may be called from any thread.
class Connection {
 public:
  // The client, or null before the dial succeeded.
  rpc::ClientPtr Get() const;
  // Waits up to `limit` for the client; null on time-out.
  rpc::ClientPtr Wait(std::chrono::milliseconds limit) const;
  // Dials `addr`; returns once connected (at once when connected already). Blocks: never call it
  // on one of the executor's threads.
  void Dial(rpc::Executor ex, const std::string& addr);
  // Dial on a thread of its own; returns at once. The thread keeps what it needs alive itself.
  void StartDial(rpc::Executor ex, const std::string& addr);

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    rpc::ClientPtr cli;
  };
  static void DialInto(const std::shared_ptr<State>& st, rpc::Executor ex, const std::string& addr);
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace quorbex::trigger
