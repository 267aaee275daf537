#pragma once
// The commit queue and its task: puts hand their write maps over and wait for their ticket to be
// committed before they reply, so an acknowledged write is in the store even if the process is
// killed right after; one thread drains the queue into batches, each batch one store transaction
// (and one sync). A batch is what arrived while the previous one was being written, so an idle
// node writes each change at once and a busy one writes many per sync (the waits of many puts end
// with one commit).
//
// With a sync step the two halves of a commit overlap: the task writes a batch (its pages synced,
// its meta written) and hands the last sync to a second thread, then writes the next batch at
// once. A batch's waits end when its own sync ends, not when the batch after it is written.
// While the task writes the next batch the sync thread waits for it: that batch's page sync
// starts after the meta was written and so makes it durable, and under load one sync a batch
// does the work of two.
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
  using WriteFunc = std::function<Error(std::vector<CommitData>&)>;
  // Writes a batch without its last sync and returns the number to pass to the SyncFunc.
  using StageFunc = std::function<Result<uint64_t>(std::vector<CommitData>&)>;
  using SyncFunc = std::function<Error(uint64_t)>;
  // `write` stores a batch; an error from it is fatal to the process.
  explicit CommitQueue(WriteFunc write);
  // `stage` writes a batch, `sync` makes it durable; errors are fatal.
  CommitQueue(StageFunc stage, SyncFunc sync);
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
  // A written batch waiting for its sync.
  struct Staged {
    uint64_t seq;    // batches written so far, this one counted
    uint64_t id;
    uint64_t taken;  // tickets up to this one are in it or before it
    std::vector<std::shared_ptr<Pair>> pairs;
  };
  uint64_t Park(CommitData& d, ParkedHandler<void()> h);
  void Run();
  void RunSync();
  void Done(uint64_t taken);

  StageFunc stage_;
  SyncFunc sync_;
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
  std::mutex sm_;
  std::condition_variable scv_;
  std::deque<Staged> staged_;  // guarded by sm_
  bool sync_end_ = false;      // guarded by sm_
  uint64_t writing_ = 0;       // guarded by sm_: the batch being written, 0 when none
  uint64_t seq_ = 0;           // batches taken by the task (its own thread)
  std::thread sync_thread_;
  std::thread thread_;
};

}  // namespace quorbex::service
