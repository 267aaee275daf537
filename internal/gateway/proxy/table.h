#pragma once
// The table of services reachable under "/proxy/NAME/...": kept in step with etcd's keys under
// "/proxy/" (name = key without the prefix, value = "scheme://host[:port]" as the service
// registered it). Every change builds the next table aside and swaps it in one step, so a request
// sees the old table or the new one and a list never opens a window in which a listed name is
// missing. After every list, put and delete the table is printed on standard error:
//   ---------------
//   login ---> http://10.0.0.7:6101
//
// Only http and https values can be forwarded; any other value (no "://", another scheme, a
// path, user information or an empty host) stays in the table, so it is printed, but it is
// marked unusable and logged, and requests for it get 502.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/error.h"
#include "common/baseservice/etcd/etcd.h"

namespace quorbex::proxy {

inline constexpr std::string_view kProxyPrefix = "/proxy/";

struct Upstream {
  std::string schemeHost;  // the registered value, unchanged
  bool usable = false;
  bool tls = false;
  std::string host;  // authority as registered: the Host header sent upstream
  std::string connect_host;  // without brackets and port, for the resolver
  std::string port;
};

// Parses a registered value; `usable` false (and the reason in the error) when it cannot be
// forwarded.
Upstream ParseUpstream(std::string_view value, Error* why = nullptr);

class ProxyTable {
 public:
  using Map = std::map<std::string, Upstream, std::less<>>;
  ProxyTable();

  std::shared_ptr<const Map> Snapshot() const { return map_.load(); }

  void ApplyList(const std::map<std::string, std::string>& list);
  void ApplyChange(const std::string& name, const std::string& value);
  void ApplyDelete(const std::string& name);

  // The printed form of the table in use.
  std::string Printed() const;

 private:
  void Swap(std::shared_ptr<Map> next);
  std::mutex mu_;  // writers
  std::atomic<std::shared_ptr<const Map>> map_;
};

// `ProxyWatch`: watches "/proxy/" and keeps `table` current on a thread of its own until Stop.
class ProxyWatch {
 public:
  ProxyWatch(std::shared_ptr<etcd::Client> etcd, ProxyTable& table, etcd::WatchOptions opts = {});
  ~ProxyWatch();
  void Stop();

 private:
  ProxyTable& table_;
  std::shared_ptr<etcd::EtcdWatch> watch_;
  std::thread thread_;
};

}  // namespace quorbex::proxy
