#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/http/server.h"
#include "internal/gateway/proxy/forward.h"
#include "internal/gateway/proxy/path.h"
#include "internal/gateway/proxy/table.h"

namespace quorbex::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

TEST(SplitProxyTarget, RawRemainderOrRefusal) {
  struct Case {
    const char* target;
    ProxyTarget::Kind kind;
    const char* name;
    const char* forwarded;
  } cases[] = {
      {"/proxy/login/auth", ProxyTarget::ok, "login", "/auth"},
      {"/proxy/login/auth?a=1&b=%20x", ProxyTarget::ok, "login", "/auth?a=1&b=%20x"},
      {"/proxy/guest/", ProxyTarget::ok, "guest", "/"},
      {"/proxy/guest/a%20b/c", ProxyTarget::ok, "guest", "/a%20b/c"},
      {"/proxy/x/y?q=%0D%0A", ProxyTarget::ok, "x", "/y?q=%0D%0A"},  // the query travels raw
      {"/proxy/login", ProxyTarget::not_found, "", ""},
      {"/proxy//auth", ProxyTarget::not_found, "", ""},
      {"/proxy/login/a%0D%0AX-Evil:%201", ProxyTarget::refused, "", ""},
      {"/proxy/lo%0Agin/auth", ProxyTarget::refused, "", ""},
      {"/proxy/login/../admin", ProxyTarget::refused, "", ""},
      {"/proxy/login/%2e%2E/admin", ProxyTarget::refused, "", ""},
      {"/proxy/../auth", ProxyTarget::refused, "", ""},
      {"/proxy/login/a%2Fb", ProxyTarget::refused, "", ""},
      {"/proxy/lo%2fgin/auth", ProxyTarget::refused, "", ""},
      {"/proxy/login/a%zzb", ProxyTarget::refused, "", ""},
      {"/proxy/login/a%2", ProxyTarget::refused, "", ""},
      {"/proxy/login/a#frag", ProxyTarget::refused, "", ""},
  };
  for (const auto& c : cases) {
    ProxyTarget t = SplitProxyTarget(c.target);
    EXPECT_EQ(t.kind, c.kind) << c.target;
    if (c.kind == ProxyTarget::ok) {
      EXPECT_EQ(t.name, c.name) << c.target;
      EXPECT_EQ(t.target, c.forwarded) << c.target;
    }
  }
}

TEST(ParseUpstream, OnlyHttpAndHttpsHosts) {
  struct Case {
    const char* value;
    bool usable, tls;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://127.0.0.1:6101", true, false, "127.0.0.1", "6101"},
      {"https://auth.example", true, true, "auth.example", "443"},
      {"http://[::1]:8080", true, false, "::1", "8080"},
      {"127.0.0.1:6101", false, false, "", ""},
      {"ftp://127.0.0.1:21", false, false, "", ""},
      {"file:///etc/passwd", false, false, "", ""},
      {"http://", false, false, "", ""},
      {"http://host/path", false, false, "", ""},
      {"http://user@host", false, false, "", ""},
      {"http://host:99999", false, false, "", ""},
      {"http://host:", false, false, "", ""},
  };
  for (const auto& c : cases) {
    Upstream u = ParseUpstream(c.value);
    EXPECT_EQ(u.usable, c.usable) << c.value;
    EXPECT_EQ(u.schemeHost, c.value);
    if (c.usable) {
      EXPECT_EQ(u.tls, c.tls) << c.value;
      EXPECT_EQ(u.connect_host, c.host) << c.value;
      EXPECT_EQ(u.port, c.port) << c.value;
    }
  }
}

TEST(ProxyTable, ListChangeDeleteSwapWholeTables) {
  ProxyTable t;
  t.ApplyList({{"login", "http://10.0.0.1:1"}, {"guest", "http://10.0.0.2:2"}});
  auto before = t.Snapshot();
  t.ApplyList({{"login", "http://10.0.0.3:3"}});
  // A request that took the old table keeps a whole one.
  EXPECT_EQ(before->size(), 2u);
  EXPECT_EQ(t.Snapshot()->size(), 1u);
  EXPECT_EQ(t.Snapshot()->at("login").schemeHost, "http://10.0.0.3:3");
  t.ApplyChange("guest", "ftp://x");
  t.ApplyChange("login", "http://10.0.0.4:4");
  EXPECT_FALSE(t.Snapshot()->at("guest").usable);
  EXPECT_EQ(t.Printed(), "---------------\nguest ---> ftp://x\nlogin ---> http://10.0.0.4:4\n");
  t.ApplyDelete("guest");
  t.ApplyDelete("nobody");
  EXPECT_EQ(t.Printed(), "---------------\nlogin ---> http://10.0.0.4:4\n");
}

