#pragma once
// The process-wide etcd client, service registration under a kept-alive lease, and the prefix
// watch that the gateway and the trigger run on the registrations.
//
//   etcd::Init();                                   // from the `etcds` setting; waits while refused
//   auto sd = etcd::ServiceDiscoverRegister("api", addr, addr, 60);
//   ...
//   etcd::ServiceDiscoverUnRegister(sd);            // key gone at once, lease revoked
//
//   auto w = etcd::EtcdWatchChange("/servicediscover/api/", true);
//   etcd::WatchItem it;
//   while (w->Next(it)) { switch (it.kind) { ... } }
//
// Everything here blocks its thread: run it on threads of its own, never on an I/O thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/baseservice/etcd/client.h"

namespace quorbex::etcd {

// ---- connection ----

// The `etcds` setting (registered when this function is first linked in and called).
std::string& EtcdsFlag();

struct InitOptions {
  std::chrono::milliseconds retry{1000};  // wait between probes while etcd refuses
};

// Connects `EtcdCli` from the `etcds` setting: logs "WAIT ETCD...", probes with a get of "?"
// (retried while the error says "refused" or etcd is still starting, without a leader or cutting
// connections; any other failure, such as refused credentials, is fatal "EtcdCli.Get"), logs
// "Connected ETCD.". Nothing if already connected. The log lines name the endpoints only.
void Init();
void Init(const Config& cfg, InitOptions opts = {});
// The connected client, or nullptr before Init.
std::shared_ptr<Client> EtcdCli();

// ---- registration ----

struct RegisterOptions {
  // Wait after a transient failure (etcd unreachable, no leader, a time-out) before retrying.
  std::chrono::milliseconds retry{1000};
  // Time between keep-alives; 0: a third of the lease's time to live.
  std::chrono::milliseconds keepalive_every{0};
  std::chrono::milliseconds request_timeout{5000};
};

// One registration: key "/servicediscover/" + name + "/" + addr, value `method`, under a lease that
// a task of its own keeps alive. When the lease is lost (expired, revoked) the task grants a new one
// and puts the key again; transient etcd failures are logged and retried every `retry`; only a
// permanent failure (refused credentials, a malformed request) ends the process.
class SDClient {
 public:
  SDClient(std::shared_ptr<Client> cli, std::string name, std::string addr, std::string method, int64_t ttl,
           RegisterOptions opts);
  ~SDClient();  // stops the lease task (without deleting the key) and waits for it
  SDClient(const SDClient&) = delete;
  SDClient& operator=(const SDClient&) = delete;

  const std::string& name() const { return name_; }
  const std::string& addr() const { return addr_; }
  std::string key() const { return "/servicediscover/" + name_ + "/" + addr_; }
  std::string method();
  int64_t LeaseID();
  // Grows by one each time the task had to grant a new lease; LeaseChangeWait blocks until it
  // differs from `seen` or the time passes, and returns the current count.
  uint64_t LeaseChanges();
  uint64_t LeaseChangeWait(uint64_t seen, std::chrono::milliseconds limit);

  // Stores a new value under the key and the current lease; failures are logged
  // ("servicediscover Method").
  void ServiceDiscoverSetMethod(std::string value, std::chrono::milliseconds timeout);
  // Stops the registration: no new lease and no new put once this returns, the key deleted
  // ("servicediscover Delete" on failure) and the lease revoked.
  void ServiceDiscoverUnRegister();

 private:
  void run();
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  std::shared_ptr<Client> cli_;
  const std::string name_, addr_;
  const int64_t ttl_;
  const RegisterOptions opts_;
  std::mutex mu_;  // held across the stop check and the put, so an unregistered key never returns
  std::condition_variable cv_;
  std::string method_;
  bool stop_ = false;
  bool quit_ = false;
  int64_t lease_ = 0;
  uint64_t lease_changes_ = 0;
  std::thread task_;
};

// Starts a registration on `EtcdCli` and returns at once.
std::shared_ptr<SDClient> ServiceDiscoverRegister(const std::string& name, const std::string& addr,
                                                  const std::string& value, int64_t ttl);
std::shared_ptr<SDClient> ServiceDiscoverRegister(std::shared_ptr<Client> cli, const std::string& name,
                                                  const std::string& addr, const std::string& value, int64_t ttl,
                                                  RegisterOptions opts = {});
// Nothing on an absent handle.
void ServiceDiscoverUnRegister(const std::shared_ptr<SDClient>& sd);

// ---- prefix watch ----

struct EtcdChangeKV {
  std::string Key;    // the etcd key with the watched prefix removed
  std::string Value;  // empty for a delete
  friend bool operator==(const EtcdChangeKV&, const EtcdChangeKV&) = default;
};

struct WatchItem {
  enum Kind { list, change, del } kind = list;
  std::map<std::string, std::string> List;  // kind list: every key (prefix removed) and value
  EtcdChangeKV KV;                          // kind change or del
};

struct WatchOptions {
  std::chrono::milliseconds retry{1000};  // wait before listing or watching again after a failure
};

// The changes under one prefix, in etcd's order, one item at a time: first a whole list, then each
// put and delete; after the stream is cut (etcd restarted, compaction), a fresh whole list and the
// changes after it. The list is read first and the watch starts at the revision after it, so no
// change is lost and none is seen twice. One queue for all three kinds keeps a put and a later
// delete of the same key in their order.
class EtcdWatch {
 public:
  EtcdWatch(std::shared_ptr<Client> cli, std::string prefix, bool with_prefix, WatchOptions opts);
  ~EtcdWatch();  // Close()
  EtcdWatch(const EtcdWatch&) = delete;
  EtcdWatch& operator=(const EtcdWatch&) = delete;

  // Takes the next item; waits without limit, or up to `limit`. False on time-out or after Close.
  bool Next(WatchItem& out, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Stops the watcher task (within about a second) and wakes every waiter.
  void Close();
  bool closed();

 private:
  void run();
  bool put(WatchItem item);  // waits for room; false once closed
  std::shared_ptr<Client> cli_;
  const std::string prefix_;
  const bool with_prefix_;
  const WatchOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<WatchItem> slot_;  // room for one item, so the watcher runs at most one ahead
  bool closed_ = false;
  std::thread task_;
};

// Probes etcd with a get of "?" (fatal "etcd ping" on failure) and starts watching `prefix` on
// `EtcdCli` (on `cli` in the second form).
std::shared_ptr<EtcdWatch> EtcdWatchChange(const std::string& prefix, bool with_prefix);
std::shared_ptr<EtcdWatch> EtcdWatchChange(std::shared_ptr<Client> cli, const std::string& prefix,
                                           bool with_prefix, WatchOptions opts = {});

}  // namespace quorbex::etcd
