#pragma once
// The commit queue and its task: puts hand their write maps over and wait for their ticket to be
// committed before they reply, so an acknowledged write is in the store even if the process is
// killed right after; one thread drains the queue into batches, each batch one store transaction
// (and one sync). A batch is what arrived while the previous one was being written, so an idle
// node writes each change at once and a busy one writes many per sync (the waits of many puts end
// with one commit).
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "internal/db/service/locktable.h"

namespace quorbex::service {

// One queued change of one pair: the write map (an empty value removes the sub-key).
struct CommitData {
  bool clear = false;
  bool isnew = false;
  std::string key;
  std::string id;
  SubMap vv;
  std::shared_ptr<Pair> pair;  // its `pending` count drops once the change is on disk
};

class CommitQueue {
 public:
  static constexpr size_t kCapacity = 512;
  // `write` stores a batch; an error from it is fatal to the process.
  explicit CommitQueue(std::function<Error(std::vector<CommitData>&)> write);
  ~CommitQueue();

  // Queues a change and returns its ticket (tickets grow by one in queue order); a full queue
  // parks the caller (a coroutine, never a thread) until the task takes items.
  boost::asio::awaitable<uint64_t> Push(CommitData d);
  // Resumes once every change up to `ticket` is in the store.
  boost::asio::awaitable<void> WaitCommitted(uint64_t ticket);
  // Writes everything queued so far and ends the task. Returns once it is on disk.
  void Finish();

 private:
  struct Parked {
    CommitData d;
    ParkedHandler<void()> h;
  };
  uint64_t Park(CommitData& d, ParkedHandler<void()> h);
  void Run();

  std::function<Error(std::vector<CommitData>&)> write_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<CommitData> q_;
  std::deque<Parked> parked_;
  bool finish_ = false;
  bool idle_ = false;  // the task sleeps on cv_
  uint64_t pushed_ = 0;     // tickets handed out
  uint64_t taken_ = 0;      // tickets moved into batches
  uint64_t committed_ = 0;  // tickets whose batch is in the store
  std::multimap<uint64_t, ParkedHandler<void()>> waiting_;  // WaitCommitted by ticket
  std::thread thread_;
};

}  // namespace quorbex::service