// A service behind the proxy that records what reached it.
struct Upstream_ {
  struct Seen {
    std::string method, target, host, xff, connection, custom, keepalive, body;
  };
  asio::io_context io;
  http::Server srv{io.get_executor()};
  std::mutex mu;
  std::vector<Seen> seen;
  std::thread th;

  Upstream_() {
    srv.fallback([this](http::Exchange& ex) -> asio::awaitable<void> {
      auto& r = ex.request();
      {
        std::lock_guard lk(mu);
        seen.push_back({std::string(r.method_string()), std::string(r.target()), std::string(r[bhttp::field::host]),
                        std::string(r["X-Forwarded-For"]), std::string(r[bhttp::field::connection]),
                        std::string(r["X-Custom"]), std::string(r["X-Hop"]), r.body()});
      }
      if (ex.path() == "/big") {
        bhttp::response_header<> h;
        h.result(200);
        h.set(bhttp::field::content_type, "text/plain");
        h.set("Keep-Alive", "timeout=5");
        h.set("X-Answer", "yes");
        h.set(bhttp::field::transfer_encoding, "chunked");
        co_await ex.write_header(std::move(h), std::chrono::seconds(5));
        for (int i = 0; i < 200; ++i) co_await ex.write_body(std::string(1000, static_cast<char>('a' + i % 26)), std::chrono::seconds(5));
        co_await ex.finish_body(std::chrono::seconds(5));
        co_return;
      }
      http::Response res{bhttp::status::created, 11};
      res.set("X-Answer", "yes");
      res.body() = "echo:" + r.body();
      co_await ex.respond(std::move(res));
    });
    EXPECT_FALSE(srv.listen("127.0.0.1:0"));
    srv.start();
    th = std::thread([this] { io.run(); });
  }
  ~Upstream_() {
    srv.shutdown(std::chrono::seconds(1));
    io.stop();
    th.join();
  }
  std::string addr() { return "127.0.0.1:" + std::to_string(srv.port()); }
  size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

struct Gateway {
  asio::io_context io;
  front::Layers layers{{}};
  ProxyTable table;
  Proxy proxy;
  std::unique_ptr<http::Server> srv;
  std::thread th;
  explicit Gateway(ForwardOptions o = {}) : proxy(table, layers, o) {
    http::ServerOptions so;
    so.on_respond = layers.Filter();
    srv = std::make_unique<http::Server>(io.get_executor(), so);
    srv->route_prefix("/proxy/", layers.Wrap([this](http::Exchange& ex) { return proxy.Serve(ex); }));
    EXPECT_FALSE(srv->listen("127.0.0.1:0"));
    srv->start();
    th = std::thread([this] { io.run(); });
  }
  ~Gateway() {
    srv->shutdown(std::chrono::seconds(1));
    io.stop();
    th.join();
  }
};

bhttp::response<bhttp::string_body> Send(uint16_t port, const std::string& raw) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(raw));
  beast::flat_buffer b;
  beast::error_code ec;
  for (;;) {  // past interim answers (100 Continue)
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res, ec);
    EXPECT_FALSE(ec) << ec.message() << " for " << raw;
    if (ec || res.result_int() >= 200) return res;
  }
}

std::string Gunzip(std::string_view z) {
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? out : "<broken>";
}

