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

#include "common/base/log.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/oneshot.h"
#include "internal/api/service/fiber/iofiber.h"

namespace quorbex::apidb {

using api::fiber::OnFiber;
using api::fiber::Resume;
using api::fiber::Suspend;

namespace {

namespace asio = boost::asio;
using namespace modbridge;

// The published node table: readers copy the pointer under the lock.
std::mutex g_nodes_mu;
std::shared_ptr<const DBNodes>& Published() {
  static auto* p = new std::shared_ptr<const DBNodes>();
  return *p;
}

// One node's share of a request. std::map orders the addresses by their bytes, which is the order
// the gets are sent in.
template <class Requ>
struct Part {
  rpc::ClientPtr cli;
  Requ req;
};
template <class Requ>
using Split = std::map<std::string, Part<Requ>>;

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

void Print(std::string_view what, const Error& e) {
  std::string line(what);
  line += e.text();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Error NotInitialised() { return Error("db nodes not initialised (dbgrpc)"); }

// Whether this thread runs an I/O context of a db client: a blocking call here would hold up the
// very thread its reply has to arrive on.
bool OnIoThread(const DBNodes& nodes) {
  for (const auto& [addr, c] : nodes.clients)
    if (c && c->executor().running_in_this_thread()) return true;
  return nodes.LaneHere() >= 0;
}

// The table of a route: its own, or the current one for the shared clients.
std::shared_ptr<const DBNodes> TableOf(const Route& route) { return route.nodes ? route.nodes : Nodes(); }
int LaneOf(const Route& route) { return route.nodes ? route.lane : -1; }

// The node table for a blocking call, or the error that refuses it. A fiber waits without holding
// its thread, so it may call from an I/O thread.
Result<std::shared_ptr<const DBNodes>> BlockingNodes(const Route& route) {
  auto nodes = TableOf(route);
  if (!nodes || nodes->clients.empty() || !nodes->clients.front().second) return NotInitialised();
  if (!OnFiber() && OnIoThread(*nodes)) return Error(std::string(rpc::kBlockingOnIOThread));
  return nodes;
}

template <class Resp>
Error EndCall(const Error& e, rpc::Message& reply, Resp& resp) {
  if (e) return e;
  if (reply.is_error()) return Error(std::string(reply.body()));
  return rpc::BindBody(reply.body(), resp);
}

// Sends every request of `parts` at once and waits for all their replies: the fiber suspends, a
// script thread sleeps. errs[i] and resps[i] belong to the i-th part.
template <class Requ, class Resp>
void CallAll(Split<Requ>& parts, std::string_view method, std::vector<Resp>& resps, std::vector<Error>& errs) {
  resps.resize(parts.size());
  errs.resize(parts.size());
  if (OnFiber()) {
    Suspend([&](Resume resume) {
      auto left = std::make_shared<std::atomic<size_t>>(parts.size());
      auto wake = std::make_shared<Resume>(std::move(resume));
      size_t i = 0;
      for (auto& [addr, part] : parts) {
        part.cli->StartCall(method, part.req, std::nullopt,
                            [&resps, &errs, i, left, wake](const Error& e, rpc::Message& reply) {
                              errs[i] = EndCall(e, reply, resps[i]);
                              if (left->fetch_sub(1) == 1) (*wake)();
                            });
        ++i;
      }
    });
    return;
  }
  std::vector<rpc::Pending> waits;
  waits.reserve(parts.size());
  size_t i = 0;
  for (auto& [addr, part] : parts) {
    waits.push_back(rpc::Start(part.cli, method, part.req, &resps[i++], std::nullopt));
  }
  for (i = 0; i < waits.size(); ++i) errs[i] = waits[i].Wait();
}

// One call, waited for as CallAll does.
template <class Requ, class Resp>
Error CallOne(const rpc::ClientPtr& cli, std::string_view method, const Requ& req, Resp& resp) {
  if (!OnFiber()) return rpc::GoBlocking(cli, std::string(method), req, resp);
  Error out;
  Suspend([&](Resume resume) {
    cli->StartCall(method, req, std::nullopt, [&out, &resp, resume = std::move(resume)](const Error& e, rpc::Message& reply) {
      out = EndCall(e, reply, resp);
      resume();
    });
  });
  return out;
}

}  // namespace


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
    if (c && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const auto& [a, c] : clients) add(c);
  for (const auto& l : lanes)
    for (const auto& [a, c] : l.clients) add(c);
  return out;
}

Route LaneRoute() {
  Route r;
  auto nodes = Nodes();
  if (!nodes) return r;
  int lane = nodes->LaneHere();
  if (lane < 0) return r;
  r.nodes = std::move(nodes);
  r.lane = lane;
  return r;
}

namespace {
std::atomic<int> g_spread_above{600};
}  // namespace

int LaneSpreadAbove() { return g_spread_above.load(std::memory_order_relaxed); }
void SetLaneSpreadAbove(int permille) { g_spread_above.store(permille, std::memory_order_relaxed); }

Route PickLane() {
  Route r;
  auto nodes = Nodes();
  if (!nodes || nodes->lanes.empty()) return r;
  int best = nodes->LaneHere();
  int least = 0;
  if (best >= 0) {
    const DBNodes::Lane::Load& here = *nodes->lanes[static_cast<size_t>(best)].load;
    least = here.running.load(std::memory_order_relaxed);
    int busy = here.busy.load(std::memory_order_relaxed);
    int limit = LaneSpreadAbove();
    if (limit <= 0) busy = 1001;  // spreads always, by the runs in progress alone
    if (busy > limit) {
      // Only to a thread that runs less than this one: a hand-off to one as busy adds two
      // wake-ups and gains nothing.
      for (size_t i = 0; i < nodes->lanes.size(); ++i) {
        const DBNodes::Lane::Load& l = *nodes->lanes[i].load;
        int n = l.running.load(std::memory_order_relaxed);
        if (n < least && l.busy.load(std::memory_order_relaxed) < busy) {
          best = static_cast<int>(i);
          least = n;
        }
      }
    }
  } else {
    for (size_t i = 0; i < nodes->lanes.size(); ++i) {
      int n = nodes->lanes[i].load->running.load(std::memory_order_relaxed);
      if (best < 0 || n < least) {
        best = static_cast<int>(i);
        least = n;
      }
    }
  }
  nodes->lanes[static_cast<size_t>(best)].load->running.fetch_add(1, std::memory_order_relaxed);
  r.nodes = std::move(nodes);
  r.lane = best;
  return r;
}

void LaneDone(const Route& lane) {
  if (lane.nodes && lane.lane >= 0)
    lane.nodes->lanes.at(static_cast<size_t>(lane.lane)).load->running.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

rpc::ClientPtr DialNode(const rpc::Executor& ex, const std::string& addr) {
  rpc::ClientPtr c = rpc::ARPCDial(ex, addr, /*one_thread=*/true);
  if (c) {
    // The default connect hook turns no-delay off; db calls are small request-reply round trips
    // that would wait for delayed acknowledgements. Reconnects run this hook instead, and the
    // first connection is switched back once the default hook has run (it was queued on the
    // same one-thread context before this).
    c->handlers().OnConnect([](rpc::ClientPtr cc) -> rpc::Task<void> {
      cc->SetNoDelay(true);
      co_return;
    });
    asio::post(ex, [c] { c->SetNoDelay(true); });
  }
  return c;
}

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
    auto l = load.lock();
    if (e || !l) co_return;
    int64_t u = ThreadCpuNanos();
    auto w = std::chrono::steady_clock::now();
    int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(w - wall).count();
    if (took > 0) l->busy.store(static_cast<int>(std::clamp<int64_t>((u - used) * 1000 / took, 0, 1000)),
                                std::memory_order_relaxed);
    used = u;
    wall = w;
  }
}

