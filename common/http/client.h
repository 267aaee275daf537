#pragma once
// Outbound HTTP through libcurl. Calls block the calling thread, so they belong on threads of
// their own (never on an I/O thread). A Client keeps a pool of curl handles, so connections are
// reused between requests; it is safe to use from many threads at once.
//
//   http::Client cli;                                   // TLS certificates verified
//   auto r = http::HTTPRequest(cli, "TRACE", url, "", std::chrono::seconds(30));
//   if (r.err) ... r.err.text() ...; else use r.status, r.body
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quorbex::http {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  // Trust anchors for TLS in place of the system's (a PEM file); empty: the system's store.
  std::string ca_file;
  // A response body larger than this ends the request with an error.
  uint64_t max_body = 512ull << 20;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{30000};  // whole request; 0: none
  // Streaming: when set, body bytes go here as they arrive instead of into the result; returning
  // false ends the request (error "aborted").
  std::function<bool(std::string_view)> on_data;
  // Asked about once a second and on every piece of data; returning true ends the request.
  std::function<bool()> should_stop;
};

struct ClientResult {
  std::string body;
  long status = 0;
  Error err;  // transport failure (no answer, time-out, aborted); the status is then 0
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ClientResult perform(const ClientRequest& req);
  const ClientOptions& options() const { return opts_; }

 private:
  void* take();
  void give(void* h);
  ClientOptions opts_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

// One request: method, URL, body (may be empty), time-out, optional extra headers.
ClientResult HTTPRequest(Client& cli, std::string_view method, const std::string& url, std::string_view body,
                         std::chrono::milliseconds timeout,
                         const std::map<std::string, std::string>* headers = nullptr);

// Percent-encodes every byte outside the unreserved set (RFC 3986) for use in a URL query.
std::string QueryEscape(std::string_view s);

}  // namespace quorbex::http
