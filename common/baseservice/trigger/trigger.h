#pragma once
// The api's RPC client of the trigger program (`TimerCli`), dialled in the background at start.
//
//   trigger::StartInit(io.get_executor());      // returns at once; logs "api WAIT trigger..."
//   ...
//   if (auto cli = trigger::TimerCli()) co_await cli->Notify("/start", requ, std::chrono::seconds(3));
//
// The client is absent until the dial succeeded and never replaced afterwards (it reconnects by
// itself). The dial waits while the trigger refuses; any other dial error (an empty or bad
// `triggerAddr` among them) ends the program ("connect arpc fail").
#include <chrono>
#include <string>

#include "common/rpc/client.h"

namespace quorbex::trigger {

// The `triggerAddr` setting ("ip:port").
std::string& TriggerAddrFlag();

rpc::ClientPtr TimerCli();

// Dials `triggerAddr` (or `addr`) into TimerCli; returns once connected. Blocks: never call it on
// one of the executor's threads.
void Init(rpc::Executor ex);
void Init(rpc::Executor ex, const std::string& addr);
// Runs Init on a thread of its own and returns at once.
void StartInit(rpc::Executor ex);

// Waits up to `limit` for TimerCli to exist; nullptr on time-out.
rpc::ClientPtr WaitTimerCli(std::chrono::milliseconds limit);

}  // namespace quorbex::trigger
