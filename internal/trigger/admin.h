#pragma once
// The administrative HTTP endpoints of the trigger. Each is guarded by one secret of the task
// file in force, given in the query: "key" for "/upd", "/cmd" and "/cat"; "pwd" for "/js", "/lua"
// and "/star"; "chk" for "/call". An empty configured secret matches nothing. Secrets are compared
// in constant time and never logged or echoed. The secret and the origin are checked from the head:
// a request refused by them is answered before its body is read.
//
// Cross-origin rule: a request whose Origin names neither this server's own host nor one of the
// allowed origins is refused with 403; an allowed origin is echoed (never "*") with credentials
// allowed and "Vary: Origin"; preflights are answered here and may be cached for 12 hours.
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/http/server.h"
#include "internal/trigger/app.h"

namespace quorbex::trigger {

// "a,b , c" -> {"a","b","c"}; empty entries dropped.
std::vector<std::string> ParseOrigins(std::string_view list);

class Admin {
 public:
  Admin(App& app, std::vector<std::string> allowed_origins);
  void Register(http::Server& srv);

 private:
  using Body = boost::asio::awaitable<void>;
  Body Serve(http::Exchange& ex, std::string_view route);
  // Whether the cross-origin layer let the request through (else it answered).
  boost::asio::awaitable<bool> Cors(http::Exchange& ex, http::Response& base);
  boost::asio::awaitable<void> Answer(http::Exchange& ex, http::Response& base, unsigned status,
                                      std::string body);

  App& app_;
  std::vector<std::string> origins_;
  boost::asio::thread_pool updates_{1};  // a task-file swap waits and writes: off the I/O threads
};

}  // namespace quorbex::trigger
