#include "internal/db/service/commitq.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>

namespace quorbex::service {
namespace {

namespace asio = boost::asio;

// A store that holds its first batch until released: puts beyond the queue's capacity park, and
// every change still reaches the store once, in queue order.
TEST(CommitQueue, FullQueueParksPutsAndKeepsOrder) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> written;
  CommitQueue q([&](std::vector<CommitData>& batch) -> Error {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open; });
    for (auto& c : batch) written.push_back(c.id);
    return {};
  });
  asio::io_context io;
  constexpr int kN = CommitQueue::kCapacity * 2 + 10;
  int done = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kN; ++i) {
          CommitData d;
          d.id = std::to_string(i);
          co_await q.Push(std::move(d));
          ++done;
        }
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_LT(done, kN);  // parked on the full queue
  {
    std::lock_guard lk(m);
    open = true;
  }
  cv.notify_all();
  io.restart();
  while (done < kN) io.run_for(std::chrono::milliseconds(10));
  q.Finish();
  ASSERT_EQ(written.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) ASSERT_EQ(written[i], std::to_string(i));
}

// A wait for a ticket ends only once the batch holding it is in the store, also for puts that
// were queued behind a batch being written; tickets follow the queue order.
TEST(CommitQueue, WaitCommittedEndsAfterTheStoreWrite) {
  std::mutex m;
  std::condition_variable cv;
  int allowed = 0;  // batches the store may write
  std::vector<std::string> written;
  CommitQueue q([&](std::vector<CommitData>& batch) -> Error {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return allowed > 0; });
    --allowed;
    for (auto& c : batch) written.push_back(c.id);
    return {};
  });
  asio::io_context io;
  std::vector<uint64_t> tickets;
  std::vector<std::string> seen;  // what the store held when each wait ended
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          CommitData d;
          d.id = std::to_string(i);
          uint64_t t = co_await q.Push(std::move(d));
          tickets.push_back(t);
          co_await q.WaitCommitted(t);
          std::lock_guard lk(m);
          seen.push_back(std::to_string(i) + ":" + std::to_string(written.size()));
        },
        asio::detached);
  }
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tickets, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(seen.empty());  // nothing is in the store yet
  auto allow = [&] {
    {
      std::lock_guard lk(m);
      ++allowed;
    }
    cv.notify_all();
  };
  allow();  // the first batch (at least the first put)
  io.restart();
  while (seen.empty()) io.run_for(std::chrono::milliseconds(10));
  allow();
  allow();
  io.restart();
  while (seen.size() < 3) io.run_for(std::chrono::milliseconds(10));
  q.Finish();
  ASSERT_EQ(written, (std::vector<std::string>{"0", "1", "2"}));
  // Each wait ended with its own change (and every earlier one) in the store.
  for (const auto& s : seen) {
    int put = std::stoi(s.substr(0, s.find(':')));
    int stored = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_GT(stored, put) << s;
  }
  // A ticket already committed does not wait.
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await q.WaitCommitted(2);
        done = true;
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quorbex::service
