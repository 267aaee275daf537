#pragma once
// An etcd v3 client over etcd's JSON gateway (POST /v3/...), on libcurl. Every call blocks its
// thread, so callers run it on threads of their own. Safe for concurrent use.
//
// Why the JSON gateway and not gRPC: Debian ships no etcd gRPC stubs for C++, the gateway is on by
// default on every etcd client port, and the few calls the system makes (range, put, delete,
// lease grant/keep-alive/revoke, watch, authenticate) map one to one onto it.
//
// With a user name, the client authenticates first and sends the token with every call; when etcd
// answers "invalid auth token" (tokens die with an etcd restart or after their TTL) it
// authenticates again once and repeats the call. On a transport failure it tries the next
// endpoint of the list.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/http/client.h"

namespace quorbex::etcd {

struct Config {
  std::vector<std::string> endpoints;
  std::string user;
  std::string password;
  std::chrono::milliseconds dial_timeout{15000};
};

// The `etcds` text: endpoints separated by ";", optionally "@" user ":" password. Split at every
// "@": the first piece holds the endpoints; the second, split at every ":", the user name and the
// password. Further pieces and parts are ignored.
Config ParseEtcds(std::string_view text);
// The endpoint list alone, for log lines (never the user name or password).
std::string EndpointsText(const Config& c);

// How a failed call failed, for callers that retry.
enum class Fault {
  none,
  refused,    // transport: the peer refused the connection
  transient,  // transport failure, time-out, no leader, etcd busy or restarting
  not_found,  // the lease named in the call does not exist (expired or revoked)
  permanent,  // refused credentials, permission denied, a malformed request
};

struct KV {
  std::string key;
  std::string value;
  int64_t mod_revision = 0;
  int64_t lease = 0;
};

struct GetResult {
  std::vector<KV> kvs;
  int64_t revision = 0;  // the store's revision when the range was read
};

struct WatchEvent {
  bool is_delete = false;
  KV kv;
};

// How a call ended; `fault` says whether retrying can help.
struct CallStatus {
  Error err;
  Fault fault = Fault::none;
};

class Client {
 public:
  // Checks the configuration; does not touch the network.
  static Result<std::shared_ptr<Client>> New(Config c);

  const Config& config() const { return cfg_; }

  // timeout 0: none (the dial time-out still applies).
  using ms = std::chrono::milliseconds;
  Result<GetResult> Get(const std::string& key, bool prefix, ms timeout = ms(10000), Fault* fault = nullptr);
  // Returns the revision of the put.
  Result<int64_t> Put(const std::string& key, const std::string& value, int64_t lease = 0, ms timeout = ms(10000),
                      Fault* fault = nullptr);
  // Returns how many keys were deleted.
  Result<int64_t> Delete(const std::string& key, bool prefix = false, ms timeout = ms(10000), Fault* fault = nullptr);
  // Returns the new lease ID.
  Result<int64_t> Grant(int64_t ttl_seconds, ms timeout = ms(10000), Fault* fault = nullptr);
  // One keep-alive round; returns the lease's remaining TTL, 0 when the lease no longer exists.
  Result<int64_t> KeepAliveOnce(int64_t lease, ms timeout = ms(10000), Fault* fault = nullptr);
  Error Revoke(int64_t lease, ms timeout = ms(10000), Fault* fault = nullptr);

  // Watches `key` (or every key under it with `prefix`) from `start_revision` (0: from now).
  // Blocks until the stream ends, `on_events` returns false, or `should_stop` returns true (asked
  // about once a second). Returns why it ended: empty after a stop asked for by the caller.
  CallStatus Watch(const std::string& key, bool prefix, int64_t start_revision,
                   const std::function<bool(const std::vector<WatchEvent>&)>& on_events,
                   const std::function<bool()>& should_stop);

 private:
  explicit Client(Config c);
  struct Reply {
    std::string body;
    CallStatus st;
    bool transport = false;  // no answer came: another endpoint may do better
  };
  // POSTs a JSON body to a gateway path, with failover and re-authentication.
  Reply call(std::string_view path, const std::string& body, ms timeout);
  Reply post_once(const std::string& endpoint, std::string_view path, const std::string& body, ms timeout,
                  const std::string& token);
  CallStatus authenticate(const std::string& endpoint, std::string& token_out);
  std::string token();
  size_t current_endpoint();
  void endpoint_failed(size_t i);

  Config cfg_;
  http::Client http_;
  std::mutex mu_;
  std::string token_;
  size_t current_ = 0;
};

// Base64 as the JSON gateway carries keys and values (exposed for tests).
std::string Base64Encode(std::string_view in);
Result<std::string> Base64Decode(std::string_view in);
// The end of the key range of a prefix: the prefix with its last byte incremented (trailing 0xff
// bytes dropped); "\0" (every key) when nothing is left.
std::string PrefixEnd(std::string_view prefix);

}  // namespace quorbex::etcd
