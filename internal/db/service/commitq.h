#pragma once
// The commit queue and its task: puts hand their write maps over and reply at once; one thread
// drains the queue into batches, each batch one store transaction (and one sync). A batch is what
// arrived while the previous one was being written, so an idle node writes each change at once and
// a busy one writes many per sync.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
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

  // Queues a change; a full queue parks the caller (a coroutine, never a thread) until the task
  // takes items.
  boost::asio::awaitable<void> Push(CommitData d);
  // Writes everything queued so far and ends the task. Returns once it is on disk.
  void Finish();

 private:
  struct Parked {
    CommitData d;
    ParkedHandler<void()> h;
  };
  void Park(CommitData& d, ParkedHandler<void()> h);
  void Run();

  std::function<Error(std::vector<CommitData>&)> write_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<CommitData> q_;
  std::deque<Parked> parked_;
  bool finish_ = false;
  bool idle_ = false;  // the task sleeps on cv_
  std::thread thread_;
};

}  // namespace quorbex::service