void Put(DBNodes::Clients& clients, const std::string& addr, rpc::ClientPtr c) {
  for (auto& [a, old] : clients) {
    if (a == addr) {
      old = std::move(c);
      return;
    }
  }
  clients.emplace_back(addr, std::move(c));
}

}  // namespace

void Init(const std::string& dbgrpc, const std::vector<rpc::Executor>& executors,
          const std::vector<rpc::Executor>& lanes) {
  auto nodes = std::make_shared<DBNodes>();
  for (const rpc::Executor& ex : lanes) nodes->lanes.push_back({ex, {}});
  size_t i = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = dbgrpc.find(',', start);
    std::string addr = dbgrpc.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    log::info().str("addr", addr).msg("api db addr");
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
  std::lock_guard lk(g_nodes_mu);
  Published().swap(next);
}

std::shared_ptr<const DBNodes> Nodes() {
  std::lock_guard lk(g_nodes_mu);
  return Published();
}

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

rpc::Task<Error> CoGetAndLock(const GetAndLockRequ& requ, GetAndLockResp& out) {
  co_return co_await CoGetAndLock(Route{}, requ, out);
}

rpc::Task<Error> CoGetAndLock(Route route, const GetAndLockRequ& requ, GetAndLockResp& out) {
  auto nodes = TableOf(route);
  if (!nodes) co_return NotInitialised();
  Split<GetAndLockRequ> parts;
  if (Error e = SplitByNode(*nodes, LaneOf(route), requ, parts)) co_return e;
  GetAndLockRequ locked;  // what the nodes that answered have locked
  for (auto& [addr, part] : parts) {
    GetAndLockResp r;
    Error e = co_await part.cli->Go("/GetAndLock", part.req, r);
    if (e) {
      Print("GetAndLock err:", e);
      out.IDKey.clear();
      if (!locked.IDKey.empty()) {
        PutAndUnlockResp ignored;
        PutAndUnlockRequ release = DiscardOf(locked);
        Error pe = co_await CoPutAndUnlock(route, release, ignored);
        if (pe) log::error().err(pe).msg("db release after a failed get");
      }
      co_return Error("GetAndLock err:" + e.text() + " (db " + addr + ")");
    }
    for (auto& [id, k] : part.req.IDKey) locked.IDKey.emplace(id, k);
    for (auto& [id, k] : r.IDKey) out.IDKey.insert_or_assign(id, std::move(k));
  }
  co_return Error();
}

