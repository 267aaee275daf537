#include "internal/api/service/runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>

#include "internal/api/db/fanout.h"
#include "internal/api/service/fiber/iofiber.h"

namespace quorbex::api::service {

namespace asio = boost::asio;
using script::ScriptType;

namespace {

// Suspends the coroutine and calls start(back) at once; back (copyable, to be called once, from any
// thread) resumes the coroutine on its own executor with a post.
template <class F>
rpc::Task<void> Away(F start) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([h] {
          auto hex = asio::get_associated_executor(*h);
          asio::post(hex, std::move(*h));
        });
      },
      asio::use_awaitable);
}

// Runs `body` on a fiber of the lane's thread; the coroutine resumes on its own executor once it
// is done. `body` must not throw. The fiber's db calls go over the lane's connections and suspend
// it, so its round trips are written, read and resumed on the lane's thread. On this thread's own
// lane there is no hand-off at all; another lane's costs one post there and one back, which lets
// one busy connection's commands use every I/O thread.
template <class F>
rpc::Task<void> OnLaneFiber(const db::Route& lane, F body) {
  rpc::Executor ex = lane.nodes->lanes.at(static_cast<size_t>(lane.lane)).ex;
  co_await Away([&](auto back) {
    auto start = [&, ex, back]() mutable { fiber::RunOnFiber(ex, std::move(body), std::move(back)); };
    if (ex.running_in_this_thread()) start();
    else asio::post(ex, std::move(start));
  });
}

// Ends a picked lane's count when the run is over, however the handler leaves.
struct LaneClaim {
  db::Route lane;
  ~LaneClaim() { db::LaneDone(lane); }
};

void RunMain(Run& r, bool haveRet) {
  try {
    r.result = r.lease.main(r.session, haveRet);
  } catch (...) {
    r.raised = std::current_exception();
    r.md5 = r.lease.bundle().md5;
  }
}

// A run on a script thread: `prepare` there too unless it ran already.
rpc::Task<void> OnScriptThreadRun(ApiNode& node, Run& r, const Prepare& prepare, bool prepared, bool haveRet) {
  co_await OnScriptThread<bool>(node, [&] {
    if (!prepared) prepare(r);
    if (r.armed) RunMain(r, haveRet);
    return true;
  });
}

// A JavaScript run on its way to its instance's thread; lives in DispatchJS's frame until `back`
// resumes it.
struct JsStart {
  ApiNode& node;
  Run& r;
  const Prepare& prepare;
  bool haveRet;
  boost::asio::any_io_executor home;  // the handler's I/O thread
  std::function<void()> back;         // resumes the handler there; called once
  // The connections of the run's db calls: the lane of the handler's I/O thread (the shared ones
  // when it has none). That thread reads the replies and wakes the instance's thread, and the
  // requests of every instance share its lane's connections, so a db node reads and answers them
  // in batches (one connection per instance cost the node a third more for the same calls).
  db::Route lane;
  bool posted = false;  // the run went to an instance's thread
};

// Set on an instance's thread while the run that ended there passes its slot on (EndOnInstance):
// the lease it hands over to the run that takes the slot, lent or already given back.
thread_local script::Lease* tHandOver = nullptr;

void StartJS(JsStart& s, bool onScriptThread);

// A waiting run that was given a slot, on the thread that let the slot go.
void Given(JsStart& s, Slots::Hold h) {
  s.r.slot = std::move(h);
  if (script::Lease* carried = tHandOver) {
    // An instance's thread: the run takes that instance over. With none to take, it looks its
    // lease up on its own I/O thread: a lookup from here on another instance would wait for that
    // instance's thread, which may be waiting for this one.
    if (!carried->lent()) {
      boost::asio::post(s.home, [&s] { StartJS(s, false); });
      return;
    }
    s.r.carried = std::move(*carried);
  }
  StartJS(s, false);
}

