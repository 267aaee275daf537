#include "internal/gateway/front/cors.h"

#include <boost/beast/core/string.hpp>

#include <array>

namespace quorbex::front {

namespace bhttp = boost::beast::http;
using boost::beast::iequals;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::array<std::string_view, 5> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE"};
constexpr std::array<std::string_view, 4> kHeaders = {"Authorization", "Content-Type", "User-Agent", "Accept"};

template <class List>
bool Has(const List& l, std::string_view v, bool nocase) {
  for (auto x : l)
    if (nocase ? iequals(x, v) : x == v) return true;
  return false;
}

}  // namespace

std::vector<std::string> ParseOrigins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view o = Trim(list.substr(0, comma));
    if (!o.empty()) out.emplace_back(o);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool Cors::Listed(std::string_view origin) const {
  // Origins are compared as sent: scheme and host are lower case in a browser's Origin header.
  for (const auto& o : origins_)
    if (iequals(o, origin)) return true;
  return false;
}

bool Cors::IsPreflight(const bhttp::fields& req, std::string_view method) {
  return method == "OPTIONS" && req.count(bhttp::field::origin) &&
         req.count(bhttp::field::access_control_request_method);
}

void AddVary(bhttp::fields& res, std::string_view token) {
  auto it = res.find(bhttp::field::vary);
  if (it == res.end()) {
    res.set(bhttp::field::vary, token);
    return;
  }
  std::string_view cur = it->value();
  std::string_view rest = cur;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (iequals(Trim(rest.substr(0, comma)), token)) return;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string v(cur);
  v += ", ";
  v += token;
  res.set(bhttp::field::vary, v);
}

void Cors::Decorate(const bhttp::fields& req, bhttp::fields& res) const {
  auto it = req.find(bhttp::field::origin);
  if (it == req.end()) return;
  AddVary(res, "Origin");
  if (!Listed(it->value())) return;
  res.set(bhttp::field::access_control_allow_origin, it->value());
  res.set(bhttp::field::access_control_allow_credentials, "true");
}

void Cors::Preflight(const bhttp::fields& req, bhttp::fields& res) const {
  AddVary(res, "Origin");
  AddVary(res, "Access-Control-Request-Method");
  AddVary(res, "Access-Control-Request-Headers");
  auto origin = req.find(bhttp::field::origin);
  if (origin == req.end() || !Listed(origin->value())) return;
  std::string_view method = Trim(req[bhttp::field::access_control_request_method]);
  if (!Has(kMethods, method, false)) return;
  std::string_view asked = req[bhttp::field::access_control_request_headers];
  std::string allowed;
  while (!asked.empty()) {
    size_t comma = asked.find(',');
    std::string_view h = Trim(asked.substr(0, comma));
    if (!h.empty()) {
      if (!Has(kHeaders, h, true)) return;
      if (!allowed.empty()) allowed += ", ";
      allowed += h;
    }
    if (comma == std::string_view::npos) break;
    asked.remove_prefix(comma + 1);
  }
  res.set(bhttp::field::access_control_allow_origin, origin->value());
  res.set(bhttp::field::access_control_allow_credentials, "true");
  res.set(bhttp::field::access_control_allow_methods, method);
  if (!allowed.empty()) res.set(bhttp::field::access_control_allow_headers, allowed);
}

}  // namespace quorbex::front
