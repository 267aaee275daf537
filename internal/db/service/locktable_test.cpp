#include "internal/db/service/locktable.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace quorbex::service {
namespace {

namespace asio = boost::asio;

struct Fixture : ::testing::Test {
  asio::io_context io;
  std::atomic<bool> stopping{false};
  KeyData kd{"k"};

  // Starts a get on `id` from `conn`; its outcome lands in `out`.
  void Get(std::string id, ConnId conn, std::vector<std::string>* log, std::string tag,
           Grant* g = nullptr) {
    asio::co_spawn(
        io,
        [=, this]() -> asio::awaitable<void> {
          auto r = co_await kd.Lock(id, conn, stopping);
          if (!r.ok()) {
            log->push_back(tag + ":" + r.error().text());
            co_return;
          }
          log->push_back(tag);
          if (g) *g = r.value();
        },
        asio::detached);
    Poll();
  }
  void Poll() {
    io.restart();
    io.poll();
  }
};

TEST_F(Fixture, WaitersAreGrantedInArrivalOrder) {
  std::vector<std::string> log;
  Grant g0, g1, g2, g3;
  Get("id", 1, &log, "a", &g0);
  Get("id", 2, &log, "b", &g1);
  Get("id", 1, &log, "c", &g2);
  Get("other", 3, &log, "d", &g3);  // another pair never waits
  EXPECT_EQ(log, (std::vector<std::string>{"a", "d"}));
  ASSERT_TRUE(g0.pair->Release(g0.gen));
  Poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "d", "b"}));
  EXPECT_EQ(g1.pair->holder, 2u);
  // The first grant is spent: releasing it again frees nothing.
  EXPECT_FALSE(g0.pair->Release(g0.gen));
  Poll();
  EXPECT_EQ(log.size(), 3u);
  ASSERT_TRUE(g1.pair->Release(g1.gen));
  Poll();
  EXPECT_EQ(log.back(), "c");
  ASSERT_TRUE(g2.pair->Release(g2.gen));
  EXPECT_FALSE(g2.pair->locked);
}

TEST_F(Fixture, ExpiryHandsOnAndSpendsTheOldGrant) {
  std::vector<std::string> log;
  Grant g0, g1;
  Get("id", 7, &log, "a", &g0);
  Get("id", 8, &log, "b", &g1);
  int64_t now = NowUnix();
  EXPECT_EQ(kd.Pass(now, 60), 0);  // not old enough
  EXPECT_EQ(kd.Pass(now + 61, 60), 1);
  Poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_GT(g1.gen, g0.gen);
  EXPECT_EQ(g1.pair->holder, 8u);
  EXPECT_FALSE(g0.pair->Release(g0.gen));  // the old holder's grant cannot free the new one
  EXPECT_TRUE(g1.pair->locked);
  EXPECT_TRUE(g1.pair->Release(g1.gen));
}

// A closed connection's locks go to their next waiters (or become free) at once, its parked gets
// end, and its spent grants free nothing; a lock whose put is under way stays with the put.
TEST_F(Fixture, ClosedConnectionHandsOnItsLocks) {
  std::vector<std::string> log;
  Grant a7, a8, b9, c7, d7;
  Get("a", 7, &log, "a7", &a7);
  Get("a", 8, &log, "a8", &a8);  // waits behind 7
  Get("b", 9, &log, "b9", &b9);
  Get("b", 7, &log, "b7");       // 7 waits behind 9
  Get("a", 7, &log, "a7again");  // and behind 8
  Get("c", 7, &log, "c7", &c7);
  Get("d", 7, &log, "d7", &d7);
  d7.pair->releasing = true;     // its put is queueing the change
  EXPECT_EQ(log, (std::vector<std::string>{"a7", "b9", "c7", "d7"}));

  EXPECT_EQ(kd.DropConnection(7, NowUnix()), 2);  // a and c
  Poll();
  std::sort(log.begin() + 4, log.end());  // the pairs are visited in no fixed order
  EXPECT_EQ(log, (std::vector<std::string>{"a7", "b9", "c7", "d7", "a7again:connection closed", "a8",
                                           "b7:connection closed"}));
  EXPECT_EQ(a8.pair->holder, 8u);
  EXPECT_FALSE(a7.pair->Release(a7.gen));
  EXPECT_TRUE(a8.pair->locked);
  EXPECT_FALSE(c7.pair->locked);
  EXPECT_TRUE(d7.pair->locked);
  EXPECT_TRUE(d7.pair->Release(d7.gen));
  // 9's lock has no waiter of 7 left behind it.
  EXPECT_TRUE(b9.pair->Release(b9.gen));
  EXPECT_FALSE(b9.pair->locked);
  EXPECT_EQ(kd.DropConnection(7, NowUnix()), 0);
  EXPECT_TRUE(a8.pair->Release(a8.gen));
}

TEST_F(Fixture, IdlePairsAreDroppedUnlessInUse) {
  std::vector<std::string> log;
  Grant held, idle, queued;
  Get("held", 1, &log, "h", &held);
  Get("idle", 1, &log, "i", &idle);
  Get("queued", 1, &log, "q", &queued);
  idle.pair->Release(idle.gen);
  queued.pair->Release(queued.gen);
  queued.pair->pending = 1;  // a change of it still waits for the store
  int64_t later = NowUnix() + 10;
  kd.Pass(later, 100);  // nothing is old enough
  EXPECT_EQ(kd.Size(), 3u);
  kd.Pass(later + 200, 100);
  // The held lock expired (and stays for its late put), the idle pair went, the pending one stays.
  EXPECT_NE(kd.Find("held"), nullptr);
  EXPECT_EQ(kd.Find("idle"), nullptr);
  EXPECT_NE(kd.Find("queued"), nullptr);
}

TEST_F(Fixture, StopEndsWaitsWithShuttingDown) {
  std::vector<std::string> log;
  Grant g0;
  Get("id", 1, &log, "a", &g0);
  Get("id", 2, &log, "b");
  stopping = true;
  kd.FailWaiters(ErrShuttingDown());
  Poll();
  Get("id", 3, &log, "c");  // a get arriving during the stop does not wait either
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b:shutting down", "c:shutting down"}));
  EXPECT_TRUE(g0.pair->Release(g0.gen));
}

// Many threads hammering one pair: the lock is exclusive and no grant is lost.
TEST(LockTableThreads, MutualExclusion) {
  asio::io_context io;
  std::atomic<bool> stopping{false};
  KeyData kd("k");
  std::atomic<int> inside{0}, done{0}, overlap{0};
  constexpr int kN = 400;
  for (int i = 0; i < kN; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await kd.Lock("hot", static_cast<ConnId>(i % 5), stopping);
          if (inside.fetch_add(1) != 0) overlap++;
          inside.fetch_sub(1);
          r.value().pair->Release(r.value().gen);
          done++;
        },
        asio::detached);
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { io.run(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(done, kN);
  EXPECT_EQ(overlap, 0);
}

}  // namespace
}  // namespace quorbex::service
