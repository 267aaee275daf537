#pragma once
// Helpers for multi-process tests: free loopback ports, child processes that are always stopped,
// and a throw-away etcd server.
//
//   quorbex::testsupport::Etcd etcd;            // starts /usr/bin/etcd on free loopback ports
//   std::string ep = etcd.endpoint();           // "http://127.0.0.1:PORT"
//   etcd.ctl({"put", "k", "v"});                // runs etcdctl against it, returns its output
//   etcd.stop(); etcd.start();                  // same data folder and ports
//
//   quorbex::testsupport::Process p({"/path/to/bin", "-flag", "x"});
//   p.wait_output("listening", std::chrono::seconds(5));
//   int status = p.stop();                      // SIGTERM, then SIGKILL after a grace time
//
// Every child gets PR_SET_PDEATHSIG, so a crashed test binary does not leave it running; create
// them from the thread that lives as long as they do (a test body is fine).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorbex::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read and closed).
uint16_t FreePort();
// Whether something accepts TCP connections on 127.0.0.1:port within the limit (tries every 20 ms).
bool WaitConnectable(uint16_t port, std::chrono::milliseconds limit);

// A fresh temporary folder under $TMPDIR or /tmp, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file ("" when it cannot be read); writes a file whole (true on success).
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);

// A child process whose standard output and standard error go to one log file.
class Process {
 public:
  struct Options {
    std::string cwd;                      // working folder; empty: the test's own
    std::string log_path;                 // empty: a file in a private temporary folder
    std::vector<std::string> extra_env;   // "NAME=value" entries added to the environment
  };
  explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
  Process(std::vector<std::string> argv, Options opts);
  ~Process();  // stop() if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` (SIGTERM by default), waits up to `grace`, then SIGKILL to the child's whole
  // process group (so its own children end too). Returns the wait status
  // (as from waitpid) of the child, or the one already collected.
  int stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the child to end by itself; nullopt on time-out (the child is left running).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Everything the child printed so far.
  std::string output() const;
  // Waits until the output holds `text`; false on time-out or when the child ended without it.
  bool wait_output(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string log_path_;
  std::optional<TempDir> own_dir_;
};

// Exit code of a wait status from Process (-1 when the child ended by a signal).
int ExitCode(int wait_status);

// Runs a program to its end and returns its output (stdout and stderr together) and exit code.
struct RunResult {
  int exit_code = -1;
  std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A single-member etcd cluster in a temporary data folder, on free loopback ports.
class Etcd {
 public:
  Etcd();   // starts it and waits until it answers; throws std::runtime_error on failure
  ~Etcd();  // stops it and removes the data folder
  Etcd(const Etcd&) = delete;
  Etcd& operator=(const Etcd&) = delete;

  std::string endpoint() const;  // "http://127.0.0.1:PORT"
  uint16_t client_port() const { return client_port_; }
  void stop();
  void start();  // again, with the same data and ports; waits until it answers
  bool running() const { return proc_.has_value(); }

  // Runs etcdctl against this server with `args`; returns its output, throws on a non-zero exit.
  // `user` ("name:password") authenticates when given.
  std::string ctl(const std::vector<std::string>& args, const std::string& user = "") const;
  RunResult try_ctl(const std::vector<std::string>& args, const std::string& user = "") const;

  // Creates the user "root" with `root_password`, grants it the root role and enables auth.
  void enable_auth(const std::string& root_password);

 private:
  bool wait_ready(std::chrono::milliseconds limit) const;
  TempDir dir_;
  uint16_t client_port_ = 0;
  uint16_t peer_port_ = 0;
  std::optional<Process> proc_;
};

}  // namespace quorbex::testsupport
