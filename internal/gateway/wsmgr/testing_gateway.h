#pragma once
// Test stand: a gateway front serving "/ws" and "/htcpack" on a loopback port, its registry, and
// a stand-in api node (an RPC server answering "/login", "/call" and "/watch" as an api does)
// that the sessions reach through a router. Clients: the python and node scripts in testdata/,
// and raw sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/login_record.h"
#include "common/codec/json.h"
#include "common/http/server.h"
#include "common/proto/proto.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/rpc/server.h"
#include "common/rpc/testing.h"
#include "common/varflag/serialization.h"
#include "internal/gateway/gateways/gateways.h"
#include "internal/gateway/wsmgr/serve.h"
#include "tests/support/process.h"

namespace quorbex::wsmgr::testing {

using rpc::testing::Eventually;

inline constexpr const char* kSecret = "test-shared-key";

// One event a client script printed.
struct Event {
  std::string ev, data, hex;
  int64_t code = 0;
  double t = 0;
  static constexpr std::string_view kName = "Event";
  static constexpr auto kFields = std::make_tuple(
      codec::field("ev", &Event::ev), codec::field("data", &Event::data), codec::field("hex", &Event::hex),
      codec::field("code", &Event::code), codec::field("t", &Event::t));
};

inline std::vector<Event> ParseEvents(const std::string& output) {
  if (std::getenv("WS_TEST_DEBUG")) std::fprintf(stderr, "client output:\n%s\n", output.c_str());
  std::vector<Event> evs;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.front() != '{') continue;
    Event e;
    if (!codec::json::Unmarshal(line, e)) evs.push_back(e);
  }
  return evs;
}

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}
inline std::string Unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

// A signed login record.
inline base::LoginRequ2ws SignedLogin(std::string uid, std::string db_token, std::vector<std::string> keeps = {},
                                      std::string info = "info") {
  base::LoginRequ2ws r;
  r.UID = std::move(uid);
  r.DBToken = std::move(db_token);
  r.Info = std::move(info);
  r.TimestampMicro = NowMicro();
  r.Keeps = std::move(keeps);
  r.Token = base::LoginToken(r, kSecret);
  return r;
}

// The stand-in api: "/login" and "/watch" answer LoginResp (a watch of a UID starting with "bad"
// answers an Error), "/call" answers the body "<Cmd>:<Body>" (Cmd "hang" never answers, "longerr" answers an
// error of 200 bytes).
class StandInApi {
 public:
  explicit StandInApi(rpc::Executor ex) : srv_(rpc::Server::Create(ex)) {
    // The server copies the default table, which holds the gateway's own "/login" once
    // gateways::Init ran in this process; the api's methods are answered ahead of the routes.
    srv_->Use([this](rpc::Context& ctx, rpc::Next next) -> rpc::Task<void> {
      if (ctx.method() == "/login") co_return co_await Login(ctx);
      if (ctx.method() == "/watch") co_return co_await Watch(ctx);
      if (ctx.method() == "/call") co_return co_await Call(ctx);
      co_await next();
    });
    auto acc = rpc::Server::Listen(ex, "127.0.0.1:0");
    port_ = acc->local_endpoint().port();
    boost::asio::co_spawn(ex, srv_->Serve(std::move(*acc)), boost::asio::detached);
  }
  ~StandInApi() { srv_->Stop(); }
  void Shutdown(rpc::testing::IoThreads& io) { io.Run(srv_->Shutdown(std::chrono::seconds(2))); }

  rpc::Task<void> Login(rpc::Context& ctx) {
    proto::LoginRequ r;
    (void)ctx.Bind(r);
    {
      std::lock_guard lk(mu_);
      logins_.push_back(r);
      gateway_ = ctx.client();
    }
    proto::LoginResp resp;
    co_await ctx.Reply(resp);
  }
  rpc::Task<void> Watch(rpc::Context& ctx) {
    proto::WatchRequ r;
    (void)ctx.Bind(r);
    watches_.fetch_add(1);
    proto::LoginResp resp;
    if (r.WATCHUID.rfind("bad", 0) == 0) resp.Error = "no such user";
    co_await ctx.Reply(resp);
  }
  rpc::Task<void> Call(rpc::Context& ctx) {
    proto::CallRequ r;
    (void)ctx.Bind(r);
    calls_.fetch_add(1);
    if (r.Cmd == "hang") co_return;  // never answered
    if (r.Cmd == "longerr") {
      co_await ctx.ReplyError(std::string(200, 'x'));
      co_return;
    }
    proto::CallResp resp;
    resp.Body = codec::Bytes(r.Cmd + ":" + r.Body.str());
    co_await ctx.Reply(resp);
  }
  uint16_t port() const { return port_; }
  std::vector<proto::LoginRequ> logins() {
    std::lock_guard lk(mu_);
    return logins_;
  }
  int calls() const { return calls_.load(); }
  int watches() const { return watches_.load(); }
  // A notification to the gateway on the connection it dialled.
  template <class T>
  void Notify(rpc::testing::IoThreads& io, std::string_view method, const T& v) {
    rpc::ClientPtr g;
    {
      std::lock_guard lk(mu_);
      g = gateway_;
    }
    ASSERT_TRUE(g);
    Error e = io.Run(g->Notify(method, v, std::chrono::seconds(1)));
    ASSERT_FALSE(e) << e.text();
  }

