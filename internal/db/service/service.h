#pragma once
// The value service of one db node: locked reads, writes and unlocks of (key name, ID) pairs over
// the node's store, with the commit queue and the lock time-outs.
//
//   auto svc = std::make_unique<Service>(io.get_executor(), WrapStore(std::move(db)), minutes);
//   auto resp = co_await svc->GetAndLock(conn, requ);   // Result<GetAndLockResp>
//   ...
//   svc->StopWaits();   // the stop: parked gets end with "shutting down"
//   svc->UnInit();      // time-out tasks end, the queue is written, the store is closed
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "internal/db/service/commitq.h"
#include "internal/db/service/locktable.h"
#include "internal/db/service/store.h"
#include "modbridge/api/api.h"

namespace quorbex::service {

class Service {
 public:
  // `timeout_min` minutes without lock or release drop a pair from memory and take a lock from
  // its holder; 0 or less means the shortest pass, once a second, dropping what was not used in
  // the current second.
  Service(boost::asio::any_io_executor ex, std::unique_ptr<Store> store, int64_t timeout_min);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Locks every named pair (IDs, then key names, in ascending byte order) and answers the reads.
  // On any failure every lock the request took is freed again and the error is returned.
  // `taken` (when given) receives the grants, for Abandon.
  boost::asio::awaitable<Result<modbridge::GetAndLockResp>> GetAndLock(
      ConnId conn, const modbridge::GetAndLockRequ& in, std::vector<Grant>* taken = nullptr);
  // Applies the writes, queues them for the store and releases the locks. On a failure the pairs
  // not yet written are released without their writes and the error is returned.
  boost::asio::awaitable<Result<modbridge::PutAndUnlockResp>> PutAndUnlock(
      ConnId conn, const modbridge::PutAndUnlockRequ& in);

  // Frees the locks of a get whose reply could not be delivered: nobody will release them.
  static void Abandon(const std::vector<Grant>& taken);

  // The connection `conn` has closed: nobody can release its locks any more, so they are handed
  // on at once (a late put for them, on another connection, is refused), and its parked gets end.
  // Returns the number of locks handed on.
  int DropConnection(ConnId conn);

  void StopWaits();
  void UnInit();

  LockTable& table() { return table_; }
  int64_t pass_seconds() const;
  int64_t limit_seconds() const;

 private:
  struct TimeoutTask;
  Result<std::shared_ptr<KeyData>> KeyOf(const std::string& key);
  boost::asio::awaitable<Result<std::shared_ptr<KeyData>>> EnsureKey(const std::string& key);
  void StartTimeout(std::shared_ptr<KeyData> kd);

  boost::asio::any_io_executor ex_;
  std::unique_ptr<Store> store_;
  const int64_t timeout_min_;
  LockTable table_;
  std::unique_ptr<CommitQueue> queue_;
  boost::asio::thread_pool blocking_{1};  // key-bucket creation: a synchronous write
  std::mutex tasks_m_;
  std::vector<std::shared_ptr<TimeoutTask>> tasks_;
  std::atomic<bool> down_{false};
};

// Checks a request before anything is locked or queued: null records, reserved and over-long
// names, and (for writes) sub-keys the layout cannot hold.
Error ValidateGet(const modbridge::GetAndLockRequ& in);
Error ValidatePut(const modbridge::PutAndUnlockRequ& in);

}  // namespace quorbex::service
