#pragma once
// Stop signals. A program calls BlockStopSignals first thing in main, before it starts any
// thread, so that every thread inherits the blocked mask and only the thread in HandleExit takes
// SIGINT, SIGQUIT, SIGHUP and SIGTERM. SIGPIPE is ignored (a write to a closed peer is an error
// value, not a signal).
//
//   int main(int argc, char** argv) {
//     rpc::BlockStopSignals();
//     ... start the io_context threads, serve ...
//     rpc::HandleExit([&] { graceful stop sequence });
//   }
#include <csignal>
#include <functional>
#include <string_view>

namespace quorbex::rpc {

void BlockStopSignals();

// The log text for a stop signal ("" for any other signal).
std::string_view StopSignalText(int sig);

// Waits for the first stop signal, logs it, runs `on_exit` to its end (further signals stay
// blocked and wait) and ends the process with status 1.
[[noreturn]] void HandleExit(const std::function<void()>& on_exit);

}  // namespace quorbex::rpc
