/*
 * Splits a lock-and-read or write-and-release request by the hash ring into one part per db node,
 * calls the nodes, and joins their replies and errors into one result. Each fan-out is a heap
 * object that its reply callbacks keep alive; Wait and CoWait only differ in how the caller sleeps
 * until the final callback. The route picks the connections, and a get's clean-up must use the
 * same route as the get, because a lock belongs to its connection. The rest builds and publishes
 * the node table and uses per-thread load counters to place runs on lanes. A published table
 * changes only in those counters, so readers take a shared pointer to it and need no further
 * locking.
 */
#include "internal/api/db/fanout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "common/base/log.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/oneshot.h"
#include "internal/api/service/fiber/iofiber.h"

namespace quorbex::api::db {

using api::fiber::OnFiber;
using api::fiber::Resume;
using api::fiber::Suspend;

namespace {

namespace asio = boost::asio;
using namespace modbridge;

// One node's share of a request. std::map orders the addresses by their bytes, which is the order
// the gets are sent in.
template <class Requ>
struct Part {
  // Looked up once per node, so every ID of that node travels in one request over one connection.
  rpc::ClientPtr cli;
  Requ req;
};
template <class Requ>
using Split = std::map<std::string, Part<Requ>>;

// Groups the pairs by node: with a and c on node X and b on node Y, `out` gets X:{a,c} and Y:{b}.
// On an error `out` may be half filled, but the callers then end before any call starts, so
// nothing has been locked.
template <class Requ>
Error SplitByNode(const DBNodes& nodes, int lane, const Requ& requ, Split<Requ>& out) {
  for (const auto& [id, key] : requ.IDKey) {
    const std::string* addr = nodes.ring.Find(id);
    if (!addr) return ketama::ErrHashNotFound;
    auto it = out.find(*addr);
    if (it == out.end()) {
      rpc::ClientPtr cli = nodes.Client(*addr, lane);
      if (!cli) return Error("no db client for " + *addr);
      it = out.emplace(*addr, Part<Requ>{std::move(cli), {}}).first;
    }
    it->second.req.IDKey.emplace(id, key);
  }
  return Error();
}

// The line is put together first and written with a single fwrite, so that lines from different
// reader threads do not mix.
void Print(std::string_view what, const Error& e) {
  std::string line(what);
  line += e.text();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Error NotInitialised() { return Error("db nodes not initialised (dbgrpc)"); }

// Looks at the first shared client only. A null client of another address, or of a lane, is found
// by SplitByNode, which names the address.
bool Usable(const DBNodes* nodes) {
  return nodes && !nodes->clients.empty() && nodes->clients.front().second;
}

// Whether this thread runs an I/O context of a db client: a blocking call here would hold up the
// very thread its reply has to arrive on.
bool OnIoThread(const DBNodes& nodes) {
  for (const auto& [addr, c] : nodes.clients)
    if (c && c->executor().running_in_this_thread()) return true;
  return nodes.LaneHere() >= 0;
}

// The get over its nodes one after another: each call is started when the one before answered,
// from the thread that read that answer.
struct GetOp : std::enable_shared_from_this<GetOp> {
  // Kept for the release after a failure, which has to leave over the connections that took the
  // locks; it also keeps the node table alive during the calls.
  Route route;
  Split<GetAndLockRequ> parts;
  // Points into `parts`, which must therefore not be changed once the first call has started.
  Split<GetAndLockRequ>::iterator next;
  GetAndLockResp* out = nullptr;
  GetAndLockRequ locked;  // what the nodes that answered have locked
  FanoutDone done;

  void Step() {
    if (next == parts.end()) {
      done(Error());
      return;
    }
    // The callback's shared pointer is what keeps this object alive between calls, as the starting
    // function drops its own on return.
    next->second.cli->StartCall("/GetAndLock", next->second.req, std::nullopt,
                                [self = shared_from_this()](const Error& e, const rpc::MessageView& reply) {
                                  self->Answer(e, reply);
                                });
  }

  void Answer(const Error& e, const rpc::MessageView& reply) {
    GetAndLockResp r;
    Error err = rpc::detail::EndCall(e, reply, r);
    auto& [addr, part] = *next;
    if (err) {
      Print("GetAndLock err:", err);
      // Values from earlier nodes are dropped too, since their locks are about to be released and
      // the values could go stale.
      out->IDKey.clear();
      Error failed("GetAndLock err:" + err.text() + " (db " + addr + ")");
      // True when the first node fails: no node has answered, so there is nothing to release.
      if (locked.IDKey.empty()) {
        done(std::move(failed));
        return;
      }
      auto ignored = std::make_shared<PutAndUnlockResp>();
      // `done` waits for the release, so the caller never goes on while these locks are still
      // being given back. With nodes A, B, C and a failure at B, only A gets the empty put and C
      // is never called. A failed release is only logged; the caller sees the get's error.
      StartPutAndUnlock(route, DiscardOf(locked), *ignored,
                        [self = shared_from_this(), ignored, failed](Error pe) {
                          if (pe) log::error().err(pe).msg("db release after a failed get");
                          self->done(failed);
                        });
      return;
    }
    // Recorded from the request, not the reply, so the release names exactly the pairs that were
    // asked for.
    for (auto& [id, k] : part.req.IDKey) locked.IDKey.emplace(id, k);
    for (auto& [id, k] : r.IDKey) out->IDKey.insert_or_assign(id, std::move(k));
    ++next;
    Step();
  }
};

// The put to all its nodes at once: every request is queued before the first answer, and the
// last answer ends the call.
struct PutOp {
  Split<PutAndUnlockRequ> parts;
  // One slot per part, in the map's order, as in `errs`. Each callback writes only its own slot,
  // so the slots need no lock.
  std::vector<PutAndUnlockResp> resps;
  std::vector<Error> errs;
  // Replies not yet in. Atomic because the nodes' connections may be read by different threads.
  std::atomic<size_t> left{0};
  PutAndUnlockResp* out = nullptr;
  FanoutDone done;

  // Runs once, on the thread of the last reply. Walks `parts` with a running index to match each
  // address to its slot. Two failures give "PutAndUnlock err:E1 (db A); E2 (db B)", while the
  // entries of nodes that answered still reach `out`.
  void End() {
    std::string failed;
    size_t i = 0;
    for (auto& [addr, part] : parts) {
      if (const Error& e = errs[i]) {
        Print("PutAndUnlock err:", e);
        if (!failed.empty()) failed += "; ";
        failed += e.text() + " (db " + addr + ")";
      } else {
        for (auto& [id, k] : resps[i].IDKey) out->IDKey.insert_or_assign(id, std::move(k));
      }
      ++i;
    }
    done(failed.empty() ? Error() : Error("PutAndUnlock err:" + failed));
  }
};

}  // namespace


// A negative lane means the shared clients; a lane number beyond the table throws
// std::out_of_range.
rpc::ClientPtr DBNodes::Client(const std::string& addr, int lane) const {
  const Clients& from = lane < 0 ? clients : lanes.at(static_cast<size_t>(lane)).clients;
  for (const auto& [a, c] : from)
    if (a == addr) return c;
  return nullptr;
}

int DBNodes::LaneHere() const {
  for (size_t i = 0; i < lanes.size(); ++i)
    if (lanes[i].ex.running_in_this_thread()) return static_cast<int>(i);
  return -1;
}

std::vector<rpc::ClientPtr> DBNodes::AllClients() const {
  std::vector<rpc::ClientPtr> out;
  auto add = [&](const rpc::ClientPtr& c) {
    // A lane may share its client with the shared table, so repeats are left out here.
    if (c && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const auto& [a, c] : clients) add(c);
  for (const auto& l : lanes)
    for (const auto& [a, c] : l.clients) add(c);
  return out;
}

// Without a lane the result has null nodes as well, unlike Shared(), so it cannot carry a db call.
Route Fleet::LaneHere() const {
  Route r;
  auto nodes = Nodes();
  if (!nodes) return r;
  int lane = nodes->LaneHere();
  if (lane < 0) return r;
  r.nodes = std::move(nodes);
  r.lane = lane;
  return r;
}

Route Fleet::PickLane() const {
  Route r;
  auto nodes = Nodes();
  if (!nodes || nodes->lanes.empty()) return r;
  int best = nodes->LaneHere();
  int least = 0;
  if (best >= 0) {
    const DBNodes::Lane::Load& here = *nodes->lanes[static_cast<size_t>(best)].load;
    least = here.running.load(std::memory_order_relaxed);
    int busy = here.busy.load(std::memory_order_relaxed);
    int limit = SpreadAbove();
    // Samples end at 1000, so 1001 lets every lane pass the "less busy" test below and leaves the
    // run counts to decide.
    if (limit <= 0) busy = 1001;  // spreads always, by the runs in progress alone
    if (busy > limit) {
      // Only to a thread that runs less than this one: a hand-off to one as busy adds two
      // wake-ups and gains nothing.
      for (size_t i = 0; i < nodes->lanes.size(); ++i) {
        const DBNodes::Lane::Load& l = *nodes->lanes[i].load;
        int n = l.running.load(std::memory_order_relaxed);
        // Both tests must hold. With limit 600 and this lane at 5 runs and 700 permille, a lane
        // with 3 runs at 650 is taken, but one with 2 runs at 720 is not.
        if (n < least && l.busy.load(std::memory_order_relaxed) < busy) {
          best = static_cast<int>(i);
          least = n;
        }
      }
    }
  } else {
    for (size_t i = 0; i < nodes->lanes.size(); ++i) {
      int n = nodes->lanes[i].load->running.load(std::memory_order_relaxed);
      // A caller without a lane takes the lane with the fewest runs, the first one on a tie; `best
      // < 0` accepts the first lane whatever its count.
      if (best < 0 || n < least) {
        best = static_cast<int>(i);
        least = n;
      }
    }
  }
  // Must be matched by one LaneDone with the returned route, or the lane looks fuller than it is
  // from then on.
  nodes->lanes[static_cast<size_t>(best)].load->running.fetch_add(1, std::memory_order_relaxed);
  r.nodes = std::move(nodes);
  r.lane = best;
  return r;
}

// Needs at least one lane, because of the modulo; both callers make sure by finding the calling
// thread's lane first. With 3 lanes, turn 7 gives lane 1. An empty result means the turn fell on
// the calling thread.
std::optional<rpc::Executor> Fleet::NextLane(const DBNodes& nodes) const {
  const size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % nodes.lanes.size();
  if (nodes.lanes[i].ex.running_in_this_thread()) return std::nullopt;
  return nodes.lanes[i].ex;
}

std::optional<rpc::Executor> Fleet::RequestLane() const {
  auto nodes = Nodes();
  if (!nodes || nodes->LaneHere() < 0) return std::nullopt;
  return NextLane(*nodes);
}

std::optional<rpc::Executor> Fleet::RequestLaneWhenBusy() const {
  auto nodes = Nodes();
  const int here = nodes ? nodes->LaneHere() : -1;
  if (here < 0) return std::nullopt;
  const int limit = SpreadAbove();
  // At limit 600 a share of 600 stays and 601 moves on. A limit of 0 or less skips the test, so
  // requests are always handed round.
  if (limit > 0 && nodes->lanes[static_cast<size_t>(here)].load->busy.load(std::memory_order_relaxed) <= limit)
    return std::nullopt;
  return NextLane(*nodes);
}

// Counts down in the route's own table, so a run that began before a second Dial is taken off the
// lane it was added to. A route without a lane is ignored.
void LaneDone(const Route& lane) {
  if (lane.nodes && lane.lane >= 0)
    lane.nodes->lanes.at(static_cast<size_t>(lane.lane)).load->running.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// Measures the calling thread only, so the sampler has to run on the lane's thread.
int64_t ThreadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs on the lane's thread until its table is gone: the share of each period that the thread
// ran. Its waits for a core do not count: when the machine is that crowded, a hand-off to another
// thread adds two wake-ups to the queue for the cores and gains nothing.
rpc::Task<void> SampleLoad(std::weak_ptr<DBNodes::Lane::Load> load) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int64_t used = ThreadCpuNanos();
  auto wall = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(kLaneSample);
    auto [e] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The weak pointer lets the table go away while the sampler sleeps; the sampler then ends at
    // its next wake-up.
    auto l = load.lock();
    if (e || !l) co_return;
    int64_t u = ThreadCpuNanos();
    auto w = std::chrono::steady_clock::now();
    int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(w - wall).count();
    // 15 ms of CPU in 20 ms of wall time gives 750. The two clocks are read one after the other,
    // so the quotient can pass 1000 slightly and is clamped.
    if (took > 0) l->busy.store(static_cast<int>(std::clamp<int64_t>((u - used) * 1000 / took, 0, 1000)),
                                std::memory_order_relaxed);
    used = u;
    wall = w;
  }
}

// Replaces in place, which keeps one entry per address and the order of first mention.
void Put(DBNodes::Clients& clients, const std::string& addr, rpc::ClientPtr c) {
  for (auto& [a, old] : clients) {
    if (a == addr) {
      old = std::move(c);
      return;
    }
  }
  clients.emplace_back(addr, std::move(c));
}

// The default connect hook turns no-delay off; db calls are small request-reply round trips that
// would wait for delayed acknowledgements. Reconnects run this hook instead, and the first
// connection is switched back once the default hook has run (it was queued on the same one-thread
// context before this).
void KeepNoDelay(const rpc::ClientPtr& c) {
  c->handlers().OnConnect([](rpc::ClientPtr cc) -> rpc::Task<void> {
    cc->SetNoDelay(true);
    co_return;
  });
  asio::post(c->executor(), [c] { c->SetNoDelay(true); });
}

rpc::ClientPtr DialNode(const rpc::Executor& ex, const std::string& addr) {
  rpc::ClientPtr c = rpc::ARPCDial(ex, addr, /*one_thread=*/true);
  if (c) KeepNoDelay(c);
  return c;
}

}  // namespace

void Fleet::Dial(const std::string& dbgrpc, const std::vector<rpc::Executor>& executors,
                 const std::vector<rpc::Executor>& lanes) {
  auto nodes = std::make_shared<DBNodes>();
  // `load` is left to its default initialiser, which gives each lane counters of its own.
  for (const rpc::Executor& ex : lanes) nodes->lanes.push_back({ex, {}});
  size_t i = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = dbgrpc.find(',', start);
    std::string addr = dbgrpc.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    log::info().str("addr", addr).msg("api db addr");
    // `executors` must not be empty. With two executors, the third address goes to the first one
    // again.
    rpc::Executor ex = executors.at(i++ % executors.size());
    rpc::ClientPtr c = DialNode(ex, addr);
    Put(nodes->clients, addr, c);
    for (auto& lane : nodes->lanes) Put(lane.clients, addr, lane.ex == ex ? c : DialNode(lane.ex, addr));
    nodes->ring.AddNode(addr, 1);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  nodes->ring.Bake();
  for (const auto& lane : nodes->lanes)
    asio::co_spawn(lane.ex, SampleLoad(lane.load), asio::detached);
  std::shared_ptr<const DBNodes> next = std::move(nodes);
  // Declared after `next`, so the mutex is unlocked before `next`, which holds the old table after
  // the swap, is destroyed. Tearing down a table thus never happens under the lock.
  std::lock_guard lk(mu_);
  nodes_.swap(next);
}

std::shared_ptr<const DBNodes> Fleet::Nodes() const {
  std::lock_guard lk(mu_);
  return nodes_;
}

// A null key, or one without named sub-keys, still yields an entry, so its pair is released like
// the others.
PutAndUnlockRequ DiscardOf(const GetAndLockRequ& requ) {
  PutAndUnlockRequ put;
  for (const auto& [id, key] : requ.IDKey) {
    auto pk = std::make_shared<PutRequKey>();
    if (key)
      for (const auto& [name, sub] : key->KeySub) pk->KeySub.emplace(name, std::make_shared<PutRequSub>());
    put.IDKey.emplace(id, std::move(pk));
  }
  return put;
}

// Errors found before the first call run `done` on the caller's thread, inside this function. An
// empty request also ends there, without an error, as Step finds no part.
void StartGetAndLock(const Route& route, const GetAndLockRequ& requ, GetAndLockResp& out, FanoutDone done) {
  if (!Usable(route.nodes.get())) return done(NotInitialised());
  auto op = std::make_shared<GetOp>();
  if (Error e = SplitByNode(*route.nodes, route.lane, requ, op->parts)) return done(std::move(e));
  op->route = route;
  op->out = &out;
  op->done = std::move(done);
  op->next = op->parts.begin();
  op->Step();
}

void StartPutAndUnlock(const Route& route, const PutAndUnlockRequ& requ, PutAndUnlockResp& out, FanoutDone done) {
  if (!Usable(route.nodes.get())) return done(NotInitialised());
  auto op = std::make_shared<PutOp>();
  if (Error e = SplitByNode(*route.nodes, route.lane, requ, op->parts)) return done(std::move(e));
  // Without a call there would be no last reply to run End, and the caller would wait forever.
  if (op->parts.empty()) return done(Error());
  op->out = &out;
  op->done = std::move(done);
  op->resps.resize(op->parts.size());
  op->errs.resize(op->parts.size());
  // The slots and the count must be complete before the first call starts: a reply can arrive on
  // another thread while this loop is still sending.
  op->left = op->parts.size();
  size_t i = 0;
  for (auto& [addr, part] : op->parts) {
    part.cli->StartCall("/PutAndUnlock", part.req, std::nullopt, [op, i](const Error& e, const rpc::MessageView& reply) {
      op->errs[i] = rpc::detail::EndCall(e, reply, op->resps[i]);
      // The callback that takes the count from 1 to 0 ends the call. The decrement's default
      // ordering also makes the slots written by the other threads visible to End.
      if (op->left.fetch_sub(1) == 1) op->End();
    });
    ++i;
  }
}


Error Wait(const Route& route, const FanoutStart& start) {
  if (OnFiber()) {
    Error out;
    Suspend([&](Resume resume) {
      // `out` lives on the suspended fiber's stack, so it has to be written before `resume`, after
      // which the fiber may return.
      start([&out, resume = std::move(resume)](Error e) {
        out = std::move(e);
        resume();
      });
    });
    return out;
  }
  // Checked before `start`, so a refused call has sent nothing and holds no lock. An unusable
  // route passes on to `start`, which reports it.
  if (Usable(route.nodes.get()) && OnIoThread(*route.nodes)) return Error(std::string(rpc::kBlockingOnIOThread));
  rpc::detail::Waiter w;
  start([&w](Error e) { w.Finish(std::move(e)); });
  return w.Wait();
}

rpc::Task<Error> CoWait(FanoutStart start) {
  // Shared with the callback, which may still be inside Fire on another thread when the coroutine
  // has resumed and finished.
  auto shot = std::make_shared<rpc::detail::OneShot>();
  start([shot](Error e) { shot->Fire(std::move(e)); });
  co_return co_await shot->Wait();
}

Error GetAndLock(const Route& route, const GetAndLockRequ& requ, GetAndLockResp& out) {
  return Wait(route, [&](FanoutDone d) { StartGetAndLock(route, requ, out, std::move(d)); });
}

// The route is copied into the coroutine, but `requ` and `out` are references that the caller must
// keep alive until the task ends.
rpc::Task<Error> CoGetAndLock(Route route, const GetAndLockRequ& requ, GetAndLockResp& out) {
  co_return co_await CoWait([&](FanoutDone d) { StartGetAndLock(route, requ, out, std::move(d)); });
}

Error PutAndUnlock(const Route& route, const PutAndUnlockRequ& requ, PutAndUnlockResp& out) {
  return Wait(route, [&](FanoutDone d) { StartPutAndUnlock(route, requ, out, std::move(d)); });
}

rpc::Task<Error> CoPutAndUnlock(Route route, const PutAndUnlockRequ& requ, PutAndUnlockResp& out) {
  co_return co_await CoWait([&](FanoutDone d) { StartPutAndUnlock(route, requ, out, std::move(d)); });
}

void PutAndUnlockDetached(Route route, PutAndUnlockRequ requ) {
  if (!Usable(route.nodes.get())) return;
  // Taken before the lambda moves `route` away.
  rpc::Executor ex = route.lane >= 0 ? route.nodes->lanes.at(static_cast<size_t>(route.lane)).ex
                                     : route.nodes->clients.front().second->executor();
  asio::post(ex, [route = std::move(route), requ = std::move(requ)] {
    auto ignored = std::make_shared<PutAndUnlockResp>();
    // The callback owns `ignored` because the fan-out keeps only a plain pointer to it. Nobody
    // waits for the result, so the log is the only trace of a failure.
    StartPutAndUnlock(route, requ, *ignored, [ignored](Error e) {
      if (e) log::error().err(e).msg("db release failed");
    });
  });
}

}  // namespace quorbex::api::db
