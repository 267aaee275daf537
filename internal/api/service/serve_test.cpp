// ServeGRPC and StopGRPC with a real etcd: registration, "shutting down" for requests that arrive
// during the stop, a request running across the stop finishes, and serving again on the same port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/baseservice/etcd/client.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/varflag/serialization.h"
#include "internal/api/node.h"
#include "internal/api/service/server.h"
#include "tests/support/process.h"

namespace quorbex::api::service {
namespace {

using namespace std::chrono_literals;

bool Registered(etcd::Client& cli, const std::string& addr) {
  auto r = cli.Get("/servicediscover/api/" + addr, false);
  return r.ok() && !r.value().kvs.empty();
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(ApiServe, StopsGracefullyAndServesAgain) {
  testsupport::Etcd etcd;
  etcd::Config cfg;
  cfg.endpoints = {etcd.endpoint()};
  auto cli = etcd::Client::New(cfg);
  ASSERT_TRUE(cli.ok()) << cli.error().text();
  rpc::IoPool io(2), clients(1);
  std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  ApiNode node;
  ASSERT_FALSE(node.Configure({addr, "pwd", io.executors(), cli.value(), 4}));
  // A source script that runs long stands in for a long request; an empty one is a quick request.
  std::atomic<int> started{0};
  struct Sleeper : script::Engine {
    std::atomic<int>& started;
    explicit Sleeper(std::atomic<int>& s) : started(s) {}
    script::ScriptType type() const override { return script::ScriptType::scriptJS; }
    bool Install(const script::InstallInput&, script::Installed&, codec::Value&) override { return false; }
    bool Eval(const std::string& src, const std::shared_ptr<db::DBOperate>& s, const script::InstalledBundle&,
              std::chrono::milliseconds) override {
      started++;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(src)));
      s->Debug()->Append("slept\n");
      return true;
    }
  };
  node.engines().Add(std::make_unique<Sleeper>(started));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ServeGRPC(node);
    ASSERT_TRUE(Eventually([&] { return Registered(*cli.value(), addr); }));
    auto c = rpc::ARPCDial(clients.at(0).get_executor(), addr);
    proto::EvalRequ longReq;
    longReq.JS = "2000";
    proto::EvalResp longResp;
    auto running = rpc::CallAsync(c, "/eval", longReq, &longResp, 20s);
    ASSERT_TRUE(Eventually([&] { return started == round + 1; }));
    auto stopped = std::async(std::launch::async, [&node] { StopGRPC(node); });
    // Quick requests are served until the stop has begun, and refused from then on, while the
    // long one is still running (on a loaded machine the stop may take a moment to begin).
    Error refused;
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      proto::EvalRequ quick;
      proto::EvalResp quickResp;
      refused = rpc::CallBlocking(c, "/eval", quick, quickResp, 5s);
      if (refused) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(refused.text(), "shutting down");
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the long request ended before the stop began";
    EXPECT_FALSE(running.get());
    EXPECT_EQ(longResp.Log, "slept\n");
    stopped.get();
    EXPECT_FALSE(Registered(*cli.value(), addr));
    EXPECT_FALSE(testsupport::WaitConnectable(static_cast<uint16_t>(std::stoi(addr.substr(10))), 200ms));
    c->Stop();
  }
  BeginShutdown(node);
  ServeGRPC(node);
  EXPECT_FALSE(Serving(node));
  clients.Stop();
  io.Stop();
}

}  // namespace
}  // namespace quorbex::api::service