rpc::Task<Error> CoPutAndUnlock(const PutAndUnlockRequ& requ, PutAndUnlockResp& out) {
  co_return co_await CoPutAndUnlock(Route{}, requ, out);
}

rpc::Task<Error> CoPutAndUnlock(Route route, const PutAndUnlockRequ& requ, PutAndUnlockResp& out) {
  auto nodes = TableOf(route);
  if (!nodes) co_return NotInitialised();
  Split<PutAndUnlockRequ> parts;
  if (Error e = SplitByNode(*nodes, LaneOf(route), requ, parts)) co_return e;
  std::string failed;
  auto note = [&](const std::string& addr, const Error& e) {
    Print("PutAndUnlock err:", e);
    if (!failed.empty()) failed += "; ";
    failed += e.text() + " (db " + addr + ")";
  };
  if (parts.size() == 1) {
    auto& [addr, part] = *parts.begin();
    PutAndUnlockResp r;
    if (Error e = co_await part.cli->Go("/PutAndUnlock", part.req, r)) {
      note(addr, e);
    } else {
      for (auto& [id, k] : r.IDKey) out.IDKey.insert_or_assign(id, std::move(k));
    }
  } else if (!parts.empty()) {
    // Every node at once; each call runs on its own client's context and the last one to finish
    // wakes this coroutine.
    struct Shared {
      std::atomic<size_t> left;
      rpc::detail::OneShot done;
      std::vector<PutAndUnlockResp> resps;
      std::vector<Error> errs;
    };
    auto sh = std::make_shared<Shared>();
    sh->left = parts.size();
    sh->resps.resize(parts.size());
    sh->errs.resize(parts.size());
    size_t i = 0;
    for (auto& [addr, part] : parts) {
      asio::co_spawn(
          part.cli->executor(),
          [](std::shared_ptr<Shared> sh, rpc::ClientPtr cli, PutAndUnlockRequ req, size_t i) -> rpc::Task<void> {
            sh->errs[i] = co_await cli->Go("/PutAndUnlock", req, sh->resps[i]);
            if (sh->left.fetch_sub(1) == 1) sh->done.Fire(Error());
          }(sh, part.cli, std::move(part.req), i),
          asio::detached);
      ++i;
    }
    co_await sh->done.Wait();
    i = 0;
    for (auto& [addr, part] : parts) {
      if (sh->errs[i]) {
        note(addr, sh->errs[i]);
      } else {
        for (auto& [id, k] : sh->resps[i].IDKey) out.IDKey.insert_or_assign(id, std::move(k));
      }
      ++i;
    }
  }
  if (!failed.empty()) co_return Error("PutAndUnlock err:" + failed);
  co_return Error();
}