 private:
  std::shared_ptr<rpc::Server> srv_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<proto::LoginRequ> logins_;
  rpc::ClientPtr gateway_;
  std::atomic<int> calls_{0}, watches_{0};
};

class OneApi : public ApiRouter {
 public:
  rpc::ClientPtr Pick(std::string_view) override {
    std::lock_guard lk(mu_);
    return c_;
  }
  void Set(rpc::ClientPtr c) {
    std::lock_guard lk(mu_);
    c_ = std::move(c);
  }

 private:
  std::mutex mu_;
  rpc::ClientPtr c_;
};

struct GatewayStandOptions {
  int io_threads = 3;
  // Above zero: client connections are spread over this many single-threaded contexts, as the
  // gateway program runs them.
  int conn_threads = 2;
  size_t send_limit = kDefaultSendQueueLimit;
  std::chrono::milliseconds send_close_wait = kSendQueueCloseWait;
  // Above zero: how many connections may wait for their login at once.
  size_t max_logging_in = 0;
};

class GatewayStand {
 public:
  explicit GatewayStand(std::string codec = "json", http::ServerOptions opts = {}, GatewayStandOptions so = {})
      : io_(so.io_threads),
        registry_(kSecret),
        api_(io_.ex()),
        pool_(so.conn_threads > 0 ? std::make_unique<rpc::IoPool>(so.conn_threads) : nullptr),
        logging_in_(so.max_logging_in),
        http_(io_.ex(), ClientFrontOptions(opts)) {
    if (pool_) {
      auto exs = pool_->executors();
      http_.SpreadConnections({exs.begin(), exs.end()});
    }
    if (Error e = serialization::Select(codec)) ADD_FAILURE() << e.text();
    gateways::Init(&registry_);
    registry_.SetPrinter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      printed_.emplace_back(l);
    });
    router_.Set(rpc::ARPCDial(io_.ex(), "127.0.0.1:" + std::to_string(api_.port())));
    deps_.session.registry = &registry_;
    deps_.session.router = &router_;
    deps_.session.secret = kSecret;
    deps_.session.cmd_timeout = std::chrono::seconds(5);
    deps_.session.send_limit = so.send_limit;
    deps_.session.send_close_wait = so.send_close_wait;
    if (so.max_logging_in > 0) deps_.logging_in = &logging_in_;
    http_.route("/ws", [this](http::Exchange& ex) { return ServeWs(ex, deps_); });
    http_.route("/htcpack", [this](http::Exchange& ex) { return ServeHtcpack(ex, deps_); });
    if (Error e = http_.listen("127.0.0.1:0")) ADD_FAILURE() << e.text();
    http_.start();
  }
  ~GatewayStand() {
    http_.shutdown(std::chrono::seconds(2));
    // Every connection ends before the I/O threads stop, so no task is left holding another.
    if (rpc::ClientPtr c = router_.Pick("")) c->Stop();
    router_.Set(nullptr);
    api_.Shutdown(io_);
    Eventually([&] { return registry_.Users() == 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)serialization::Select("json");
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(http_.port()) + "/ws"; }
  uint16_t port() const { return http_.port(); }
  Registry& registry() { return registry_; }
  StandInApi& api() { return api_; }
  OneApi& router() { return router_; }
  const LoginGate& logging_in() const { return logging_in_; }
  rpc::testing::IoThreads& io() { return io_; }
  std::vector<std::string> printed() {
    std::lock_guard lk(mu_);
    return printed_;
  }

 private:
  rpc::testing::IoThreads io_;
  Registry registry_;
  StandInApi api_;
  OneApi router_;
  FrontDeps deps_;
  std::unique_ptr<rpc::IoPool> pool_;  // stopped after the server
  LoginGate logging_in_;
  http::Server http_;
  std::mutex mu_;
  std::vector<std::string> printed_;
};

// Runs a client script to its end.
inline std::vector<Event> RunClient(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(30)) {
  testsupport::RunResult r = testsupport::RunProgram(argv, limit);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto evs = ParseEvents(r.output);
  if (evs.empty() || evs.back().ev != "end") ADD_FAILURE() << "client output: " << r.output;
  return evs;
}

inline std::string SourceDir() {
  const char* s = std::getenv("QUORBEX_SOURCE_DIR");
  return s ? s : ".";
}
inline std::string BinaryDir() {
  const char* s = std::getenv("QUORBEX_BINARY_DIR");
  return s ? s : ".";
}

inline std::vector<std::string> Python(const std::string& url, const std::string& steps) {
  return {"/usr/bin/python3", SourceDir() + "/internal/gateway/wsmgr/testdata/wsclient.py", url, steps};
}

// A client in the background, for tests that act on the gateway while it runs.
class BackgroundClient {
 public:
  explicit BackgroundClient(std::vector<std::string> argv) : proc_(std::move(argv)) {}
  std::vector<Event> Finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto st = proc_.wait(limit);
    EXPECT_TRUE(st.has_value()) << "client did not end: " << proc_.output();
    auto evs = ParseEvents(proc_.output());
    if (evs.empty() || evs.back().ev != "end") ADD_FAILURE() << "client output: " << proc_.output();
    return evs;
  }

 private:
  testsupport::Process proc_;
};

}  // namespace quorbex::wsmgr::testing