// The end of a run on its instance's thread. The instance and the slot go on before the handler
// has its run back: to the oldest waiting run, which starts here on the same instance, or back, so
// that the caller's next call, sent once the reply is in, finds the instance free (given back after
// the reply, the instance was still lent when that call came, and it had another one built). A run
// that locked without writing keeps both until its handler released its locks after the reply (the
// usual order), and so does a spent instance, which closes on the handler's thread (closing joins
// this thread).
void EndOnInstance(JsStart& s) {
  Run& r = s.r;
  if (r.lease.Spent() || (r.session && r.session->CanRelease())) {
    s.back();
    return;
  }
  script::Lease lease = std::move(r.lease);
  Slots::Hold slot = std::move(r.slot);
  tHandOver = &lease;  // the run the slot is passed to takes the lease over
  if (!s.node.JsSlots().PassOn(slot)) {
    lease.Return();
    slot.Release();  // a run that came meanwhile finds the lease given back
  }
  tHandOver = nullptr;
  s.back();  // s and r belong to the handler again
}

// Leases the run's instance and posts the run whole to the instance's thread: GetMain and Main run
// there at once, and the session's db calls block that thread until the lane's reader wakes it
// with their reply. A build (no idle instance, none carried) runs on a script thread.
// An instance without a thread of its own (another engine was installed) leaves the run to
// DispatchJS.
void StartJS(JsStart& s, bool onScriptThread) {
  Run& r = s.r;
  if (!r.carried.lent() && !onScriptThread && s.node.dispatch().FreeCount(ScriptType::scriptJS) == 0) {
    s.node.ScriptThreads().Post([&s] { StartJS(s, true); });
    return;
  }
  s.prepare(r);
  r.carried.Return();
  if (!r.armed) {
    s.back();
    return;
  }
  std::function<void()> job = [&s] {
    Run& r = s.r;
    r.session->UseRoute(s.lane);
    // The thread need not sleep for the put's reply: the handler waits for it (SettleRun), and
    // the instance goes on to the next run meanwhile.
    r.session->DeferPuts();
    RunMain(r, s.haveRet);
    // A failed put raises once the instance has gone on; it is reported with this bundle.
    if (r.session->PutPending() && !r.raised) r.md5 = r.lease.bundle().md5;
    EndOnInstance(s);
  };
  // Set first: once posted, the run may end and its handler go on before Post returns.
  s.posted = true;
  if (!r.lease.Post(job)) {
    s.posted = false;
    s.back();
  }
}

// The end of a JavaScript run's put that was still on its way when the script returned: its
// point and push, and a failed node's error, which then is what the run raised (the script would
// have stopped at its PutAndUnlock).
rpc::Task<void> SettleRun(Run& r) {
  if (!r.session || !r.session->PutPending()) co_return;
  try {
    co_await r.session->CoSettle();
  } catch (...) {
    r.raised = std::current_exception();
  }
}

// How often idle JavaScript instances are looked for, and how many stay however idle: an instance
// no run took for a whole period goes (its interpreter and its thread), so a node that served a
// burst comes back to a few instances and threads.
constexpr std::chrono::seconds kJsTrimEvery{5};
constexpr size_t kJsKeepIdle = 2;

// Lets idle JavaScript instances go while the node has more than kJsKeepIdle; ends when it has no
// more and none is lent, and the next run starts it again. An instance closes on a script thread
// (its interpreter's thread is joined).
rpc::Task<void> TrimJsInstances(ApiNode& node) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kJsTrimEvery);
    co_await timer.async_wait(asio::use_awaitable);
    script::Dispatch& d = node.dispatch();
    if (d.mainType() == ScriptType::scriptJS && d.FreeCount(ScriptType::scriptJS) > kJsKeepIdle) {
      node.ScriptThreads().Post([&d] { d.TrimIdle(ScriptType::scriptJS, kJsKeepIdle); });
      continue;
    }
    if (node.JsSlots().held() > 0) continue;
    node.EndJsTrim();
    // A run that came meanwhile may have found the task still there.
    if (d.FreeCount(ScriptType::scriptJS) <= kJsKeepIdle || !node.ClaimJsTrim()) co_return;
  }
}

