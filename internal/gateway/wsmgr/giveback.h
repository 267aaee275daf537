#pragma once
// Gives memory back to the system after sessions that held a lot of it.
//
// A client that made the gateway queue megabytes (or sent large messages) leaves that memory
// free in the allocator when it goes: free pages inside the allocator's arenas stay resident,
// and every I/O thread has an arena of its own, so without help the process keeps its high
// water mark for good. Note() after such a session asks for one trim (malloc_trim(0), or
// jemalloc's purge of every arena when the program runs on it: either hands the free pages of
// every arena back) a moment later, on a thread of its own: never on an I/O
// thread, at most once per `delay` however many sessions end, and after the pushes that were
// still waiting for those sessions have let go of theirs too.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorbex::wsmgr {

// A session counts as large from this many bytes queued or read in one message.
inline constexpr size_t kLargeSessionBytes = 1u << 20;

class GiveBack {
 public:
  explicit GiveBack(std::chrono::milliseconds delay = std::chrono::seconds(1));
  ~GiveBack();
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

  // A large session ended: trim `delay` after the first note not yet served.
  void Note();
  // How many trims ran so far.
  int trims() const;

 private:
  void Run();

  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, stop_ = false;
  std::chrono::steady_clock::time_point due_{};
  int trims_ = 0;
  std::thread th_;
};

}  // namespace quorbex::wsmgr
