// The script threads start as work comes, within their bound, and end when idle; the slots bound
// how many coroutines hold one at a time, and waiters neither block their threads nor starve.
#include "internal/api/scriptpool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/rpc/iopool.h"
#include "internal/api/slots.h"

namespace quorbex::api {
namespace {

using namespace std::chrono_literals;

// Threads of this process named `name`, as the kernel lists them.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

template <class F>
bool SoonEnough(F f, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(ScriptPool, ThreadsStartWithTheWorkUpToTheBoundAndEndWhenIdle) {
  ScriptPool pool(4, 200ms);
  EXPECT_EQ(ThreadsNamed("script"), 0) << "no thread before the first job";
  std::latch release(1);
  std::atomic<int> ran{0};
  for (int n = 0; n < 10; ++n)
    pool.Post([&] {
      release.wait();
      ++ran;
    });
  ASSERT_TRUE(SoonEnough([&] { return ThreadsNamed("script") == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.threads(), 4u) << "ten blocked jobs, four threads at most";
  release.count_down();
  ASSERT_TRUE(SoonEnough([&] { return ran == 10; }));
  EXPECT_TRUE(SoonEnough([&] { return ThreadsNamed("script") == 0; })) << "idle threads end";
  EXPECT_EQ(pool.threads(), 0u);
  // And the pool serves again afterwards.
  std::atomic<bool> again{false};
  pool.Post([&] { again = true; });
  EXPECT_TRUE(SoonEnough([&] { return again.load(); }));
}

TEST(ScriptPool, OneJobAtATimeIsServedByOneThread) {
  ScriptPool pool(8, 2s);
  for (int n = 0; n < 50; ++n) {
    std::atomic<bool> done{false};
    pool.Post([&] { done = true; });
    ASSERT_TRUE(SoonEnough([&] { return done.load(); }));
  }
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(pool.jobs(), 50u);
}

TEST(ScriptPool, QueuedJobsRunBeforeThePoolGoes) {
  std::atomic<int> ran{0};
  {
    ScriptPool pool(1, 2s);
    for (int n = 0; n < 20; ++n)
      pool.Post([&ran, p = std::make_unique<int>(n)] {  // a move-only job
        std::this_thread::sleep_for(1ms);
        ran += *p >= 0;
      });
  }
  EXPECT_EQ(ran, 20);
  // The threads are detached: one that let the pool go may still be on its way out of the kernel's
  // list for a moment after the destructor returned.
  EXPECT_TRUE(SoonEnough([&] { return ThreadsNamed("script") == 0; }));
}

TEST(Slots, AtMostTheBoundHoldAndEveryWaiterGetsOneInTurn) {
  rpc::IoPool io(1);
  Slots slots(2);
  constexpr int kRuns = 12;
  std::atomic<int> holding{0}, most{0}, done{0};
  std::mutex mu;
  std::vector<int> order;
  // All on one I/O thread: the holders' timers and the ticker go on while the others wait, so a
  // waiter does not hold its thread; and they ask in the order they were spawned.
  std::atomic<int> ticks{0};
  auto ticker = [&]() -> rpc::Task<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (done < kRuns) {
      t.expires_after(1ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
  };
  boost::asio::co_spawn(io.at(0).get_executor(), ticker(), boost::asio::detached);
  // Outlives its coroutines (a lambda coroutine keeps its captures in the lambda, not its frame).
  auto run = [&](int n) -> rpc::Task<void> {
    Slots::Hold h = co_await slots.Acquire();
    {
      std::lock_guard lk(mu);
      order.push_back(n);
    }
    int now = ++holding;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(20ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    --holding;
    h.Release();
    ++done;
  };
  for (int n = 0; n < kRuns; ++n) boost::asio::co_spawn(io.at(0).get_executor(), run(n), boost::asio::detached);
  ASSERT_TRUE(SoonEnough([&] { return done == kRuns; }));
  EXPECT_EQ(most, 2);
  EXPECT_GT(ticks, 10) << "the I/O thread went on serving while its coroutines waited";
  std::lock_guard lk(mu);
  std::vector<int> want;
  for (int n = 0; n < kRuns; ++n) want.push_back(n);
  EXPECT_EQ(order, want) << "slots go to the waiters in the order they came";
  EXPECT_EQ(slots.waiting(), 0u);
  io.Stop();
}

// A waiter that leaves a function is served in its turn among the coroutines, on the thread that
// lets the slot go; PassOn hands a slot to the oldest waiter only, and keeps it when none waits.
TEST(Slots, AWaitingFunctionTakesItsSlotOnTheReleasingThread) {
  Slots slots(1);
  std::optional<Slots::Hold> first = slots.TryAcquire([](Slots::Hold) { ADD_FAILURE() << "a slot was free"; });
  ASSERT_TRUE(first && first->held());
  EXPECT_FALSE(slots.PassOn(*first)) << "nobody waits";
  EXPECT_TRUE(first->held());

  std::vector<std::pair<int, std::thread::id>> got;  // who took the slot, on which thread
  Slots::Hold kept;
  for (int n = 1; n <= 2; ++n) {
    auto none = slots.TryAcquire([&, n](Slots::Hold h) {
      got.emplace_back(n, std::this_thread::get_id());
      kept = std::move(h);
    });
    EXPECT_FALSE(none);
  }
  EXPECT_EQ(slots.waiting(), 2u);
  std::thread other([&] { EXPECT_TRUE(slots.PassOn(*first)); });
  other.join();
  EXPECT_FALSE(first->held());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 1) << "the oldest waiter first";
  EXPECT_NE(got[0].second, std::this_thread::get_id()) << "run by the thread that passed the slot";
  kept.Release();  // the second waiter takes it here, within the release
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, 2);
  EXPECT_EQ(got[1].second, std::this_thread::get_id());
  EXPECT_EQ(slots.held(), 1u);
  kept.Release();
  EXPECT_EQ(slots.held(), 0u);
}

}  // namespace
}  // namespace quorbex::api
