#include "internal/api/service/runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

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

// Runs the lease's main whole on its instance's own thread (a JavaScript instance): one post there,
// and one back when it is done; GetMain and Main run there at once, and the session's db calls
// go over that thread's own connections, whose replies it reads itself while it waits. false,
// without a run, when the lease's instance has no thread of its own.
rpc::Task<bool> OnInstanceThread(ApiNode& node, Run& r, bool haveRet) {
  bool posted = false;
  co_await Away([&](auto back) {
    std::function<void()> job = [&r, &node, haveRet, back] {
      db::Route own = node.fleet().OwnLoopRoute();
      r.ownLoop = own.lane >= 0;
      r.session->UseRoute(std::move(own));
      RunMain(r, haveRet);
      back();
    };
    posted = r.lease.Post(job);
    if (!posted) back();
  });
  co_return posted;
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
  r.slot = co_await node.JsSlots().Acquire();
  if (node.ClaimJsTrim()) asio::co_spawn(co_await asio::this_coro::executor, TrimJsInstances(node), asio::detached);
  if (node.dispatch().FreeCount(ScriptType::scriptJS) > 0) {
    prepare(r);
  } else {
    co_await OnScriptThread<bool>(node, [&] {
      prepare(r);
      return true;
    });
  }
  if (!r.armed || co_await OnInstanceThread(node, r, haveRet)) co_return;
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

rpc::Task<void> CleanUp(Run& r) {
  const bool release = r.session && r.session->IsGet() && !r.session->IsPut();
  // Over the instance thread's own connections the release's replies are read by that thread
  // while it is still lent; lent again first, its next run could keep it from them.
  if (release && r.ownLoop) co_await r.session->CoRelease();
  r.lease.Return();
  r.slot.Release();
  if (release && !r.ownLoop) co_await r.session->CoRelease();
}

}  // namespace quorbex::api::service
