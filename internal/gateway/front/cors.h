#pragma once
// The cross-origin layer of the client front. Only origins listed in `allowOrigins` get answer
// headers: their own origin is named (never "*", since credentials are allowed) and "Vary:
// Origin" tells caches that the answer depends on it. Any other origin gets no cross-origin
// header at all, so its browser withholds the answer from the page.
//
// Preflights (OPTIONS with Origin and Access-Control-Request-Method) are answered here, 204:
// with the allowed methods and headers when the origin is listed, the method is one of GET, HEAD,
// POST, PUT, DELETE and every requested header is one of Authorization, Content-Type,
// User-Agent, Accept; without any cross-origin header otherwise.
#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorbex::front {

// "a, b ,c" -> {"a", "b", "c"}; empty entries dropped.
std::vector<std::string> ParseOrigins(std::string_view list);

class Cors {
 public:
  explicit Cors(std::vector<std::string> origins) : origins_(std::move(origins)) {}

  bool Listed(std::string_view origin) const;
  static bool IsPreflight(const boost::beast::http::fields& req, std::string_view method);
  // The headers of a simple (non-preflight) answer.
  void Decorate(const boost::beast::http::fields& req, boost::beast::http::fields& res) const;
  // The headers of a preflight answer.
  void Preflight(const boost::beast::http::fields& req, boost::beast::http::fields& res) const;
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

// Appends `token` to the response's Vary list unless it is there already.
void AddVary(boost::beast::http::fields& res, std::string_view token);

}  // namespace quorbex::front
