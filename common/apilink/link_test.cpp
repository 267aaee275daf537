#include "common/apilink/link.h"

#include <gtest/gtest.h>

#include "common/apilink/standin.h"
#include "common/rpc/testing.h"
#include "tests/support/process.h"

namespace quorbex::apilink {
namespace {

using namespace std::chrono_literals;
using rpc::testing::Eventually;
using testing::StandInApi;

class ApiLink : public ::testing::Test {
 protected:
  ApiLink() : cli_(etcd::Client::New(etcd::ParseEtcds(etcd_.endpoint())).value()) {}
  ~ApiLink() override {
    for (auto& l : links_) l->Stop();
  }

  std::shared_ptr<Link> Start(std::string prefix, std::optional<std::string> enter = std::nullopt,
                              std::chrono::milliseconds stop_delay = 1500ms) {
    Options o;
    o.prefix = std::move(prefix);
    o.executors = {io_.ex()};
    o.stop_delay = stop_delay;
    o.dial_retry = 100ms;
    o.enter_retry = 100ms;
    o.enter_pwd = std::move(enter);
    o.log_message = "test api addr";
    auto l = Link::Create(cli_, o);
    l->Start();
    links_.push_back(l);
    return l;
  }
  void Put(const std::string& key) { etcd_.ctl({"put", key, "v"}); }
  void Del(const std::string& key) { etcd_.ctl({"del", key}); }
  static rpc::ClientPtr ClientOf(const Link& l, const std::string& addr) {
    auto t = l.APIAddr2cli();
    auto it = t->find(addr);
    return it == t->end() ? nullptr : it->second->Cli.load();
  }

