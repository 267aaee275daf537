#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorbex::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log_path,
            const std::vector<std::string>& extra_env) {
  if (argv.empty()) throw std::runtime_error("spawn: empty argv");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("spawn: cannot open " + log_path);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw std::runtime_error("spawn: fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  return pid;
}

}  // namespace

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("FreePort: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("FreePort: bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitConnectable(uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorbex-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("TempDir: mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

Process::Process(std::vector<std::string> argv, Options opts) {
  if (opts.log_path.empty()) {
    own_dir_.emplace();
    log_path_ = own_dir_->file("output.log");
  } else {
    log_path_ = opts.log_path;
  }
  pid_ = spawn(argv, opts.cwd, log_path_, opts.extra_env);
}

Process::~Process() {
  if (!status_) stop(SIGKILL, std::chrono::seconds(5));
}

bool Process::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::stop(int sig, std::chrono::milliseconds grace) {
  if (!running()) return *status_;
  // The child leads a process group of its own: a kill takes what it started (a supervisor's
  // node, say) with it. The group is signalled while the unreaped leader still holds its number.
  if (sig == SIGKILL) ::kill(-pid_, SIGKILL);
  ::kill(pid_, sig);
  if (auto st = wait(grace)) return *st;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = st;
  return st;
}

std::string Process::output() const { return ReadFile(log_path_); }

bool Process::wait_output(const std::string& text, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (!running()) return output().find(text) != std::string::npos;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ExitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Process p(argv);
  RunResult r;
  auto st = p.wait(limit);
  r.exit_code = st ? ExitCode(*st) : ExitCode(p.stop(SIGKILL));
  r.output = p.output();
  return r;
}

Etcd::Etcd() {
  client_port_ = FreePort();
  peer_port_ = FreePort();
  while (peer_port_ == client_port_) peer_port_ = FreePort();
  start();
}

Etcd::~Etcd() { stop(); }

std::string Etcd::endpoint() const { return "http://127.0.0.1:" + std::to_string(client_port_); }

void Etcd::start() {
  if (proc_) return;
  std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  Process::Options o;
  o.log_path = dir_.file("etcd.log");
  proc_.emplace(std::vector<std::string>{"/usr/bin/etcd", "--name", "t", "--data-dir", dir_.file("data"),
                                         "--listen-client-urls", endpoint(), "--advertise-client-urls",
                                         endpoint(), "--listen-peer-urls", peer,
                                         "--initial-advertise-peer-urls", peer, "--initial-cluster",
                                         "t=" + peer, "--log-level", "warn", "--logger", "zap"},
                o);
  if (!wait_ready(std::chrono::seconds(20))) {
    std::string log = ReadFile(dir_.file("etcd.log"));
    proc_.reset();
    throw std::runtime_error("etcd did not start: " + log.substr(0, 2000));
  }
}

void Etcd::stop() {
  if (!proc_) return;
  proc_->stop(SIGTERM, std::chrono::seconds(10));
  proc_.reset();
}

bool Etcd::wait_ready(std::chrono::milliseconds limit) const {
  // A raw GET /health: etcd answers it only once it has a leader, also with auth enabled.
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(client_port_);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const char req[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        if (got.find("\"health\":\"true\"") != std::string::npos) {
          ::close(fd);
          return true;
        }
      }
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

RunResult Etcd::try_ctl(const std::vector<std::string>& args, const std::string& user) const {
  std::vector<std::string> argv{"/usr/bin/etcdctl", "--endpoints=" + endpoint()};
  if (!user.empty()) argv.push_back("--user=" + user);
  argv.insert(argv.end(), args.begin(), args.end());
  // etcdctl reads ETCDCTL_API from the environment; version 3 is its default.
  return RunProgram(argv);
}

std::string Etcd::ctl(const std::vector<std::string>& args, const std::string& user) const {
  RunResult r = try_ctl(args, user);
  if (r.exit_code != 0) throw std::runtime_error("etcdctl failed: " + r.output);
  return r.output;
}

void Etcd::enable_auth(const std::string& root_password) {
  ctl({"user", "add", "root:" + root_password});
  ctl({"user", "grant-role", "root", "root"});
  ctl({"auth", "enable"});
}

}  // namespace quorbex::testsupport
