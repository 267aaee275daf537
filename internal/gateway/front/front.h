#pragma once
// The layers around the gateway's routes, outermost first: compression, cross-origin, routes.
//
//   front::Layers layers(front::ParseOrigins(allow));
//   http::ServerOptions o;
//   o.on_respond = layers.Filter();          // every whole response passes both layers
//   http::Server srv(ex, o);
//   srv.route("/ws", layers.Wrap(handler));  // preflights are answered before the handler
//
// Every response carries "Vary: Accept-Encoding". A body is compressed when the request asks for
// gzip or deflate (compress.h), carries no Upgrade header, and the response has a body that is
// not encoded already (a Content-Encoding from an upstream is left alone, never encoded twice).
// Streamed responses (the reverse proxy) ask StreamEncoding for the same decision and compress
// their pieces themselves.
#include <functional>

#include "common/http/server.h"
#include "internal/gateway/front/compress.h"
#include "internal/gateway/front/cors.h"

namespace quorbex::front {

class Layers {
 public:
  explicit Layers(std::vector<std::string> origins) : cors_(std::move(origins)) {}

  // For http::ServerOptions::on_respond.
  std::function<void(const http::Request&, http::Response&)> Filter() const;
  void Apply(const http::Request& req, http::Response& res) const;
  http::Handler Wrap(http::Handler h) const;

  // Cross-origin headers and Vary of a streamed response, and the encoding its body gets
  // (`none` when the header says the body is encoded already or carries no body).
  Encoding StreamHeader(const http::Request& req, boost::beast::http::response_header<>& res) const;

  const Cors& cors() const { return cors_; }

 private:
  Encoding Decide(const http::Request& req, const boost::beast::http::response_header<>& res) const;
  Cors cors_;
};

}  // namespace quorbex::front
