// Fibers on a one-thread I/O context: many suspended at once and resumed from other threads, each
// going on on its own thread; a body that raises; the stack an entry may use.
#include "internal/api/service/fiber/iofiber.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/rpc/iopool.h"

namespace quorbex::api::fiber {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_FIBERS() \
  if (!FibersAvailable()) GTEST_SKIP() << "this build keeps every run on the script threads"

// Runs f on the pool's one thread and waits for it.
template <class F>
void OnThread(rpc::IoPool& pool, F f) {
  std::promise<void> done;
  boost::asio::post(pool.at(0), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(Fiber, ManySuspendedAtOnceEachGoesOnOnItsOwnThread) {
  SKIP_WITHOUT_FIBERS();
  rpc::IoPool pool(1);
  rpc::IoPool other(1);  // where the "replies" come from
  constexpr int kFibers = 200;
  std::atomic<int> finished{0};
  std::atomic<int> wrong{0};
  std::promise<void> all;
  std::thread::id io;
  OnThread(pool, [&] {
    io = std::this_thread::get_id();
    for (int i = 0; i < kFibers; ++i) {
      RunOnFiber(
          pool.at(0).get_executor(),
          [&, i] {
            // Locals live on the fiber's own stack across its suspensions.
            int steps = 0;
            std::vector<int> mine(16, i);
            for (int round = 0; round < 3; ++round) {
              Suspend([&](Resume resume) {
                boost::asio::post(other.at(0), [resume = std::move(resume)] { resume(); });
              });
              if (std::this_thread::get_id() != io || !OnFiber()) ++wrong;
              ++steps;
            }
            for (int v : mine)
              if (v != i) ++wrong;
            if (steps != 3) ++wrong;
          },
          [&] {
            if (OnFiber() || std::this_thread::get_id() != io) ++wrong;
            if (++finished == kFibers) all.set_value();
          });
    }
    // Every fiber is suspended now: none can have been resumed before this handler returned.
    if (finished.load() != 0) ++wrong;
  });
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(finished.load(), kFibers);
  other.Stop();
  pool.Stop();
}

TEST(Fiber, AResumeCalledAtOnceStillWaitsForTheSwitch) {
  SKIP_WITHOUT_FIBERS();
  rpc::IoPool pool(1);
  std::promise<std::vector<int>> order;
  OnThread(pool, [&] {
    auto seen = std::make_shared<std::vector<int>>();
    RunOnFiber(
        pool.at(0).get_executor(),
        [seen] {
          seen->push_back(1);
          Suspend([&](Resume resume) { resume(); });  // e.g. a call that fails before it is sent
          seen->push_back(3);
        },
        [seen, &order] { order.set_value(*seen); });
    seen->push_back(2);  // the resumer goes on first
  });
  auto f = order.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<int>{1, 2, 3}));
  pool.Stop();
}

TEST(Fiber, ARaiseStaysInsideAndTheRunStillEnds) {
  SKIP_WITHOUT_FIBERS();
  rpc::IoPool pool(1);
  std::promise<void> done;
  OnThread(pool, [&] {
    EXPECT_NO_THROW(RunOnFiber(
        pool.at(0).get_executor(),
        [] {
          Suspend([](Resume resume) { resume(); });
          throw std::runtime_error("entry failed");
        },
        [&] { done.set_value(); }));
  });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  pool.Stop();
}

TEST(Fiber, SuspendOutsideAFiberRefuses) {
  EXPECT_FALSE(OnFiber());
  EXPECT_THROW(Suspend([](Resume r) { r(); }), std::logic_error);
}

// What the plug-in header promises an entry: most of a megabyte of stack, on every run (the
// stacks are reused).
TEST(Fiber, AnEntryMayUseMostOfItsStack) {
  SKIP_WITHOUT_FIBERS();
  rpc::IoPool pool(1);
  std::atomic<int> ok{0};
  std::promise<void> done;
  OnThread(pool, [&] {
    for (int i = 0; i < 4; ++i) {
      RunOnFiber(
          pool.at(0).get_executor(),
          [&] {
            volatile char big[kFiberStackSize - 64 * 1024];
            std::memset(const_cast<char*>(big), 7, sizeof big);
            if (big[0] == 7 && big[sizeof big - 1] == 7) ++ok;
          },
          [&, i] {
            if (i == 3) done.set_value();
          });
    }
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ok.load(), 4);
  pool.Stop();
}

}  // namespace
}  // namespace quorbex::api::fiber
