/*
 * Turns the stop signals into an ordinary function call: they are blocked, one thread takes them
 * with sigwait, and the exit function then runs outside any signal handler, so it may lock,
 * allocate and wait.
 */
#include "common/rpc/handle_exit.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/base/log.h"

namespace quorbex::rpc {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string_view StopSignalText(int sig) {
  switch (sig) {
    case SIGINT: return "func on sigint Ctrl-C...";
    case SIGQUIT: return "func on sigquit Ctrl-\\...";
    case SIGHUP: return "func on sighup...";
    case SIGTERM: return "func on sigterm...";
    default: return "";
  }
}

void HandleExit(const std::function<void()>& on_exit) {
  BlockStopSignals();
  sigset_t set = StopSet();
  int sig = 0;
  // A failed wait or a signal without a text goes round again.
  while (sigwait(&set, &sig) != 0 || StopSignalText(sig).empty()) {
  }
  log::info().msg(StopSignalText(sig));
  // The signals stay blocked: a second one waits, pending, until the process ends.
  if (on_exit) on_exit();
  // _Exit runs no static destructors or atexit functions, which other running threads could
  // collide with, so the stdio buffers are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace quorbex::rpc
