/*
 * Runs each io_context on a thread of its own, which can poll for a while before it sleeps, and
 * works out whether there are cores to spare for that.
 */
#include "common/rpc/iopool.h"

#include <boost/asio/executor_work_guard.hpp>

#include <sched.h>

#include <algorithm>

namespace quorbex::rpc {

namespace asio = boost::asio;

namespace {

void Run(asio::io_context& io, std::chrono::microseconds spin) {
  // Keeps an idle context from running out of work, so that only stop() ends the loop or run().
  auto work = asio::make_work_guard(io);
  if (spin.count() <= 0) {
    io.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      last = Clock::now();
    } else if (Clock::now() - last >= spin) {
      io.run_one();  // sleeps until the next handler
      last = Clock::now();
    }
  }
}

}  // namespace

IoPool::IoPool(size_t n, std::chrono::microseconds spin) {
  if (n == 0) n = 1;
  for (size_t i = 0; i < n; ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
  for (auto& io : ios_) threads_.emplace_back([io = io.get(), spin] { Run(*io, spin); });
}

IoPool::~IoPool() { Stop(); }

std::vector<asio::io_context::executor_type> IoPool::executors() const {
  std::vector<asio::io_context::executor_type> out;
  for (const auto& io : ios_) out.push_back(io->get_executor());
  return out;
}

void IoPool::Stop() {
  // All contexts are stopped before the first join, so the threads wind down together. A second
  // Stop finds nothing joinable.
  for (auto& io : ios_) io->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::chrono::microseconds SpareCoreSpin(size_t threads) {
  size_t cores = UsableCores();
  // For 2 threads, 8 usable cores give 100 us and 7 give none; 0 threads count as 1.
  return cores >= 4 * std::max<size_t>(threads, 1) ? std::chrono::microseconds(100) : std::chrono::microseconds(0);
}

}  // namespace quorbex::rpc
