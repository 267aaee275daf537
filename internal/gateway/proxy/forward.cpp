#include "internal/gateway/proxy/forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <iterator>
#include <optional>
#include <vector>

#include "common/base/log.h"
#include "internal/gateway/proxy/path.h"

namespace quorbex::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",          "Transfer-Encoding", "Upgrade"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header names a Connection header lists: hop-by-hop as well.
std::vector<std::string> ConnectionTokens(const bhttp::fields& f) {
  std::vector<std::string> out;
  for (auto it = f.find(bhttp::field::connection); it != f.end() && it->name() == bhttp::field::connection; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view t = Trim(v.substr(0, comma));
      if (!t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool Dropped(std::string_view name, const std::vector<std::string>& named) {
  for (auto h : kHopByHop)
    if (beast::iequals(h, name)) return true;
  for (const auto& n : named)
    if (beast::iequals(n, name)) return true;
  return false;
}

void CopyEndToEnd(const bhttp::fields& from, bhttp::fields& to) {
  auto named = ConnectionTokens(from);
  for (const auto& f : from) {
    if (Dropped(f.name_string(), named)) continue;
    to.insert(f.name_string(), f.value());
  }
}

// Interim answers skipped before the final one; a service that sends more is broken.
constexpr int kMaxInterim = 8;

// Whether the request's body framing is one the front and the service can only read alike: no
// Transfer-Encoding, or exactly "chunked" and no Content-Length. Any other coding, a list of
// them, or both headers could be read one way here and another way upstream.
bool PlainFraming(const http::Request& req) {
  auto te = req.equal_range(bhttp::field::transfer_encoding);
  if (te.first == te.second) return true;
  if (req.count(bhttp::field::content_length)) return false;
  if (std::next(te.first) != te.second) return false;
  return beast::iequals(Trim(te.first->value()), "chunked");
}

asio::awaitable<void> Answer(http::Exchange& ex, unsigned status, std::string body = "") {
  std::string_view type = body.empty() ? "" : "text/plain; charset=utf-8";
  co_await ex.respond(status, std::move(body), type);
}

template <class S>
asio::awaitable<void> Relay(S& s, http::Exchange& ex, bhttp::request<bhttp::string_body>& up,
                            const ForwardOptions& o, const front::Layers& layers, const std::string& name) {
  auto& low = beast::get_lowest_layer(s);
  low.expires_after(o.response_timeout);
  auto [wec, wn] = co_await bhttp::async_write(s, up, as_tuple(use_awaitable));
  beast::flat_buffer fb;
  const bool head = ex.method() == bhttp::verb::head;
  // Interim answers (100, 102, 103) come before the final one and are no answer to relay; a 101
  // would hand the connection over to another protocol, and nothing here carries one.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  beast::error_code hec = wec;
  for (int interim = 0; !hec; ++interim) {
    parser.emplace();
    parser->body_limit(o.response_body_limit);
    if (head) parser->skip(true);
    low.expires_after(o.response_timeout);
    std::tie(hec, std::ignore) = co_await bhttp::async_read_header(s, fb, *parser, as_tuple(use_awaitable));
    if (hec) break;
    unsigned status = parser->get().result_int();
    if (status == 101) {
      hec = bhttp::error::bad_status;
      break;
    }
    if (status >= 200) break;
    if (interim == kMaxInterim) hec = bhttp::error::bad_status;
  }
  if (hec) {
    log::warn().str("name", name).err(hec.message()).msg("gateway proxy upstream");
    co_await Answer(ex, 502);
    co_return;
  }
  auto& p = *parser;
  const auto& uh = p.get();
  bhttp::response_header<> h;
  h.result(uh.result_int());
  h.reason(uh.reason());
  CopyEndToEnd(uh.base(), h);
  front::Encoding enc = layers.StreamHeader(ex.request(), h);
  const bool has_body = !p.is_done();
  if (head || !has_body) enc = front::Encoding::none;
  if (enc != front::Encoding::none) {
    h.erase(bhttp::field::content_length);
    h.set(bhttp::field::content_encoding, front::EncodingName(enc));
    h.set(bhttp::field::transfer_encoding, "chunked");
  } else if (has_body && !uh.has_content_length()) {
    h.set(bhttp::field::transfer_encoding, "chunked");
  }
  if (Error e = co_await ex.write_header(std::move(h), o.client_timeout)) {
    log::warn().str("name", name).err(e).msg("gateway proxy client");
    co_return;
  }

  std::optional<front::StreamCompressor> z;
  if (enc != front::Encoding::none) z.emplace(enc);
  std::vector<char> buf(64 * 1024);
  std::string out;
  while (!p.is_done()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    low.expires_after(o.response_timeout);
    auto [ec, n] = co_await bhttp::async_read(s, fb, p, as_tuple(use_awaitable));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // The answer has started: the client's connection is cut (the body stays incomplete).
      log::warn().str("name", name).err(ec.message()).msg("gateway proxy upstream body");
      co_return;
    }
    size_t got = buf.size() - p.get().body().size;
    if (!got) continue;
    std::string_view piece(buf.data(), got);
    if (z) {
      out.clear();
      if (z->Write(piece, out)) co_return;
      piece = out;
    }
    if (co_await ex.write_body(piece, o.client_timeout)) co_return;
  }
  if (z) {
    out.clear();
    if (z->Finish(out)) co_return;
    if (co_await ex.write_body(out, o.client_timeout)) co_return;
  }
  co_await ex.finish_body(o.client_timeout);
}

}  // namespace

std::shared_ptr<asio::ssl::context> DefaultClientTls() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

Proxy::Proxy(const ProxyTable& table, const front::Layers& layers, ForwardOptions opts)
    : table_(table), layers_(layers), opts_(std::move(opts)) {
  if (!opts_.tls) opts_.tls = DefaultClientTls();
}

asio::awaitable<void> Proxy::Serve(http::Exchange& ex) const {
  if (!PlainFraming(ex.request())) {
    // What follows on the connection cannot be told apart from a next request: close after.
    ex.request().keep_alive(false);
    co_await Answer(ex, 400, "400 Bad Request\n");
    co_return;
  }
  ProxyTarget t = SplitProxyTarget(ex.target());
  if (t.kind == ProxyTarget::refused) {
    co_await Answer(ex, 400, "400 Bad Request\n");
    co_return;
  }
  if (t.kind == ProxyTarget::not_found) {
    co_await Answer(ex, 404, "404 page not found\n");
    co_return;
  }
  auto snap = table_.Snapshot();
  auto it = snap->find(t.name);
  if (it == snap->end()) {
    co_await Answer(ex, 503);
    co_return;
  }
  const Upstream& u = it->second;
  if (!u.usable) {
    co_await Answer(ex, 502);
    co_return;
  }

  http::Request& req = ex.request();
  bhttp::request<bhttp::string_body> up;
  if (req.method() == bhttp::verb::unknown)
    up.method_string(req.method_string());
  else
    up.method(req.method());
  up.target(t.target);
  up.version(11);
  CopyEndToEnd(req.base(), up);
  up.set(bhttp::field::host, u.host);
  // The front answered any 100-continue and read the body already; the service would send an
  // interim 100 that is no answer to relay.
  up.erase(bhttp::field::expect);
  std::string xff(req["X-Forwarded-For"]);
  std::string ip = ex.remote().address().to_string();
  up.set("X-Forwarded-For", xff.empty() ? ip : xff + ", " + ip);
  up.keep_alive(false);
  up.body() = std::move(req.body());
  up.prepare_payload();

  auto exr = co_await asio::this_coro::executor;
  tcp::resolver resolver(exr);
  auto [rec, results] = co_await resolver.async_resolve(u.connect_host, u.port, as_tuple(use_awaitable));
  if (rec) {
    log::warn().str("name", t.name).err(rec.message()).msg("gateway proxy resolve");
    co_await Answer(ex, 502);
    co_return;
  }
  beast::tcp_stream tcps(exr);
  tcps.expires_after(opts_.connect_timeout);
  auto [cec, ep] = co_await tcps.async_connect(results, as_tuple(use_awaitable));
  if (cec) {
    log::warn().str("name", t.name).err(cec.message()).msg("gateway proxy connect");
    co_await Answer(ex, 502);
    co_return;
  }
  if (!u.tls) {
    co_await Relay(tcps, ex, up, opts_, layers_, t.name);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> ss(std::move(tcps), *opts_.tls);
  SSL_set_tlsext_host_name(ss.native_handle(), u.connect_host.c_str());
  ss.set_verify_mode(asio::ssl::verify_peer);
  ss.set_verify_callback(asio::ssl::host_name_verification(u.connect_host));
  beast::get_lowest_layer(ss).expires_after(opts_.connect_timeout);
  auto [hec] = co_await ss.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  if (hec) {
    log::warn().str("name", t.name).err(hec.message()).msg("gateway proxy tls");
    co_await Answer(ex, 502);
    co_return;
  }
  co_await Relay(ss, ex, up, opts_, layers_, t.name);
}

}  // namespace quorbex::proxy
