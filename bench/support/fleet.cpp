#include "bench/support/fleet.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quorbex::bench {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::Process;

namespace {

std::string Addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string Tail(const std::string& s, size_t n = 4000) { return s.size() > n ? s.substr(s.size() - n) : s; }

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::string bytes = testsupport::ReadFile(from);
  if (bytes.empty() || !testsupport::WriteFile(to, bytes)) return false;
  return ::chmod(to.c_str(), mode) == 0;
}

}  // namespace

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

Process& Fleet::Start(const std::string& name, std::vector<std::string> argv, const std::string& cwd) {
  Process::Options po;
  po.cwd = cwd;
  po.log_path = dir_.file(name + ".log");
  procs_.emplace_back(name, std::make_unique<Process>(std::move(argv), po));
  return *procs_.back().second;
}

void Fleet::Fail(const std::string& what, Process& p) {
  std::string out = Tail(p.output());
  // The destructor does not run for a constructor that throws: stop what runs here.
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) it->second->stop();
  throw std::runtime_error(what + "\n" + out);
}

Fleet::Fleet(FleetOptions o) : o_(std::move(o)), key_(RandomHex(24)) {
  // A thousand clients need a thousand descriptors here and in a gateway: the soft limit goes up
  // to the hard one, for this process and the programs it starts.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  const std::string bin = o_.bin_dir + "/";
  const std::string ufpwd = RandomHex(12), enter = RandomHex(12);

  uint16_t etcd_port = FreePort(), etcd_peer = FreePort();
  const std::string etcds = "http://" + Addr(etcd_port);
  Process& etcd = Start("etcd", {"/usr/bin/etcd", "--data-dir", dir_.file("etcd"), "--name", "bench",
                                 "--listen-client-urls", etcds, "--advertise-client-urls", etcds,
                                 "--listen-peer-urls", "http://" + Addr(etcd_peer),
                                 "--initial-advertise-peer-urls", "http://" + Addr(etcd_peer),
                                 "--initial-cluster", "bench=http://" + Addr(etcd_peer)});
  if (!testsupport::WaitConnectable(etcd_port, 30s)) Fail("etcd did not start", etcd);

  std::string dbn;
  for (int i = 0; i < o_.dbs; ++i) {
    db_addrs_.push_back(Addr(FreePort()));
    dbn += (i ? "," : "") + db_addrs_.back();
  }
  {
    Process& make = Start("newdb", {bin + "db", "-dbn", dbn}, dir_.path());
    auto st = make.wait(60s);
    if (!st || testsupport::ExitCode(*st) != 0) Fail("the store files were not made", make);
  }
  for (const std::string& a : db_addrs_) {
    Process& db = Start("db-" + a.substr(a.find(':') + 1), {bin + "db", "-serviceAddr", a}, dir_.path());
    if (!db.wait_output("svr start " + a, 60s)) Fail("db " + a + " did not start", db);
  }

  std::string files = dir_.file("files");
  ::mkdir(files.c_str(), 0700);
  if (!CopyFile(o_.bundle, files + "/main", 0600) || !CopyFile(bin + "api", files + "/api.restart", 0600) ||
      !testsupport::WriteFile(files + "/main.json", o_.json))
    throw std::runtime_error("cannot publish the bundle " + o_.bundle);
  uint16_t uf_port = FreePort();
  Process& uf = Start("updatefile", {bin + "updatefile", "-addr", Addr(uf_port), "-dir", files, "-pwd", ufpwd});
  if (!testsupport::WaitConnectable(uf_port, 30s)) Fail("the update-file server did not start", uf);

  for (int i = 0; i < o_.apis; ++i) {
    std::string work = dir_.file("api" + std::to_string(i));
    ::mkdir(work.c_str(), 0700);
    if (!CopyFile(bin + "api", work + "/api.restart", 0700)) throw std::runtime_error("cannot copy the api program");
    std::string addr = Addr(FreePort());
    std::vector<std::string> argv{work + "/api.restart", "-serviceAddr", addr, "-etcds", etcds, "-dbgrpc", dbn,
                                  "-updatefile", "http://" + Addr(uf_port) + "/", "-updatepwd", ufpwd,
                                  "-enterPwd", enter};
    argv.insert(argv.end(), o_.api_args.begin(), o_.api_args.end());
    Process& api = Start("api-" + addr.substr(addr.find(':') + 1), std::move(argv), work);
    if (!api.wait_output("api using script", 60s)) Fail("api " + addr + " did not load its bundle", api);
  }
  for (int i = 0; i < o_.gateways; ++i) {
    uint16_t port = FreePort();
    Process& gw = Start("gateway-" + std::to_string(port), {bin + "gateway", "-serviceAddr", Addr(port), "-etcds", etcds,
                                                            "-verifySecretkey", key_, "-enterPwd", enter});
    if (!gw.wait_output("gateway start ...", 60s)) Fail("gateway on " + std::to_string(port) + " did not start", gw);
    gateway_ports_.push_back(port);
  }
}

Fleet::~Fleet() {
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) it->second->stop();
}

std::string Fleet::LogTails() const {
  std::string out;
  for (const auto& [name, p] : procs_)
    if (name.rfind("api", 0) == 0 || name.rfind("gateway", 0) == 0) out += "--- " + name + "\n" + Tail(p->output(), 2000);
  return out;
}

std::vector<Fleet::Proc> Fleet::processes() const {
  std::vector<Proc> v;
  for (const auto& [name, p] : procs_)
    if (name != "newdb") v.push_back({name, p->pid()});
  return v;
}

}  // namespace quorbex::bench
