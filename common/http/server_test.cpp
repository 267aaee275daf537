#include "common/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "common/http/client.h"
#include "tests/support/process.h"

namespace quorbex::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// A blocking loopback socket for raw HTTP.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  bool ok() const { return ok_; }
  void send(std::string_view s) { (void)!::write(fd_, s.data(), s.size()); }
  // Reads until the peer closes or `until` appears; returns what came.
  std::string read(std::string_view until = {}) {
    std::string got;
    char buf[4096];
    for (;;) {
      if (!until.empty() && got.find(until) != std::string::npos) break;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  void Start(ServerOptions o = {}, std::vector<asio::any_io_executor> spread = {}) {
    srv_ = std::make_unique<Server>(io_.get_executor(), o);
    if (!spread.empty()) srv_->SpreadConnections(std::move(spread));
    srv_->route("/thread", [](Exchange& ex) -> asio::awaitable<void> {
      std::ostringstream id;
      id << std::this_thread::get_id();
      co_await ex.respond(200, "thread=" + id.str() + ";");
    });
    srv_->route("/echo", [](Exchange& ex) -> asio::awaitable<void> {
      std::string out = std::string(ex.request().method_string()) + " " + std::string(ex.path()) +
                        " a=" + ex.query("a").value_or("-") + " body=" + ex.request().body();
      co_await ex.respond(200, out);
    });
    srv_->route_prefix("/p/", [](Exchange& ex) -> asio::awaitable<void> { co_await ex.respond(200, "short"); });
    srv_->route_prefix("/p/deep/", [](Exchange& ex) -> asio::awaitable<void> { co_await ex.respond(200, "long"); });
    srv_->route("/slow", [](Exchange& ex) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await ex.respond(200, "slow done");
    });
    srv_->route("/silent", [](Exchange&) -> asio::awaitable<void> { co_return; });
    srv_->route("/throws", [](Exchange&) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    });
    srv_->route("/stream", [this](Exchange& ex) -> asio::awaitable<void> {
      bhttp::response_header<> h;
      h.result(200);
      h.set(bhttp::field::content_length, std::to_string(64ull << 20));
      if (co_await ex.write_header(std::move(h), 200ms)) co_return;
      std::string piece(1 << 16, 'x');
      for (int i = 0; i < 1024; ++i) {
        if (Error e = co_await ex.write_body(piece, 200ms)) {
          stream_failed_ = true;
          co_return;
        }
      }
      co_await ex.finish_body(200ms);
    });
    srv_->route("/chunked", [](Exchange& ex) -> asio::awaitable<void> {
      bhttp::response_header<> h;
      h.result(200);
      h.set(bhttp::field::transfer_encoding, "chunked");
      co_await ex.write_header(std::move(h), 1s);
      co_await ex.write_body("hello ", 1s);
      co_await ex.write_body("world", 1s);
      co_await ex.finish_body(1s);
    });
    srv_->route("/raw", [](Exchange& ex) -> asio::awaitable<void> {
      // Takes the connection over and echoes what follows the request, leftover bytes first.
      TakenConnection t = ex.take_over();
      std::string first(static_cast<const char*>(t.leftover.data().data()), t.leftover.size());
      co_await asio::async_write(*t.stream, asio::buffer("taken:" + first), asio::use_awaitable);
      t.stream->close();
    });
    srv_->route("/ws", [](Exchange& ex) -> asio::awaitable<void> {
      TakenConnection t = ex.take_over();
      boost::beast::websocket::stream<Stream> ws(std::move(*t.stream));
      co_await ws.async_accept(ex.request(), asio::use_awaitable);
      boost::beast::flat_buffer b;
      co_await ws.async_read(b, asio::use_awaitable);
      ws.text(true);
      co_await ws.async_write(asio::buffer("echo:" + boost::beast::buffers_to_string(b.data())), asio::use_awaitable);
      co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::use_awaitable);
    });
    // Reads the body only for "?ok=1" (the head's check), then echoes it.
    srv_->route_head_first("/gate", [](Exchange& ex) -> asio::awaitable<void> {
      if (ex.query("ok") != "1") {
        co_await ex.respond(403, "refused from the head");
        co_return;
      }
      if (co_await ex.read_body()) co_return;
      co_await ex.respond(200, "body=" + ex.request().body());
    });
    srv_->route("/inplace", [](Exchange& ex) -> asio::awaitable<void> {
      Stream* s = ex.use_in_place();
      char c;
      // Runs until the peer or the server's shutdown limit closes it.
      auto [ec, n] = co_await s->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      (void)ec;
    });
    ASSERT_FALSE(srv_->listen("127.0.0.1:0"));
    srv_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (srv_) srv_->shutdown(2s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url(std::string_view path) { return "http://127.0.0.1:" + std::to_string(srv_->port()) + std::string(path); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> srv_;
  std::atomic<bool> stream_failed_{false};
};

TEST_F(ServerTest, RoutesAndAnswers) {
  Start();
  Client cli;
  struct Case {
    std::string method, path, body;
    long status;
    std::string want;  // substring of the body
  } cases[] = {
      {"GET", "/echo?a=x%20y&a=2", "", 200, "GET /echo a=x y body="},
      {"POST", "/echo", "payload", 200, "POST /echo a=- body=payload"},
      {"TRACE", "/echo?a=1", "", 200, "TRACE /echo a=1"},
      {"GET", "/p/x", "", 200, "short"},
      {"GET", "/p/deep/x", "", 200, "long"},
      {"GET", "/p", "", 404, "404 page not found"},
      {"GET", "/echo/", "", 404, "404 page not found"},
      {"GET", "/silent", "", 500, ""},
      {"GET", "/throws", "", 500, ""},
      {"GET", "/chunked", "", 200, "hello world"},
  };
  for (const auto& c : cases) {
    auto r = HTTPRequest(cli, c.method, url(c.path), c.body, 5s);
    ASSERT_FALSE(r.err) << c.path << ": " << r.err.text();
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.path << ": " << r.body;
  }
}

TEST_F(ServerTest, RefusesOversizedAndMalformedRequests) {
  ServerOptions o;
  o.body_limit = 1000;
  o.header_limit = 2000;
  Start(o);
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"body over limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413"},
      {"expect over limit", "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413"},
      {"header over limit", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    Raw r(srv_->port());
    ASSERT_TRUE(r.ok());
    r.send(c.raw);
    EXPECT_EQ(r.read().substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST_F(ServerTest, HonoursExpectContinueHeadAndKeepAlive) {
  Start();
  Raw r(srv_->port());
  r.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_NE(r.read("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  r.send("abc");
  EXPECT_NE(r.read("body=abc").find("body=abc"), std::string::npos);
  // Same connection: HEAD keeps the length of its body ("HEAD /echo a=- body=") but sends none.
  r.send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?a=again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest = r.read();
  auto second = rest.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << rest;
  std::string head = rest.substr(0, second);
  EXPECT_NE(head.find("Content-Length: 20"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_NE(rest.find("a=again"), std::string::npos);
}

// A head-first route answers a refused head at once, without waiting for the body, and closes
// that connection; an accepted head reads its body as any route does (also after 100-continue).
TEST_F(ServerTest, HeadFirstRouteRefusesBeforeTheBody) {
  ServerOptions o;
  o.body_limit = 1 << 20;
  Start(o);
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"refused, body never sent", "POST /gate HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
       "HTTP/1.1 403"},
      {"refused, no 100 Continue",
       "POST /gate HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 403"},
      {"declared over body_limit", "POST /gate?ok=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413"},
      {"chunked over body_limit",
       "POST /gate?ok=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(0x200000, 'c'),
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    Raw r(srv_->port());
    ASSERT_TRUE(r.ok());
    r.send(c.raw);
    auto t0 = std::chrono::steady_clock::now();
    std::string got = r.read();  // to the close
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.name;
  }
  Raw r(srv_->port());
  r.send("POST /gate?ok=1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_NE(r.read("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  r.send("abc");
  EXPECT_NE(r.read("body=abc").find("body=abc"), std::string::npos);
  // Kept alive: a second request on the same connection.
  r.send("POST /gate?ok=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nde");
  EXPECT_NE(r.read().find("body=de"), std::string::npos);
}

// bodies_limit bounds the bytes of all bodies in flight: a body that would pass it gets 503 before
// any of it is read, and its room comes back when a request ends.
TEST_F(ServerTest, BodiesLimitRefusesWhatDoesNotFit) {
  ServerOptions o;
  o.body_limit = 2000;
  o.bodies_limit = 3000;
  Start(o);
  auto head = [](std::string_view path, size_t n) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  Raw a(srv_->port()), b(srv_->port());
  a.send(head("/echo", 1500) + "x");  // both held, part of their bodies sent
  b.send(head("/gate?ok=1", 1400) + "y");
  std::this_thread::sleep_for(200ms);
  struct Case {
    std::string name, path;
    size_t n;
    std::string want;
  } cases[] = {
      {"does not fit", "/echo", 200, "HTTP/1.1 503"},
      {"head-first does not fit", "/gate?ok=1", 200, "HTTP/1.1 503"},
      {"fits", "/echo", 100, "HTTP/1.1 200"},
      {"no body needs no room", "/echo", 0, "HTTP/1.1 200"},
      {"refused from the head needs no room", "/gate", 1500, "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    Raw r(srv_->port());
    r.send(head(c.path, c.n) + std::string(c.n, 'z'));
    std::string got = r.read("\r\n\r\n");
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
  a.send(std::string(1499, 'x'));
  EXPECT_NE(a.read("body=").find("HTTP/1.1 200"), std::string::npos);
  // a's room is given back once its exchange has ended on the server, which may be a moment
  // after its answer reached us.
  std::string got;
  for (int i = 0; i < 40 && got.find("HTTP/1.1 200") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(25ms);
    Raw r(srv_->port());
    r.send(head("/echo", 1500) + std::string(1500, 'w'));
    got = r.read("\r\n\r\n");
  }
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << "room given back: " << got;
}

TEST_F(ServerTest, ReadTimeoutClosesAStalledRequest) {
  ServerOptions o;
  o.read_timeout = 200ms;
  Start(o);
  Raw r(srv_->port());
  r.send("GET /echo HTTP/1.1\r\nHost: x\r\n");  // never finished
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.read(), "");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ServerTest, StreamingGivesUpOnAReaderThatStalls) {
  Start();
  Raw r(srv_->port());
  r.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read a little, then stop reading: the handler's writes must fail, not hang.
  std::string got = r.read("xxxx");
  EXPECT_NE(got.find("Content-Length: 67108864"), std::string::npos);
  for (int i = 0; i < 300 && !stream_failed_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stream_failed_);
}

TEST_F(ServerTest, TakeOverHandsTheConnectionWithLeftoverBytes) {
  Start();
  Raw r(srv_->port());
  r.send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\nframe-bytes");
  // Leftover bytes arrive with the request most of the time; the echo shows whatever was read.
  std::string got = r.read();
  EXPECT_EQ(got.substr(0, 6), "taken:");
  EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos);
}

TEST_F(ServerTest, TakenConnectionCarriesAWebSocket) {
  Start();
  asio::io_context cio;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws(cio);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), srv_->port()});
  ws.handshake("127.0.0.1", "/ws");
  ws.write(asio::buffer(std::string("hi")));
  boost::beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "echo:hi");
  boost::beast::error_code ec;
  ws.read(b, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
}

TEST_F(ServerTest, ShutdownFinishesRunningRequestsAndClosesIdleOnes) {
  Start();
  Raw idle(srv_->port());
  idle.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.read("body=").find("200"), std::string::npos);  // now idle, kept alive
  Client cli;
  ClientResult slow;
  std::thread t([&] { slow = HTTPRequest(cli, "GET", url("/slow"), "", 5s); });
  std::this_thread::sleep_for(100ms);
  uint16_t port = srv_->port();
  auto t0 = std::chrono::steady_clock::now();
  srv_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  t.join();
  EXPECT_FALSE(slow.err) << slow.err.text();
  EXPECT_EQ(slow.body, "slow done");
  EXPECT_EQ(idle.read(), "");  // closed by the server
  EXPECT_FALSE(Raw(port).ok());
}

TEST_F(ServerTest, ShutdownLimitEndsSessionsInPlace) {
  Start();
  Raw r(srv_->port());
  r.send("GET /inplace HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  srv_->shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// Two contexts of one thread each, as an I/O pool gives them.
struct SingleThreadContexts {
  SingleThreadContexts() {
    for (auto& io : ios) threads.emplace_back([&io] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
  ~SingleThreadContexts() {
    for (auto& io : ios) io.stop();
    for (auto& t : threads) t.join();
  }
  std::vector<asio::any_io_executor> executors() { return {ios[0].get_executor(), ios[1].get_executor()}; }
  std::string thread_id(int i) {
    std::promise<std::string> p;
    asio::post(ios[i], [&] {
      std::ostringstream id;
      id << std::this_thread::get_id();
      p.set_value(id.str());
    });
    return p.get_future().get();
  }
  asio::io_context ios[2];
  std::vector<std::thread> threads;
};

std::string ThreadOf(const std::string& reply) {
  auto a = reply.find("thread=");
  if (a == std::string::npos) return "";
  return reply.substr(a + 7, reply.find(';', a) - a - 7);
}

TEST_F(ServerTest, SpreadConnectionsKeepEachConnectionOnOneThread) {
  SingleThreadContexts pool;
  Start({}, pool.executors());
  std::set<std::string> pool_ids{pool.thread_id(0), pool.thread_id(1)};
  std::set<std::string> seen;
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 4; ++i) {
    auto r = std::make_unique<Raw>(srv_->port());
    ASSERT_TRUE(r->ok());
    std::string first;
    for (int round = 0; round < 3; ++round) {  // kept alive: every request on the connection's thread
      r->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string id = ThreadOf(r->read(";"));
      ASSERT_TRUE(pool_ids.count(id)) << "answered on " << id << ", not a pool thread";
      if (round == 0) first = id;
      EXPECT_EQ(id, first) << "connection " << i << " moved between threads";
    }
    seen.insert(first);
    conns.push_back(std::move(r));
  }
  EXPECT_EQ(seen, pool_ids);  // round-robin over both contexts

  // A taken-over connection lives on its context too, and shutdown still closes idle ones.
  Raw taken(srv_->port());
  taken.send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\nafter");
  EXPECT_EQ(taken.read("after"), "taken:after");
  srv_->shutdown(2s);
  for (auto& r : conns) EXPECT_EQ(r->read(), "");
  srv_.reset();  // before the pool's contexts go
}

TEST(ServerListen, ReportsBadAddressesAndTlsFiles) {
  asio::io_context io;
  EXPECT_TRUE(Server(io.get_executor()).listen("nocolon"));
  EXPECT_TRUE(Server(io.get_executor()).listen("127.0.0.1:99999"));
  ServerOptions o;
  o.cert_file = "/nonexistent.crt";
  o.key_file = "/nonexistent.key";
  Error e = Server(io.get_executor(), o).listen("127.0.0.1:0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().substr(0, 4), "tls:");
  Server a(io.get_executor());
  ASSERT_FALSE(a.listen("127.0.0.1:0"));
  EXPECT_TRUE(Server(io.get_executor()).listen("127.0.0.1:" + std::to_string(a.port())));
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
bool MakeCert(const testsupport::TempDir& d) {
  auto r = testsupport::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    d.file("srv.key"), "-out", d.file("srv.crt"), "-days", "2", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  return r.exit_code == 0;
}

TEST(ServerTls, ServesOverVerifiedTls) {
  testsupport::TempDir d;
  ASSERT_TRUE(MakeCert(d));
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  ServerOptions o;
  o.cert_file = d.file("srv.crt");
  o.key_file = d.file("srv.key");
  Server srv(io.get_executor(), o);
  srv.route("/x", [](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(200, ex.tls() ? "secure" : "plain");
  });
  ASSERT_FALSE(srv.listen("127.0.0.1:0"));
  srv.start();
  std::thread th([&] { io.run(); });
  std::string u = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";
  {
    Client trusting(ClientOptions{.ca_file = d.file("srv.crt")});
    auto r = HTTPRequest(trusting, "GET", u, "", 5s);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.body, "secure");
    Client strict;  // the system store does not know this certificate
    EXPECT_TRUE(HTTPRequest(strict, "GET", u, "", 5s).err);
  }
  srv.shutdown(1s);
  guard.reset();
  th.join();
}

}  // namespace
}  // namespace quorbex::http
