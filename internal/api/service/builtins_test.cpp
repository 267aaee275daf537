/*
 * Checks the id and key helpers directly, then sends both broadcasts over a loopback connection to
 * two clients, of which only the first enters the gateway set. The clients' handlers run on the
 * pool's one thread and store what they decode under a mutex, where the test thread waits for it.
 */
#include "internal/api/service/builtins.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "common/base/records.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/rpc/server.h"
#include "internal/api/push/push.h"

namespace quorbex::api::service {
namespace {

using namespace std::chrono_literals;

TEST(Builtins, MakeKSUIDAndMapKeys) {
  std::string a = Builtin(nullptr).MakeKSUID(), b = MakeKSUID();
  EXPECT_EQ(a.size(), 27u);
  EXPECT_NE(a, b);
  std::vector<std::string> seen;
  auto record = [&](const codec::Value& k) { seen.push_back(k.as_text()); };
  // Given as b then a, the keys come back as a then b, and the values' types play no part.
  Builtin(nullptr).MapKeys(codec::Map{{"b", 1}, {"a", codec::List{}}}, record);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  seen.clear();
  for (const codec::Value& v : {codec::Value(codec::List{"a", "b"}), codec::Value("ab"), codec::Value()})
    MapKeys(v, record);
  EXPECT_TRUE(seen.empty());
}

// "/unwatch" reaches the gateways that "/enter" admitted, and no other.
TEST(Builtins, UnwatchBroadcastsGoToAdmittedGateways) {
  api::push::Gateways gateways;  // the node's: outlives its server
  rpc::IoPool pool(1);
  auto ex = pool.at(0).get_executor();
  auto server = rpc::Server::Create(ex);
  server->Handle("/enter", [&gateways](rpc::Context& c) -> rpc::Task<void> {
    gateways.Enter(c.client());
    co_await c.Reply(nullptr);
  });
  server->OnDisconnect([&gateways](rpc::ClientPtr c) -> rpc::Task<void> {
    gateways.Leave(c);
    co_return;
  });
  // Port 0 lets the system choose a free port, which has to be read back before the acceptor is
  // moved into Serve.
  auto acc = rpc::Server::Listen(ex, "127.0.0.1:0");
  std::string addr = "127.0.0.1:" + std::to_string(acc.value().local_endpoint().port());
  boost::asio::co_spawn(pool.at(0), server->Serve(std::move(acc.value())), boost::asio::detached);
  gateways.SetServer(server);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::UnWatch> got[2];
  rpc::ClientPtr gw[2];
  for (int i = 0; i < 2; ++i) {
    gw[i] = rpc::ARPCDial(ex, addr);
    gw[i]->handlers().Handle("/unwatch", [&, i](rpc::Context& c) -> rpc::Task<void> {
      base::UnWatch u;
      if (!c.Bind(u)) {
        std::lock_guard lk(mu);
        got[i].push_back(u);
      }
      cv.notify_all();
      co_return;
    });
  }
  rpc::Ignore ignore;
  // The handler replies only after Enter, so once this returns gw[0] is in the set and the
  // broadcasts below cannot miss it. gw[1] dials too but does not enter.
  ASSERT_FALSE(rpc::GoBlocking(gw[0], "/enter", std::string("pwd"), ignore));

  Builtin(&gateways).WatchKick("player:1", "player:2");
  Builtin(&gateways).WatchClear("player:3");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return got[0].size() == 2; }));
  }
  // Leaves time for a stray broadcast to reach gw[1]; without it the final emptiness check could
  // pass just because the message was still on its way.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(mu);
  // The two broadcasts may arrive in either order: each runs on a coroutine of its own.
  std::map<std::string, base::UnWatch> by;
  for (auto& u : got[0]) by[u.WATCHUID] = u;
  EXPECT_EQ(by.at("player:1").UID, "player:2");
  EXPECT_FALSE(by.at("player:1").Clear);
  EXPECT_EQ(by.at("player:3").UID, "");
  EXPECT_TRUE(by.at("player:3").Clear);
  EXPECT_TRUE(got[1].empty());

  gateways.SetServer(nullptr);
  for (auto& c : gw) c->Stop();
  // The gateway leaves the set when its connection has closed on the server's side.
  for (int i = 0; i < 1000 && gateways.clients().Size() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gateways.clients().Size(), 0u);
  // The server and pool stop last because OnDisconnect, which takes the client out of the set,
  // needs the pool's thread to run.
  server->Stop();
  pool.Stop();
}

}  // namespace
}  // namespace quorbex::api::service
