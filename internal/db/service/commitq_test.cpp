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

}  // namespace
}  // namespace quorbex::service