  rpc::testing::LogCapture logs_;
  testsupport::Etcd etcd_;
  std::shared_ptr<etcd::Client> cli_;
  rpc::testing::IoThreads io_{2};
  std::vector<std::shared_ptr<Link>> links_;
};

// The ring and the table follow the registrations: a listed node, an added one, a node put again
// (same ring points, a new client; the old one stops later), a deleted one (out of both; its
// client stops later) and the last delete (nobody owns anything).
TEST_F(ApiLink, RingAndTableFollowRegistrations) {
  const std::string p = "/servicediscover/api/";
  StandInApi a(io_.ex()), b(io_.ex()), c(io_.ex());
  Put(p + a.addr());
  Put(p + b.addr());
  auto link = Start(p);
  ASSERT_TRUE(Eventually([&] { return link->Ring()->Length() == 2u * kRingSpots; }, 10s));
  EXPECT_EQ(link->APIAddr2cli()->size(), 2u);

  // Each user reaches the node that the ring names for it.
  size_t to_a = 0;
  for (int i = 0; i < 20; ++i) {
    std::string uid = "user-" + std::to_string(i);
    auto cli = link->Route(uid);
    ASSERT_TRUE(cli);
    proto::CallRequ call;
    call.UID = uid;
    ASSERT_FALSE(io_.Run(cli->Notify("/call", call, 1s)));
    to_a += *link->Owner(uid) == a.addr();
  }
  ASSERT_TRUE(Eventually([&] { return a.call_count() + b.call_count() == 20; }, 5s));
  EXPECT_EQ(a.call_count(), to_a);
  for (const auto& g : a.calls()) EXPECT_EQ(*link->Owner(g.call.UID), a.addr());

  Put(p + c.addr());
  ASSERT_TRUE(Eventually([&] { return link->Ring()->Length() == 3u * kRingSpots; }, 10s));
  EXPECT_EQ(link->APIAddr2cli()->size(), 3u);

  // Put again: redialled, the holder keeps its place, the ring keeps its points.
  auto holder_a = link->APIAddr2cli()->at(a.addr());
  auto old_a = holder_a->Cli.load();
  auto ring_before = link->Ring();
  Put(p + a.addr());
  ASSERT_TRUE(Eventually([&] { return holder_a->Cli.load() != old_a; }, 10s));
  EXPECT_EQ(link->APIAddr2cli()->at(a.addr()), holder_a);
  EXPECT_EQ(link->Ring()->Length(), 3u * kRingSpots);
  EXPECT_FALSE(old_a->stopped()) << "a replaced client must outlive calls already made on it";
  ASSERT_TRUE(Eventually([&] { return old_a->stopped(); }, 10s));
  EXPECT_FALSE(holder_a->Cli.load()->stopped());

  auto old_b = ClientOf(*link, b.addr());
  Del(p + b.addr());
  ASSERT_TRUE(Eventually([&] { return link->Ring()->Length() == 2u * kRingSpots; }, 10s));
  EXPECT_EQ(link->APIAddr2cli()->size(), 2u);
  for (int i = 0; i < 50; ++i) EXPECT_NE(*link->Owner("user-" + std::to_string(i)), b.addr());
  EXPECT_FALSE(old_b->stopped());
  ASSERT_TRUE(Eventually([&] { return old_b->stopped(); }, 10s));

  Del(p + a.addr());
  Del(p + c.addr());
  ASSERT_TRUE(Eventually([&] { return link->APIAddr2cli()->empty(); }, 10s));
  EXPECT_EQ(link->Ring()->Length(), 0u);
  EXPECT_EQ(link->Route("user-1"), nullptr);
  EXPECT_GE(logs_.Count("\"type\":\"update\""), 1u);
  EXPECT_GE(logs_.Count("\"type\":\"del\""), 3u);
}

// A node that refuses and one whose address does not resolve are retried on their own tasks:
// the healthy node arrives meanwhile, the refusing one as soon as it listens, and a deleted bad
// registration stops being dialled.
TEST_F(ApiLink, FailingNodesDoNotHoldUpTheOthers) {
  const std::string p = "/servicediscover/apib/";
  uint16_t refusing = testsupport::FreePort();
  std::string refusing_addr = "127.0.0.1:" + std::to_string(refusing);
  Put(p + refusing_addr);
  Put(p + "no-such-host.invalid:1");
  auto link = Start(p);
  StandInApi good(io_.ex());
  Put(p + good.addr());
  ASSERT_TRUE(Eventually([&] { return link->Ring()->Length() == 1u * kRingSpots; }, 10s));
  EXPECT_EQ(link->APIAddr2cli()->size(), 1u);
  EXPECT_EQ(link->Route("anyone"), ClientOf(*link, good.addr()));
  ASSERT_TRUE(Eventually([&] { return logs_.Count("connect arpc refused") > 0; }, 10s));
  ASSERT_TRUE(Eventually([&] { return logs_.Count("connect arpc fail") > 0; }, 15s));

  StandInApi late(io_.ex(), "", refusing_addr);
  ASSERT_TRUE(Eventually(
      [&] { return ClientOf(*link, refusing_addr) != nullptr && link->Ring()->Length() == 2u * kRingSpots; }, 10s));

  Del(p + "no-such-host.invalid:1");
  std::this_thread::sleep_for(4s);  // one attempt may still be under way (3 s dial limit)
  size_t fails = logs_.Count("connect arpc fail");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(logs_.Count("connect arpc fail"), fails);
  EXPECT_EQ(link->APIAddr2cli()->size(), 2u);
}

// "/enter" on every connection only when asked for: the right password is taken once; a wrong
// one is refused, the node closes the connection, and each reconnect tries again; without the
// option the node never sees "/enter".
TEST_F(ApiLink, EnterOnlyWhenAskedAndAgainOnEveryReconnect) {
  StandInApi right(io_.ex(), "pw"), wrong(io_.ex(), "pw"), none(io_.ex(), "pw");
  Put("/sd/right/" + right.addr());
  Put("/sd/wrong/" + wrong.addr());
  Put("/sd/none/" + none.addr());
  auto l1 = Start("/sd/right/", "pw");
  auto l2 = Start("/sd/wrong/", "nope");
  auto l3 = Start("/sd/none/");
  ASSERT_TRUE(Eventually([&] { return right.enters_ok() == 1; }, 10s));
  ASSERT_TRUE(Eventually([&] { return wrong.enters_bad() >= 3; }, 15s));
  ASSERT_TRUE(Eventually([&] { return l3->Route("u") != nullptr; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(right.enters_ok(), 1u);
  EXPECT_EQ(right.enters_bad(), 0u);
  EXPECT_EQ(wrong.enters_ok(), 0u);
  EXPECT_EQ(none.enters_ok() + none.enters_bad(), 0u);
}

// A client replaced by a new registration of its node finishes what it has but is never admitted
// again: when the node restarts its server (as a coordinated update does), only the new client
// reconnects and enters, and the old one stops at once instead of after its stop delay. Every
// connection names the gateway first, with one ID and rising numbers.
TEST_F(ApiLink, ReplacedClientNeverReconnectsOrEntersAgain) {
  const std::string p = "/sd/retire/";
  auto api = std::make_unique<StandInApi>(io_.ex(), "pw");
  const std::string addr = api->addr();
  Put(p + addr);
  auto link = Start(p, "pw", 60s);
  ASSERT_TRUE(Eventually([&] { return api->enters_ok() == 1; }, 10s));
  auto old_cli = ClientOf(*link, addr);
  Put(p + addr);
  ASSERT_TRUE(Eventually([&] { return ClientOf(*link, addr) != old_cli && api->enters_ok() == 2; }, 10s));
  EXPECT_TRUE(old_cli->retired());
  EXPECT_FALSE(old_cli->stopped());
  auto ids = api->gateway_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].ID.size(), 27u);
  EXPECT_EQ(ids[0].ID, link->enter_id());
  EXPECT_EQ(ids[1].ID, ids[0].ID);
  EXPECT_LT(ids[0].Conn, ids[1].Conn);

  api.reset();  // every connection closed; the listener closes on its own thread
  ASSERT_TRUE(Eventually(
      [&] {
        try {
          api = std::make_unique<StandInApi>(io_.ex(), "pw", addr);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      5s));
  ASSERT_TRUE(Eventually([&] { return api->enters_ok() == 1; }, 10s));
  ASSERT_TRUE(Eventually([&] { return old_cli->stopped(); }, 5s));
  std::this_thread::sleep_for(1500ms);  // more than one reconnect period
  EXPECT_EQ(api->enters_ok(), 1u);
  EXPECT_EQ(api->connections(), 1u);
  ids = api->gateway_ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_GT(ids[0].Conn, 2u);
  EXPECT_FALSE(ClientOf(*link, addr)->stopped());
}

}  // namespace
}  // namespace quorbex::apilink
