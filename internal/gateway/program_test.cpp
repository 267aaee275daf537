// The gateway program against a real etcd, the real guest and login programs behind its proxy,
// and a stand-in api node registered in etcd; clients are raw sockets and python3-websockets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "common/base/log.h"
#include "common/base/records.h"
#include "common/codec/json.h"
#include "common/http/server.h"
#include "common/proto/proto.h"
#include "common/rpc/server.h"
#include "common/rpc/testing.h"
#include "tests/support/process.h"

namespace quorbex {
namespace {

using namespace std::chrono_literals;
using rpc::testing::Eventually;

constexpr const char* kKey = "shared-test-key";
constexpr const char* kEnter = "enter-test-pwd";

std::string Bin(const std::string& name) { return std::string(std::getenv("QUORBEX_BINARY_DIR")) + "/bin/" + name; }
std::string Src(const std::string& p) { return std::string(std::getenv("QUORBEX_SOURCE_DIR")) + "/" + p; }

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

HttpReply Http(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {}) {
  auto peer = rpc::testing::RawPeer::Connect(port);
  std::ostringstream req;
  req << method << " " << target << " HTTP/1.1\r\nHost: 127.0.0.1:" << port << "\r\n";
  if (!headers.count("Connection")) req << "Connection: close\r\n";
  for (const auto& [k, v] : headers) req << k << ": " << v << "\r\n";
  if (!headers.count("Upgrade")) req << "Content-Length: " << body.size() << "\r\n";
  req << "\r\n" << body;
  HttpReply r;
  if (!peer.Send(req.str())) return r;
  std::string raw = peer.Read(1 << 20, 10s);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::istringstream hs(raw.substr(0, end));
  std::string line;
  std::getline(hs, line);
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string k = line.substr(0, c), v = line.substr(c + 1);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t f = v.find_first_not_of(' ');
    r.headers[k] = f == std::string::npos ? "" : v.substr(f);
  }
  r.body = raw.substr(end + 4);
  return r;
}

// An api node as far as the gateway can tell: "/enter" with a password, "/login", "/watch",
// "/call" (answers "<Cmd>:<Body>"); it keeps the gateway's connection to push on it.
class StandInApi {
 public:
  explicit StandInApi(rpc::Executor ex, uint16_t port = 0) : srv_(rpc::Server::Create(ex)) {
    srv_->Handle("/enter", [this](rpc::Context& c) -> rpc::Task<void> {
      bool ok = std::string(c.body()) == kEnter;
      if (ok) {
        std::lock_guard lk(mu_);
        ++enters_;
        gateway_ = c.client();
      }
      if (ok) {
        co_await c.Reply(nullptr);
      } else {
        Error refused("enter refused");
        co_await c.Reply(refused);
      }
    });
    srv_->Handle("/login", [this](rpc::Context& c) -> rpc::Task<void> {
      proto::LoginRequ r;
      (void)c.Bind(r);
      {
        std::lock_guard lk(mu_);
        logins_.push_back(r.UID);
      }
      proto::LoginResp resp;
      co_await c.Reply(resp);
      // As an api node does: every gateway hears of the login and kicks by its rules.
      base::LoginMsg m{r.PWD, r.DBToken, r.UID, r.Keeps};
      (void)co_await c.client()->Notify("/login", m, std::chrono::seconds(2));
    });
    srv_->Handle("/watch", [this](rpc::Context& c) -> rpc::Task<void> {
      proto::LoginResp resp;
      co_await c.Reply(resp);
      ++watches_;
    });
    srv_->Handle("/call", [this](rpc::Context& c) -> rpc::Task<void> {
      proto::CallRequ r;
      (void)c.Bind(r);
      ++calls_;
      if (r.Cmd == "push") {
        proto::PushRequ push;
        push.Data[r.UID] = codec::Bytes("pushed:" + r.Body.str());
        (void)co_await c.client()->Notify("/push", push, std::chrono::seconds(2));
      }
      proto::CallResp resp;
      resp.Body = codec::Bytes(r.Cmd + ":" + r.Body.str());
      co_await c.Reply(resp);
    });
    auto acc = rpc::Server::Listen(ex, "127.0.0.1:" + std::to_string(port));
    if (!acc) throw std::runtime_error(acc.error().text());
    port_ = acc->local_endpoint().port();
    boost::asio::co_spawn(ex, srv_->Serve(std::move(*acc)), boost::asio::detached);
  }
  ~StandInApi() { srv_->Stop(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  int enters() {
    std::lock_guard lk(mu_);
    return enters_;
  }
  std::vector<std::string> logins() {
    std::lock_guard lk(mu_);
    return logins_;
  }
  int calls() const { return calls_.load(); }
  int watches() const { return watches_.load(); }

 private:
  std::shared_ptr<rpc::Server> srv_;
  uint16_t port_ = 0;
  std::mutex mu_;
  int enters_ = 0;
  std::vector<std::string> logins_;
  rpc::ClientPtr gateway_;
  std::atomic<int> calls_{0}, watches_{0};
};

std::string J(std::string_view s) {
  std::string out;
  log::append_json_string(out, s);
  return out;
}

// Steps for testdata/wsclient.py of the session tests.
std::string WsClient(uint16_t port, const std::vector<std::string>& steps, const std::string& origin = "") {
  std::string list = "[";
  for (size_t i = 0; i < steps.size(); ++i) list += (i ? "," : "") + steps[i];
  list += "]";
  auto r = testsupport::RunProgram({"/usr/bin/python3", Src("internal/gateway/wsmgr/testdata/wsclient.py"),
                                    "ws://127.0.0.1:" + std::to_string(port) + "/ws", list},
                                   30s);
  return r.output;
}

std::string Send(std::string_view t) { return "[\"send\"," + J(t) + "]"; }
std::string Recv(double s = 5) { return "[\"recv\"," + std::to_string(s) + "]"; }

std::vector<std::string> Base(const std::string& port, const std::string& etcd) {
  return {Bin("gateway"), "-serviceAddr", "127.0.0.1:" + port, "-etcds", etcd};
}

TEST(GatewayProgram, RefusesToStartWithoutItsSettings) {
  std::string port = std::to_string(testsupport::FreePort());
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{Bin("gateway"), "-serviceAddr", "127.0.0.1", "-verifySecretkey", kKey, "-enterPwd", kEnter}, "bad serviceAddr"},
      {{Bin("gateway"), "-serviceAddr", "a:b:1", "-verifySecretkey", kKey, "-enterPwd", kEnter}, "bad serviceAddr"},
      {{Bin("gateway"), "-serviceAddr", "127.0.0.1:0", "-verifySecretkey", kKey, "-enterPwd", kEnter}, "bad serviceAddr Port"},
      {{Bin("gateway"), "-serviceAddr", "127.0.0.1:x", "-verifySecretkey", kKey, "-enterPwd", kEnter}, "bad serviceAddr Port"},
      {{Bin("gateway"), "-serviceAddr", "127.0.0.1:" + port, "-enterPwd", kEnter}, "please set verifySecretkey"},
      {{Bin("gateway"), "-serviceAddr", "127.0.0.1:" + port, "-verifySecretkey", kKey}, "please set enterPwd"},
  };
  for (const auto& c : cases) {
    auto r = testsupport::RunProgram(c.args, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
  }
}

TEST(GatewayProgram, MissingCertificateFilesEndTheProgram) {
  testsupport::Etcd etcd;
  testsupport::TempDir dir;
  auto args = Base(std::to_string(testsupport::FreePort()), etcd.endpoint());
  for (const char* a : {"-verifySecretkey", kKey, "-enterPwd", kEnter}) args.emplace_back(a);
  args.push_back("-ssl");
  args.push_back(dir.file("absent"));
  auto r = testsupport::RunProgram(args, 20s);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("gateway httpservice"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("gateway start ..."), std::string::npos) << r.output;
}

TEST(GatewayProgram, ClientPathThroughProxyAndSession) {
  testsupport::Etcd etcd;
  testsupport::TempDir dir;
  rpc::testing::IoThreads io(2);
  StandInApi api(io.ex());
  etcd.ctl({"put", "/servicediscover/api/" + api.addr(), "api"});

  const std::string allowed = "http://game.example:8000";
  uint16_t gport = testsupport::FreePort();
  auto args = Base(std::to_string(gport), etcd.endpoint());
  for (std::string a : {"-verifySecretkey", kKey, "-enterPwd", kEnter, "-allowOrigins", allowed.c_str()}) args.push_back(a);
  testsupport::Process gw(args);
  ASSERT_TRUE(gw.wait_output("gateway start ...", 20s)) << gw.output();
  EXPECT_NE(gw.output().find("\"m\":\"gateway time info\""), std::string::npos);
  EXPECT_NE(gw.output().find("\"TimezoneSec\":"), std::string::npos);

  uint16_t guest_port = testsupport::FreePort(), login_port = testsupport::FreePort();
  testsupport::Process guest({Bin("guest"), "-serviceAddr", "127.0.0.1:" + std::to_string(guest_port), "-etcds",
                              etcd.endpoint(), "-verifySecretkey", kKey});
  testsupport::Process::Options lo;
  lo.cwd = dir.path();
  testsupport::Process login({Bin("login"), "-serviceAddr", "127.0.0.1:" + std::to_string(login_port), "-etcds",
                              etcd.endpoint(), "-verifySecretkey", kKey},
                             lo);
  ASSERT_TRUE(gw.wait_output("guest ---> http://", 20s)) << gw.output();
  ASSERT_TRUE(gw.wait_output("login ---> http://", 20s)) << gw.output();
  ASSERT_TRUE(Eventually([&] { return api.enters() >= 1; }, 20s)) << gw.output();

  // The front's own answers: 404 elsewhere, 503 for a name nobody registered, compression.
  auto nf = Http(gport, "GET", "/nope", "", {{"Accept-Encoding", "deflate, gzip"}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.headers["vary"], "Accept-Encoding");
  EXPECT_EQ(nf.headers["content-encoding"], "deflate");
  auto unknown = Http(gport, "GET", "/proxy/x/y");
  EXPECT_EQ(unknown.status, 503);
  EXPECT_EQ(unknown.body, "");

  // guest credential, then the signed login record, both through the proxy.
  HttpReply cred, rec;
  ASSERT_TRUE(Eventually([&] {
    cred = Http(gport, "POST", "/proxy/guest/auth", R"({"Name":"alice"})", {{"Origin", allowed}});
    return cred.status == 200;
  }, 20s)) << cred.status << " " << cred.body << gw.output();
  EXPECT_EQ(cred.headers["access-control-allow-origin"], allowed);
  ASSERT_TRUE(Eventually([&] {
    rec = Http(gport, "POST", "/proxy/login/auth", cred.body);
    return rec.status == 200;
  }, 20s)) << rec.status << " " << rec.body;
  ASSERT_NE(rec.body.find("\"Token\""), std::string::npos) << rec.body;

  // A session with that record: time reply, login reply, then a command.
  std::string out = WsClient(gport, {Send("x"), Send(rec.body), Recv(), Recv(),
                                     Send(R"({"Call":{"Cmd":"echo","Body":{"n":1}}})"), Recv()});
  EXPECT_NE(out.find("ISO8601"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(echo:{\"n\":1})"), std::string::npos) << out;
  ASSERT_EQ(api.logins().size(), 1u);
  EXPECT_EQ(api.calls(), 1);

  // Kicks and pushes: bob watches alice; a second session with alice's record kicks the first
  // ("kickBySelf"), and its push reaches bob.
  auto record = [&](const std::string& name) {
    return Http(gport, "POST", "/proxy/login/auth", Http(gport, "POST", "/proxy/guest/auth", "{\"Name\":\"" + name + "\"}").body)
        .body;
  };
  auto field = [](const std::string& rec, const std::string& key) {
    std::string k = "\"" + key + "\":\"";
    size_t p = rec.find(k);
    return p == std::string::npos ? std::string() : rec.substr(p + k.size(), rec.find('"', p + k.size()) - p - k.size());
  };
  auto uid_of = [&](const std::string& rec) { return field(rec, "UID"); };
  std::string alice = record("alice"), bob = record("bob");
  ASSERT_FALSE(uid_of(alice).empty()) << alice;
  size_t before = api.logins().size();
  auto watcher = std::async(std::launch::async, [&] {
    return WsClient(gport, {Send("x"), Send(bob), Recv(), Recv(), Send("{\"WatchOpen\":\"" + uid_of(alice) + "\"}"),
                            Recv(), Recv(15)});
  });
  ASSERT_TRUE(Eventually([&] { return api.logins().size() == before + 1; }, 20s));
  auto first = std::async(std::launch::async, [&] { 
    // It may see alice's push before the kick's close frame.
    return WsClient(gport, {Send("x"), Send(alice), Recv(), Recv(), Recv(15), Recv(15)});
  });
  ASSERT_TRUE(Eventually([&] { return api.logins().size() == before + 2; }, 20s));
  // Bob's watch was answered; the gateway registers it as the answer arrives.
  ASSERT_TRUE(Eventually([&] { return api.watches() == 1; }, 20s));
  std::this_thread::sleep_for(200ms);
  // A login with the database token keeps no other session of that token.
  std::string again = Http(gport, "POST", "/proxy/login/auth",
                           "{\"UID\":\"" + uid_of(alice) + "\",\"DBToken\":\"" + field(alice, "DBToken") + "\"}")
                          .body;
  ASSERT_EQ(field(again, "DBToken"), field(alice, "DBToken")) << again;
  out = WsClient(gport, {Send("x"), Send(again), Recv(), Recv(), Send(R"({"Call":{"Cmd":"push","Body":7}})"), Recv(), Recv()});
  EXPECT_NE(out.find("pushed:7"), std::string::npos) << out;
  std::string kicked = first.get(), watched = watcher.get();
  EXPECT_NE(kicked.find("\"data\": \"kickBySelf\""), std::string::npos) << kicked;
  EXPECT_NE(watched.find("pushed:7"), std::string::npos) << watched;

  // Origins: a foreign page's handshake is refused, a listed one and a non-browser pass.
  std::map<std::string, std::string> ws = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                           {"Sec-WebSocket-Version", "13"}};
  auto foreign = ws;
  foreign["Origin"] = "http://evil.example";
  EXPECT_EQ(Http(gport, "GET", "/ws", "", foreign).status, 403);
  auto listed = ws;
  listed["Origin"] = allowed;
  EXPECT_EQ(Http(gport, "GET", "/ws", "", listed).status, 101);

  // The api node leaves the ring and comes back.
  etcd.ctl({"del", "/servicediscover/api/" + api.addr()});
  ASSERT_TRUE(gw.wait_output("\"type\":\"del\"", 20s)) << gw.output();
  etcd.ctl({"put", "/servicediscover/api/" + api.addr(), "api"});
  ASSERT_TRUE(Eventually([&] { return api.enters() >= 2; }, 20s)) << gw.output();
  out = WsClient(gport, {Send("x"), Send(Http(gport, "POST", "/proxy/login/auth",
                                              Http(gport, "POST", "/proxy/guest/auth", R"({"Name":"bob"})").body)
                                             .body),
                         Recv(), Recv(), Send(R"({"Call":{"Cmd":"again","Body":2}})"), Recv()});
  EXPECT_NE(out.find("again:2"), std::string::npos) << out;

  int st = gw.stop(SIGTERM, 20s);
  EXPECT_EQ(testsupport::ExitCode(st), 1);
  std::string log = gw.output();
  size_t at = 0;
  for (const char* m : {"gateway exiting...", "gateway exiting. wait http...", "gateway exiting. wait http done",
                        "gateway exiting. wait serivce stop..", "gateway exiting. done"}) {
    size_t p = log.find(std::string("\"m\":\"") + m + "\"", at);
    EXPECT_NE(p, std::string::npos) << m << "\n" << log;
    if (p != std::string::npos) at = p;
  }
}


// Pages for the browser: one from an allowed origin that logs in as a guest through the proxy and
// runs a command over "/ws", one from a foreign origin that only tries the handshake. Each page
// reports back to the server that served it.
class PageServer {
 public:
  PageServer(rpc::Executor ex, std::string page) : srv_(ex), page_(std::move(page)) {
    srv_.route("/", [this](http::Exchange& x) -> boost::asio::awaitable<void> {
      co_await x.respond(200, page_, "text/html; charset=utf-8");
    });
    srv_.route("/result", [this](http::Exchange& x) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lk(mu_);
        results_.push_back(x.query("r").value_or(""));
      }
      co_await x.respond(204, "", "");
    });
    if (Error e = srv_.listen("127.0.0.1:0")) throw std::runtime_error(e.text());
    srv_.start();
  }
  ~PageServer() { srv_.shutdown(std::chrono::seconds(1)); }
  uint16_t port() const { return srv_.port(); }
  std::vector<std::string> results() {
    std::lock_guard lk(mu_);
    return results_;
  }

 private:
  http::Server srv_;
  std::string page_;
  std::mutex mu_;
  std::vector<std::string> results_;
};

std::string Page(uint16_t gw, bool login) {
  std::string js = "const gw = '127.0.0.1:" + std::to_string(gw) + "';\n";
  js += R"(
function report(r) { fetch('/result?r=' + encodeURIComponent(r)); }
async function run() {
  try {
    let rec = '';
    if (LOGIN) {
      const cred = await (await fetch('http://' + gw + '/proxy/guest/auth', {method: 'POST', body: JSON.stringify({Name: 'web'})})).text();
      rec = await (await fetch('http://' + gw + '/proxy/login/auth', {method: 'POST', body: cred})).text();
    }
    const ws = new WebSocket('ws://' + gw + '/ws');
    let n = 0;
    ws.onopen = () => { if (!LOGIN) { report('opened'); return; } ws.send('x'); ws.send(rec); };
    ws.onmessage = (m) => {
      n++;
      if (n == 2) ws.send(JSON.stringify({Call: {Cmd: 'web', Body: {k: 1}}}));
      if (n == 3) report('ok ' + m.data);
    };
    ws.onclose = (e) => { if (n < 3) report('closed ' + n + ' ' + e.code); };
  } catch (e) { report('error ' + e); }
}
run();
)";
  std::string flag = login ? "true" : "false";
  return "<!doctype html><html><body><script>const LOGIN = " + flag + ";\n" + js + "</script></body></html>";
}

TEST(GatewayProgram, BrowserSessionFromAnAllowedOriginOnly) {
  const std::string chromium = "/usr/bin/chromium";
  if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  testsupport::Etcd etcd;
  testsupport::TempDir dir;
  rpc::testing::IoThreads io(2);
  StandInApi api(io.ex());
  etcd.ctl({"put", "/servicediscover/api/" + api.addr(), "api"});
  uint16_t gport = testsupport::FreePort();
  PageServer good(io.ex(), Page(gport, true)), foreign(io.ex(), Page(gport, false));
  const std::string allowed = "http://127.0.0.1:" + std::to_string(good.port());

  auto args = Base(std::to_string(gport), etcd.endpoint());
  for (std::string a : {"-verifySecretkey", kKey, "-enterPwd", kEnter, "-allowOrigins", allowed.c_str()}) args.push_back(a);
  testsupport::Process gw(args);
  ASSERT_TRUE(gw.wait_output("gateway start ...", 20s)) << gw.output();
  testsupport::Process guest({Bin("guest"), "-serviceAddr", "127.0.0.1:" + std::to_string(testsupport::FreePort()),
                              "-etcds", etcd.endpoint(), "-verifySecretkey", kKey});
  testsupport::Process::Options lo;
  lo.cwd = dir.path();
  testsupport::Process login({Bin("login"), "-serviceAddr", "127.0.0.1:" + std::to_string(testsupport::FreePort()),
                              "-etcds", etcd.endpoint(), "-verifySecretkey", kKey},
                             lo);
  ASSERT_TRUE(gw.wait_output("guest ---> http://", 20s)) << gw.output();
  ASSERT_TRUE(gw.wait_output("login ---> http://", 20s)) << gw.output();
  ASSERT_TRUE(Eventually([&] { return api.enters() >= 1; }, 20s)) << gw.output();

  auto browse = [&](const std::string& url, PageServer& page, const char* profile) {
    testsupport::Process b({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + dir.file(profile), url});
    bool got = Eventually([&] { return !page.results().empty(); }, 60s);
    b.stop(SIGTERM, 5s);
    return got ? page.results().front() : "no report:\n" + b.output();
  };
  std::string r = browse("http://127.0.0.1:" + std::to_string(good.port()) + "/", good, "p1");
  EXPECT_EQ(r, "ok web:{\"k\":1}") << gw.output();
  // A page of another origin: the handshake is refused (403), the socket never opens.
  r = browse("http://localhost:" + std::to_string(foreign.port()) + "/", foreign, "p2");
  EXPECT_EQ(r.rfind("closed 0 ", 0), 0u) << r;
  EXPECT_EQ(api.logins().size(), 1u);
}

}  // namespace
}  // namespace quorbex
