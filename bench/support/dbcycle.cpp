/*
 * Drives many lock-and-write cycles at once and turns them into a rate, latency quantiles and CPU
 * cost. MeasureLoops spreads the coroutines over the pool's contexts and reads the shared Counter
 * at both ends of a timed window; the loops add to it and watch a stop flag. Counter, flag and
 * histograms live on MeasureLoops' stack, so it returns only after the running count has fallen to
 * zero.
 */
#include "bench/support/dbcycle.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <thread>

#include "modbridge/api/api.h"

namespace quorbex::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

rpc::Task<void> DbCycleLoop(rpc::ClientPtr db, std::string id, std::string key, std::string sub,
                            const std::atomic<bool>& stop, Counter& n, int slot) {
  modbridge::GetAndLockRequ get;
  auto gk = std::make_shared<modbridge::GetRequKey>();
  auto gs = std::make_shared<modbridge::GetRequSub>();
  gs->SubVal = {sub};
  gk->KeySub[key] = gs;
  get.IDKey[id] = gk;
  long value = 0;
  while (!stop) {
    auto t0 = Clock::now();
    modbridge::GetAndLockResp got;
    Error e = co_await db->Call("/GetAndLock", get, got, std::chrono::seconds(20));
    modbridge::PutAndUnlockRequ put;
    auto pk = std::make_shared<modbridge::PutRequKey>();
    auto ps = std::make_shared<modbridge::PutRequSub>();
    // The value grows even when a cycle fails, so a caller never sends the same one twice.
    ps->SubVal[sub] = std::to_string(++value);
    pk->KeySub[key] = ps;
    put.IDKey[id] = pk;
    modbridge::PutAndUnlockResp done;
    if (!e) e = co_await db->Call("/PutAndUnlock", put, done, std::chrono::seconds(20));
    // Either call failing counts as one failed cycle. A failed get skips the put, and no latency
    // is recorded.
    if (e) {
      n.failed++;
      continue;
    }
    n.ok++;
    if (n.hists && n.measuring.load(std::memory_order_relaxed)) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      (*n.hists)[static_cast<size_t>(slot) % n.hists->size()].Add(static_cast<uint64_t>(us));
    }
  }
  // Must stay the last use of n: at zero, MeasureLoops may destroy it.
  n.running--;
}

Measured MeasureLoops(rpc::IoPool& pool, int callers, double seconds, const std::vector<std::string>& ids,
                      const Loop& loop) {
  std::atomic<bool> stop{false};
  Counter n;
  // One histogram per context: the callers of one context run on its one thread.
  std::vector<Histogram> hists(pool.size());
  // Set before the spawns, because the loops read this plain pointer without a lock.
  n.hists = &hists;
  n.running = callers;
  for (int i = 0; i < callers; ++i)
    asio::co_spawn(pool.at(static_cast<size_t>(i) % pool.size()),
                   loop(ids[static_cast<size_t>(i)], stop, n, static_cast<int>(static_cast<size_t>(i) % pool.size())),
                   asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  n.measuring = true;
  long start = n.ok;
  auto t0 = Clock::now();
  double c0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  long end = n.ok;
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  Measured m;
  // For example, 0.5 s of CPU over 10000 cycles is 50 us each; a window without a success gives 0.
  m.cpu_us_per_op = end > start ? (CpuSeconds() - c0) / double(end - start) * 1e6 : 0;
  n.measuring = false;
  stop = true;
  // Every call is bounded by its 20 s time-out, so the loops end.
  while (n.running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<uint64_t> all;
  for (auto& h : hists) AddInto(all, h.Snapshot());
  m.per_sec = (end - start) / took;
  m.p50_us = Quantile(all, 0.5);
  m.p99_us = Quantile(all, 0.99);
  m.failed = n.failed;
  return m;
}

}  // namespace quorbex::bench
