#include "common/baseservice/trigger/trigger.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "common/rpc/server.h"
#include "common/rpc/testing.h"
#include "tests/support/process.h"

namespace quorbex::trigger {
namespace {

using namespace std::chrono_literals;

using testsupport::FreePort;

TEST(Connection, DialsInTheBackgroundUntilTheTriggerListens) {
  rpc::testing::IoThreads io(2);
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::promise<std::string> got;
  auto server = rpc::Server::Create(io.ex());
  server->Handle("/start", [&](rpc::Context& c) -> rpc::Task<void> {
    got.set_value(std::string(c.body()));
    co_return;
  });

  Connection trig;
  EXPECT_EQ(trig.Get(), nullptr);
  trig.StartDial(io.ex(), addr);
  EXPECT_EQ(trig.Wait(1500ms), nullptr);  // refused meanwhile: the dial keeps waiting

  auto acceptor = rpc::Server::Listen(io.ex(), addr);
  ASSERT_TRUE(acceptor.ok());
  boost::asio::co_spawn(io.ex(), server->Serve(std::move(acceptor.value())), boost::asio::detached);
  rpc::ClientPtr cli = trig.Wait(5s);
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(trig.Get(), cli);
  trig.Dial(io.ex(), "127.0.0.1:1");  // connected already: the client is kept
  EXPECT_EQ(trig.Get(), cli);

  auto sent = boost::asio::co_spawn(
      io.ex(), [cli]() -> rpc::Task<Error> { co_return co_await cli->Notify("/start", std::string("body"), 3s); },
      boost::asio::use_future);
  EXPECT_FALSE(sent.get());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "body");
  cli->Stop();
  boost::asio::co_spawn(io.ex(), server->Shutdown(1s), boost::asio::use_future).get();
}

TEST(ConnectionDeathTest, EmptyAddressEndsTheProgram) {
  EXPECT_EXIT(
      {
        rpc::testing::IoThreads io(1);
        Connection trig;
        trig.Dial(io.ex(), "");
      },
      ::testing::ExitedWithCode(1), "connect arpc fail");
}

}  // namespace
}  // namespace quorbex::trigger
