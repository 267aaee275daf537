#pragma once
// The reverse proxy's handler of "/proxy/" and every path below it. Runs on the request's own
// I/O thread (no thread of its own): connects to the service, sends the request with the raw
// remainder of the path (path.h), and streams the answer back piece by piece.
//
//   unknown name                      503, empty body
//   no path after the name            404
//   refused path (path.h)             400, nothing sent upstream
//   Transfer-Encoding other than      400, nothing sent upstream, connection closed after it
//   exactly "chunked", or with a
//   Content-Length as well
//   service answers 101               502 (the Upgrade header is hop-by-hop: no tunnel here);
//                                     other interim answers (100, 102, 103) are skipped
//   unusable registered value         502
//   service down, slow or broken      502 (before any answer byte was sent); once the answer
//                                     has started, the client's connection is cut instead
//
// Upstream requests carry Host = the registered host, X-Forwarded-For with the client's address
// appended, and none of the hop-by-hop headers (Connection and those it names, Keep-Alive,
// Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade), which are dropped from the answer too. The
// request body is the one the front read (capped by its body limit); answer bodies are capped
// at `response_body_limit`; every wait on the service is bounded.
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

#include "common/http/server.h"
#include "internal/gateway/front/front.h"
#include "internal/gateway/proxy/table.h"

namespace quorbex::proxy {

struct ForwardOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Sending the request and waiting for the answer's header; also each later read of its body.
  std::chrono::milliseconds response_timeout{std::chrono::seconds(30)};
  // Each piece written to the client.
  std::chrono::milliseconds client_timeout{std::chrono::seconds(30)};
  uint64_t response_body_limit = 64ull << 20;
  // For https services: peers are verified against the system's trust store.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

std::shared_ptr<boost::asio::ssl::context> DefaultClientTls();

class Proxy {
 public:
  Proxy(const ProxyTable& table, const front::Layers& layers, ForwardOptions opts = {});
  boost::asio::awaitable<void> Serve(http::Exchange& ex) const;

 private:
  const ProxyTable& table_;
  const front::Layers& layers_;
  ForwardOptions opts_;
};

}  // namespace quorbex::proxy
