#pragma once
// The lock table: key name -> ID -> pair. A pair's lock spans two RPC calls (get-and-lock, then
// put-and-unlock, usually on other threads), so it is a logical lock with a FIFO of parked
// coroutines, never a thread-owned mutex: a waiting get suspends and never holds up the put that
// frees it.
//
// Every grant of a pair's lock carries a generation (the pair's grant counter) and the id of the
// connection the get came on. The requests that took a grant release it by generation, so a
// request that fails part-way never frees a lock that the time-out task already handed to
// someone else. A put-and-unlock carries no caller identity but its connection, and a lock
// belongs to the connection that took it: a put writes and releases a pair only while the
// pair's current grant was taken on the put's own connection. So a late put for a grant that was
// handed on (by the time-out task, or because its connection closed) is refused, whichever
// connection it comes on; an api node that reconnected sends it on a new one.
//
// A lock whose connection closed can never be released by its holder: DropConnection hands it on
// at once, as the time-out task does for an expired one, and ends the gets of that connection
// still parked. What cannot be told apart: a late put from the same connection as the new holder
// (one api node multiplexes all its scripts over one connection) is taken as the new holder's put.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"

namespace quorbex::service {

using SubMap = std::map<std::string, std::string>;
using ConnId = uint64_t;

int64_t NowUnix();

const Error& ErrShuttingDown();  // "shutting down"

// A parked completion handler (move-only, type-erased) with the executor it resumes on.
template <class Sig>
class ParkedHandler;
template <class... A>
class ParkedHandler<void(A...)> {
 public:
  ParkedHandler() = default;
  explicit operator bool() const { return fn_ != nullptr; }

  template <class H>
  static ParkedHandler Of(H&& handler, const boost::asio::any_io_executor& fallback) {
    ParkedHandler p;
    p.ex_ = boost::asio::get_associated_executor(handler, fallback);
    p.fn_ = std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(handler));
    return p;
  }
  // Resumes the handler inline when this thread runs its executor, queued otherwise. Only for
  // callers that hold no lock.
  void Dispatch(A... args) && {
    boost::asio::any_io_executor ex = std::move(ex_);
    boost::asio::dispatch(ex, [fn = std::move(fn_), ... args = std::move(args)]() mutable {
      fn->Call(std::move(args)...);
    });
  }
  // Resumes the handler on its executor (never inline).
  void Post(A... args) && {
    boost::asio::any_io_executor ex = std::move(ex_);
    boost::asio::post(ex, [fn = std::move(fn_), ... args = std::move(args)]() mutable {
      fn->Call(std::move(args)...);
    });
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call(A... args) = 0;
  };
  template <class H>
  struct Impl : Base {
    explicit Impl(H&& h) : h(std::move(h)) {}
    void Call(A... args) override { std::move(h)(std::move(args)...); }
    H h;
  };
  boost::asio::any_io_executor ex_;
  std::unique_ptr<Base> fn_;
};

// One parked get: completed once, with the granted generation or an error.
class WaitSlot {
 public:
  explicit WaitSlot(ConnId conn) : conn_(conn) {}
  void Complete(Error e, uint64_t gen);

  template <class Token>
  auto Wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(Error, uint64_t)>(
        [this](auto handler) {
          Park(ParkedHandler<void(Error, uint64_t)>::Of(std::move(handler), boost::asio::any_io_executor()));
        },
        token);
  }
  ConnId conn() const { return conn_; }

 private:
  void Park(ParkedHandler<void(Error, uint64_t)> h);

  const ConnId conn_;
  std::mutex m_;
  bool done_ = false;
  Error err_;
  uint64_t gen_ = 0;
  ParkedHandler<void(Error, uint64_t)> handler_;
};

// One (key name, ID) pair in memory. `m` guards every field but `t` and `pending`; it is held only
// for short, non-suspending work.
struct Pair {
  std::mutex m;

  // Lock state.
  bool locked = false;
  uint64_t gen = 0;      // generation of the current (or last) grant
  ConnId holder = 0;     // connection of the current grant
  int64_t granted_at = 0;
  std::deque<std::shared_ptr<WaitSlot>> waiters;
  // A put claimed the current grant and releases it once its change is queued: neither the
  // time-out task nor a closed connection takes the lock meanwhile (the put's change must be
  // queued before the next holder's).
  bool releasing = false;

  // Values: `loaded` once the store was read; `exists` when the pair has an ID bucket (or was
  // written since); `vv` excludes the reserved names.
  bool loaded = false;
  bool exists = false;
  SubMap vv;
  uint64_t index = 0;
  std::string list;

  std::atomic<int64_t> t{0};       // Unix seconds of the last lock or release
  std::atomic<int32_t> pending{0};  // changes queued for the store and not yet committed

  // With `m` held: gives the lock to the next waiter (returned, to be completed after `m` is
  // released) or frees it.
  std::shared_ptr<WaitSlot> HandOffLocked(int64_t now);
  // Releases the grant `g` if it is still the current one; returns whether it was.
  bool Release(uint64_t g);
};

struct Grant {
  std::shared_ptr<Pair> pair;
  uint64_t gen = 0;
};

// The pairs of one key name, sharded so that spread IDs do not meet on one mutex.
class KeyData {
 public:
  explicit KeyData(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Takes the lock of (this key, id) for a request from `conn`, waiting in arrival order.
  boost::asio::awaitable<Result<Grant>> Lock(std::string_view id, ConnId conn,
                                             const std::atomic<bool>& stopping);
  // The pair, when it is in memory.
  std::shared_ptr<Pair> Find(std::string_view id);

  // One pass of the time-out task: locks granted before now - limit are taken from their holders
  // and handed on; pairs idle since before now - limit, free, without waiters and without
  // uncommitted changes are dropped. Returns the number of expired locks.
  int Pass(int64_t now, int64_t limit);
  // `conn` has closed: its locks are handed on and its parked gets end with "connection closed".
  // Returns the number of locks handed on.
  int DropConnection(ConnId conn, int64_t now);
  // Ends every wait with `e`.
  void FailWaiters(const Error& e);
  size_t Size();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex m;
    std::unordered_map<std::string, std::shared_ptr<Pair>, Hash, std::equal_to<>> ids;
  };
  static constexpr size_t kShards = 64;
  Shard& shard(std::string_view id) { return shards_[Hash{}(id) % kShards]; }

  const std::string name_;
  Shard shards_[kShards];
};

class LockTable {
 public:
  std::shared_ptr<KeyData> Find(std::string_view key);
  // Inserts a new KeyData unless one exists; `inserted` tells which happened.
  std::shared_ptr<KeyData> Insert(std::string_view key, bool* inserted);
  std::vector<std::shared_ptr<KeyData>> All();
  void Clear();

  // From now on no get waits; every parked one ends with "shutting down".
  void Stop();
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex m_;
  std::unordered_map<std::string, std::shared_ptr<KeyData>, Hash, std::equal_to<>> keys_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorbex::service