// The JavaScript run: the one place its path is chosen (see runner.h). An install of another
// engine between the choice and the lease sends the run to a script thread.
rpc::Task<void> DispatchJS(ApiNode& node, Run& r, const Prepare& prepare, bool haveRet) {
  if (node.ClaimJsTrim()) asio::co_spawn(co_await asio::this_coro::executor, TrimJsInstances(node), asio::detached);
  // Built from plain values: GCC destroys the temporaries of an initializer that holds a co_await
  // twice.
  asio::any_io_executor home = co_await asio::this_coro::executor;
  db::Route lane = node.fleet().LaneHere();
  if (!lane.nodes) lane = node.fleet().Shared();
  JsStart s{node, r, prepare, haveRet, std::move(home), {}, std::move(lane)};
  co_await Away([&](auto back) {
    s.back = back;
    if (std::optional<Slots::Hold> now = node.JsSlots().TryAcquire([&s](Slots::Hold h) { Given(s, std::move(h)); })) {
      r.slot = std::move(*now);
      StartJS(s, false);
    }
  });
  if (s.posted) {
    co_await SettleRun(r);
    co_return;
  }
  if (!r.armed) co_return;
  co_await OnScriptThreadRun(node, r, prepare, true, haveRet);
}

}  // namespace

Place PlaceFor(const ApiNode& node, ScriptType t) {
  if (!fiber::FibersAvailable()) return Place::scriptThread;
  switch (t) {
    case ScriptType::scriptNative: return Place::ioFiber;
    case ScriptType::scriptLua:
    case ScriptType::scriptStarlark: return node.options().scriptFibers ? Place::ioFiber : Place::scriptThread;
    default: return Place::scriptThread;
  }
}

rpc::Task<void> RunScript(ApiNode& node, Run& r, Prepare prepare, bool haveRet) {
  const ScriptType installed = node.dispatch().mainType();
  if (installed == ScriptType::scriptJS) {
    co_await DispatchJS(node, r, prepare, haveRet);
    co_return;
  }
  if (PlaceFor(node, installed) == Place::ioFiber) {
    // lane -1 (no lanes: fibers are off on this node) keeps the run on the script threads
    if (LaneClaim claim{node.fleet().PickLane()}; claim.lane.nodes) {
      const db::Route& lane = claim.lane;
      // A script run keeps its instance while it waits for the db: the bound keeps the number of
      // instances from following the number of calls in flight. A native entry has no instance.
      if (installed != ScriptType::scriptNative) r.slot = co_await node.ScriptSlots().Acquire();
      // An install that replaced the bundle between the choice and the lease sends the run to
      // where its new engine runs.
      bool elsewhere = false;
      co_await OnLaneFiber(lane, [&] {
        prepare(r);
        if (!r.armed) return;
        if (PlaceFor(node, r.lease.type()) != Place::ioFiber) {
          elsewhere = true;
          return;
        }
        r.session->UseRoute(lane);
        RunMain(r, haveRet);
      });
      if (elsewhere) co_await OnScriptThreadRun(node, r, prepare, true, haveRet);
      co_return;
    }
  }
  co_await OnScriptThreadRun(node, r, prepare, false, haveRet);
}

Result<script::Lease> LeaseFor(ApiNode& node, Run& r, const std::string& module) {
  if (r.carried.lent()) return node.dispatch().Relend(std::move(r.carried), module);
  return node.dispatch().getScript(module);
}

rpc::Task<void> CleanUp(Run& r) {
  const bool release = r.session && r.session->CanRelease();
  r.lease.Return();
  r.slot.Release();
  if (release) co_await r.session->CoRelease();
}

}  // namespace quorbex::api::service
