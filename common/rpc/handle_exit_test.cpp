/*
 * Tests the stop sequence mostly in forked children, because HandleExit ends the process it runs
 * in. Three pipes join parent and child: one reports that the child is ready, one carries what its
 * exit function writes, one its standard error. The parent signals the child, reads both outputs
 * to their end, reaps it and checks text and status. The SIGPIPE test runs in the test process
 * itself.
 */
#include "common/rpc/handle_exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace quorbex::rpc {
namespace {

// End of file comes only when every copy of the write end is closed, so the parent must close its
// own copies before it calls this.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void WriteText(int fd, const char* s) { (void)!::write(fd, s, std::strlen(s)); }

struct Outcome {
  int status = -1;
  std::string events;  // what the exit function wrote
  std::string log;     // the child's standard error
};

// Runs HandleExit in a child with another thread running, sends `sig` (and a second SIGTERM once
// the exit function has begun, when `twice`).
Outcome RunChild(int sig, bool twice) {
  int events[2], errs[2], ready[2];
  EXPECT_EQ(::pipe(events), 0);
  EXPECT_EQ(::pipe(errs), 0);
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errs[1], 2);
    ::close(events[0]);
    ::close(errs[0]);
    ::close(ready[0]);
    BlockStopSignals();
    std::thread worker([] {
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    worker.detach();
    // Sent only after the mask is set: a signal arriving sooner would end the child by its default
    // action.
    WriteText(ready[1], "r");
    HandleExit([&] {
      WriteText(events[1], "begin ");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      WriteText(events[1], "end");
    });
  }
  ::close(events[1]);
  ::close(errs[1]);
  ::close(ready[1]);
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, sig);
  Outcome o;
  if (twice) {
    char b[6];
    // These six bytes are "begin " and show that the exit function is running, so the SIGTERM
    // falls into its 300 ms sleep.
    EXPECT_EQ(::read(events[0], b, 6), 6);
    o.events.assign(b, 6);
    ::kill(pid, SIGTERM);
  }
  o.events += ReadAll(events[0]);
  o.log = ReadAll(errs[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Death by a signal gives 128 plus its number, 143 for SIGTERM, which differs from the expected
  // 1.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::close(events[0]);
  ::close(errs[0]);
  ::close(ready[0]);
  return o;
}

TEST(HandleExit, EachStopSignalRunsTheExitFunctionThenExitsWithOne) {
  struct Case {
    int sig;
    std::string text;
  } cases[] = {
      {SIGINT, "func on sigint Ctrl-C..."},
      {SIGQUIT, "func on sigquit Ctrl-\\\\..."},  // as JSON escapes the single backslash
      {SIGHUP, "func on sighup..."},
      {SIGTERM, "func on sigterm..."},
  };
  for (const auto& k : cases) {
    Outcome o = RunChild(k.sig, false);
    EXPECT_EQ(o.status, 1) << k.text;
    EXPECT_EQ(o.events, "begin end") << k.text;
    EXPECT_NE(o.log.find("\"m\":\"" + k.text + "\""), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("\"l\":\"info\""), std::string::npos) << o.log;
  }
  EXPECT_EQ(StopSignalText(SIGQUIT), "func on sigquit Ctrl-\\...");
}

TEST(HandleExit, SecondSignalDoesNotCutTheExitFunctionShort) {
  // Without the blocked mask the SIGTERM would kill the child in its sleep: status 143 and no
  // "end".
  Outcome o = RunChild(SIGINT, true);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.events, "begin end");
}

TEST(HandleExit, SigpipeIsIgnored) {
  BlockStopSignals();
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  EXPECT_EQ(::write(p[1], "x", 1), -1);  // EPIPE instead of the signal's default ending
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);
  // The mask belongs to this thread and would outlast the test, so the stop signals are unblocked
  // again.
  sigset_t none;
  sigemptyset(&none);
  sigaddset(&none, SIGINT);
  sigaddset(&none, SIGQUIT);
  sigaddset(&none, SIGHUP);
  sigaddset(&none, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &none, nullptr);
}

}  // namespace
}  // namespace quorbex::rpc