TEST(Proxy, ForwardsRawPathHostAndForwardedFor) {
  Upstream_ up;
  Gateway gw;
  gw.table.ApplyList({{"login", "http://" + up.addr()}});
  auto res = Send(gw.srv->port(),
                  "POST /proxy/login/auth?x=%20y HTTP/1.1\r\nHost: gw.example\r\nX-Custom: kept\r\n"
                  "X-Forwarded-For: 10.9.9.9\r\nConnection: close, X-Hop\r\nX-Hop: secret\r\n"
                  "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "echo:hello");
  EXPECT_EQ(res["X-Answer"], "yes");
  ASSERT_EQ(up.count(), 1u);
  auto s = up.seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/auth?x=%20y");
  EXPECT_EQ(s.host, up.addr());
  EXPECT_EQ(s.xff, "10.9.9.9, 127.0.0.1");
  EXPECT_EQ(s.custom, "kept");
  EXPECT_EQ(s.keepalive, "");  // named in Connection: hop-by-hop
  EXPECT_EQ(s.body, "hello");
}

TEST(Proxy, StreamsAndCompressesALargeAnswer) {
  Upstream_ up;
  Gateway gw;
  gw.table.ApplyList({{"guest", "http://" + up.addr()}});
  auto res = Send(gw.srv->port(), "GET /proxy/guest/big HTTP/1.1\r\nHost: g\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::content_encoding], "gzip");
  EXPECT_EQ(res[bhttp::field::vary], "Accept-Encoding");
  EXPECT_FALSE(res.count("Keep-Alive"));
  std::string want;
  for (int i = 0; i < 200; ++i) want += std::string(1000, static_cast<char>('a' + i % 26));
  EXPECT_EQ(Gunzip(res.body()), want);
  auto plain = Send(gw.srv->port(), "GET /proxy/guest/big HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(plain.body(), want);
  EXPECT_FALSE(plain.count(bhttp::field::content_encoding));
}

TEST(Proxy, RefusalsAndFailures) {
  Upstream_ up;
  ForwardOptions o;
  o.connect_timeout = std::chrono::seconds(2);
  Gateway gw(o);
  // A port nobody listens on: bound and closed again.
  uint16_t dead;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    dead = a.local_endpoint().port();
  }
  gw.table.ApplyList({{"login", "http://" + up.addr()},
                      {"down", "http://127.0.0.1:" + std::to_string(dead)},
                      {"odd", "gopher://127.0.0.1:70"}});
  struct Case {
    const char* target;
    unsigned status;
  } cases[] = {
      {"/proxy/x/y", 503},
      {"/proxy/down/auth", 502},
      {"/proxy/odd/auth", 502},
      {"/proxy/login", 404},
      {"/proxy/login/a%0D%0AX-Evil:%201", 400},
      {"/proxy/login/..", 400},
      {"/proxy/login/%2E%2E/etc", 400},
      {"/proxy/login/a%2Fb", 400},
  };
  for (const auto& c : cases) {
    auto res = Send(gw.srv->port(), std::string("GET ") + c.target + " HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (c.status == 503) {
      EXPECT_EQ(res.body(), "") << c.target;
    }
  }
  EXPECT_EQ(up.count(), 0u);  // nothing refused reached the service
  gw.table.ApplyDelete("login");
  EXPECT_EQ(Send(gw.srv->port(), "GET /proxy/login/auth HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n").result_int(), 503u);
}

// Body framings that a reader could take one way here and another way upstream: 400, nothing
// reaches the service, and the connection is not kept for a next request.
TEST(Proxy, AmbiguousFramingIsRefused) {
  Upstream_ up;
  Gateway gw;
  gw.table.ApplyList({{"login", "http://" + up.addr()}});
  const std::string head = "POST /proxy/login/auth HTTP/1.1\r\nHost: g\r\n";
  const std::string chunked_body = "4\r\nabcd\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers, body;
  } cases[] = {
      {"a list ending in identity", "Transfer-Encoding: chunked, identity\r\n", chunked_body},
      {"unknown coding and a length", "Transfer-Encoding: xchunked\r\nContent-Length: 4\r\n", "0\r\n\r\n"},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", chunked_body},
      {"identity alone", "Transfer-Encoding: identity\r\n", "abcd"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_body},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_body},
  };
  for (const auto& c : cases) {
    auto res = Send(gw.srv->port(), head + c.headers + "\r\n" + c.body);
    EXPECT_EQ(res.result_int(), 400) << c.name;
    EXPECT_FALSE(res.keep_alive()) << c.name;
  }
  EXPECT_EQ(up.count(), 0u);
  // Plain chunked is read here and sent on with its length.
  auto res = Send(gw.srv->port(), head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked_body);
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "echo:abcd");
}

// A service that answers every request with the same bytes and closes.
struct ScriptedService {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string answer;
  std::atomic<int> requests{0};
  std::atomic<bool> stopping{false};
  std::thread th;

  explicit ScriptedService(std::string a) : answer(std::move(a)) {
    th = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io);
        beast::error_code ec;
        acc.accept(s, ec);
        if (ec || stopping) return;
        asio::streambuf b;
        asio::read_until(s, b, "\r\n\r\n", ec);
        if (ec) continue;
        requests.fetch_add(1);
        asio::write(s, asio::buffer(answer), ec);
        // Held open a moment, as a tunnel would be.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~ScriptedService() {
    // A blocked accept is not woken by closing the socket: a connection of our own ends it.
    stopping = true;
    asio::ip::tcp::socket wake(io);
    beast::error_code ec;
    wake.connect(acc.local_endpoint(), ec);
    th.join();
  }
  std::string addr() { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
};

TEST(Proxy, InterimAnswersAreNeverTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    unsigned want;
    const char* body;
  } cases[] = {
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 502, ""},
      {"continue, then the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"early hints, then the answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"only interim answers", [] {
         std::string a;
         for (int i = 0; i < 20; ++i) a += "HTTP/1.1 100 Continue\r\n\r\n";
         return a;
       }(), 502, ""},
  };
  for (const auto& c : cases) {
    ScriptedService svc(c.answer);
    Gateway gw;
    gw.table.ApplyList({{"ws", "http://" + svc.addr()}});
    auto res = Send(gw.srv->port(),
                    "GET /proxy/ws/chat HTTP/1.1\r\nHost: g\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(res.result_int(), c.want) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
    EXPECT_EQ(svc.requests.load(), 1) << c.name;
  }
}

}  // namespace
}  // namespace quorbex::proxy
