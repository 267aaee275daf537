#include "internal/api/service/runner.h"

#include "internal/api/db/fanout.h"
#include "internal/api/service/fiber/iofiber.h"

namespace quorbex::api::service {

namespace asio = boost::asio;
using script::ScriptType;

namespace {

// Runs `body` on a fiber of the lane's thread; the coroutine resumes on its own executor once it
// is done. `body` must not throw. The fiber's db calls go over the lane's connections and suspend
// it, so its round trips are written, read and resumed on the lane's thread. On this thread's own
// lane there is no hand-off at all; another lane's costs one post there and one back, which lets
// one busy connection's commands use every I/O thread.
template <class F>
rpc::Task<void> OnLaneFiber(const apidb::Route& lane, F body) {
  rpc::Executor ex = lane.nodes->lanes.at(static_cast<size_t>(lane.lane)).ex;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto back = [h] {
          auto hex = asio::get_associated_executor(*h);
          asio::post(hex, std::move(*h));
        };
        auto start = [&, ex, back]() mutable { fiber::RunOnFiber(ex, std::move(body), std::move(back)); };
        if (ex.running_in_this_thread()) start();
        else asio::post(ex, std::move(start));
      },
      asio::use_awaitable);
}

// Ends a picked lane's count when the run is over, however the handler leaves.
struct LaneClaim {
  apidb::Route lane;
  ~LaneClaim() { apidb::LaneDone(lane); }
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

// The JavaScript run: the one place its path is chosen. Its instance is bound to an interpreter
// thread of its own, which Lease::main hops to; the run waits for it on a script thread.
rpc::Task<void> DispatchJS(ApiNode& node, Run& r, const Prepare& prepare, bool haveRet) {
  co_await OnScriptThreadRun(node, r, prepare, false, haveRet);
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
  const ScriptType installed = script::MainDispatch().mainType();
  if (installed == ScriptType::scriptJS) {
    co_await DispatchJS(node, r, prepare, haveRet);
    co_return;
  }
  if (PlaceFor(node, installed) == Place::ioFiber) {
    // lane -1 (no lanes: fibers are off on this node) keeps the run on the script threads
    if (LaneClaim claim{apidb::PickLane()}; claim.lane.nodes) {
      const apidb::Route& lane = claim.lane;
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
  r.lease.Return();
  if (r.session && r.session->IsGet() && !r.session->IsPut()) co_await r.session->CoRelease();
}

}  // namespace quorbex::api::service
