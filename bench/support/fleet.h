#pragma once
// A fleet on loopback for the whole-system benchmarks, started from the built programs: etcd,
// db nodes (store files made by the db program's resharding mode), the update-file server with
// the bundle and its configuration, api nodes, gateways. Every process is stopped, newest first,
// when the Fleet goes; every start-up wait is bounded.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace quorbex::bench {

struct FleetOptions {
  std::string bin_dir;      // the built programs (db, api, gateway, updatefile)
  std::string bundle;       // the file published as "main"
  std::string json = "{}";  // published as "main.json"
  int dbs = 1, apis = 1, gateways = 1;
  std::vector<std::string> api_args;  // added to every api node's command line
};

class Fleet {
 public:
  // Starts everything and waits until each api node serves its bundle and each gateway runs.
  // Throws std::runtime_error (with the failing process's output) when something does not start.
  explicit Fleet(FleetOptions o);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const std::vector<std::string>& db_addrs() const { return db_addrs_; }
  const std::vector<uint16_t>& gateway_ports() const { return gateway_ports_; }
  // The signing key shared by the gateways (and a login program, were there one).
  const std::string& key() const { return key_; }

  struct Proc {
    std::string name;
    pid_t pid;
  };
  std::vector<Proc> processes() const;
  // The last lines each api node and gateway printed (for a report when clients get nowhere).
  std::string LogTails() const;

 private:
  testsupport::Process& Start(const std::string& name, std::vector<std::string> argv, const std::string& cwd = "");
  [[noreturn]] void Fail(const std::string& what, testsupport::Process& p);

  FleetOptions o_;
  testsupport::TempDir dir_;
  std::string key_;
  std::vector<std::string> db_addrs_;
  std::vector<uint16_t> gateway_ports_;
  std::vector<std::pair<std::string, std::unique_ptr<testsupport::Process>>> procs_;
};

// Resident memory of a process in KiB (VmRSS), or -1 when it cannot be read.
long RssKiB(pid_t pid);
// A random hex text of `bytes` random bytes.
std::string RandomHex(size_t bytes);

}  // namespace quorbex::bench