// The blocking forms do what the coroutine forms do, but every request is queued by the calling
// thread and its reply wakes that thread (or resumes that fiber) straight from the connection's
// reader: no hop onto another I/O thread before the call and none back after it.

Error GetAndLock(const GetAndLockRequ& requ, GetAndLockResp& out) { return GetAndLock(Route{}, requ, out); }

Error GetAndLock(const Route& route, const GetAndLockRequ& requ, GetAndLockResp& out) {
  auto nodes = BlockingNodes(route);
  if (!nodes.ok()) return nodes.error();
  Split<GetAndLockRequ> parts;
  if (Error e = SplitByNode(*nodes.value(), LaneOf(route), requ, parts)) return e;
  GetAndLockRequ locked;  // what the nodes that answered have locked
  for (auto& [addr, part] : parts) {
    GetAndLockResp r;
    Error e = CallOne(part.cli, "/GetAndLock", part.req, r);
    if (e) {
      Print("GetAndLock err:", e);
      out.IDKey.clear();
      if (!locked.IDKey.empty()) {
        PutAndUnlockResp ignored;
        if (Error pe = PutAndUnlock(route, DiscardOf(locked), ignored))
          log::error().err(pe).msg("db release after a failed get");
      }
      return Error("GetAndLock err:" + e.text() + " (db " + addr + ")");
    }
    for (auto& [id, k] : part.req.IDKey) locked.IDKey.emplace(id, k);
    for (auto& [id, k] : r.IDKey) out.IDKey.insert_or_assign(id, std::move(k));
  }
  return Error();
}

Error PutAndUnlock(const PutAndUnlockRequ& requ, PutAndUnlockResp& out) { return PutAndUnlock(Route{}, requ, out); }

Error PutAndUnlock(const Route& route, const PutAndUnlockRequ& requ, PutAndUnlockResp& out) {
  auto nodes = BlockingNodes(route);
  if (!nodes.ok()) return nodes.error();
  Split<PutAndUnlockRequ> parts;
  if (Error e = SplitByNode(*nodes.value(), LaneOf(route), requ, parts)) return e;
  // Every node at once: all requests are queued before the first reply is waited for.
  std::vector<PutAndUnlockResp> resps;
  std::vector<Error> errs;
  CallAll(parts, "/PutAndUnlock", resps, errs);
  std::string failed;
  size_t i = 0;
  for (auto& [addr, part] : parts) {
    if (const Error& e = errs[i]) {
      Print("PutAndUnlock err:", e);
      if (!failed.empty()) failed += "; ";
      failed += e.text() + " (db " + addr + ")";
    } else {
      for (auto& [id, k] : resps[i].IDKey) out.IDKey.insert_or_assign(id, std::move(k));
    }
    ++i;
  }
  if (!failed.empty()) return Error("PutAndUnlock err:" + failed);
  return Error();
}

void PutAndUnlockDetached(PutAndUnlockRequ requ) { PutAndUnlockDetached(Route{}, std::move(requ)); }

void PutAndUnlockDetached(Route route, PutAndUnlockRequ requ) {
  auto nodes = TableOf(route);
  if (!nodes || nodes->clients.empty() || !nodes->clients.front().second) return;
  // A lane's release runs on the lane's own thread, the shared one on the first client's.
  rpc::Executor ex = LaneOf(route) >= 0 ? nodes->lanes.at(static_cast<size_t>(route.lane)).ex
                                        : nodes->clients.front().second->executor();
  asio::co_spawn(
      ex,
      [](Route route, PutAndUnlockRequ requ) -> rpc::Task<void> {
        PutAndUnlockResp ignored;
        if (Error e = co_await CoPutAndUnlock(route, requ, ignored)) log::error().err(e).msg("db release failed");
      }(std::move(route), std::move(requ)),
      asio::detached);
}

}  // namespace quorbex::apidb
