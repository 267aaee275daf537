#pragma once
// Where a script run of "/call", "/login" and "/watch" executes, decided in one place.
//
//   Run r;
//   co_await RunScript(node, r, [&](Run& r) { ...lease, session, r.armed = true... }, haveRet);
//
// A handler coroutine runs on its connection's I/O thread. RunScript sends the run to one of:
//   - a fiber of an I/O thread (fiber/iofiber.h): native entries, Lua and Starlark instances. The
//     run starts on the lane PickLane chooses (normally the connection's own thread), its db calls
//     suspend the fiber and their replies resume it on that thread. A Lua or Starlark run also
//     gives its thread back at least every kSlice of running (fiber::YieldIfDue), so a long or
//     endless run shares its thread with the other connections instead of holding it. A Lua or
//     Starlark run first waits for one of the node's instance slots (ApiNode::ScriptSlots,
//     -scriptInstances), as a JavaScript run does, since it keeps its instance while it waits.
//   - a script thread (the node's pool): every run while fibers are off (no lanes, `-nativeFibers
//     =false`), Lua and Starlark runs with NodeOptions::scriptFibers off (`-scriptFibers=false`),
//     and a run whose install changed between the choice and the lease.
//   - JavaScript: the instance's own thread (an interpreter may only be touched by the thread
//     that made it). The run takes one of the node's instance slots (ApiNode::JsSlots,
//     -jsInstances) and its lease on its I/O thread (on a script thread when no idle instance
//     waits: a build runs the bundle for milliseconds), and is posted whole (the call and the
//     session's db calls) to the instance's thread once; that thread posts the handler's
//     resumption back. The db calls go over the lane of the handler's I/O thread, which reads
//     their replies and wakes the instance's thread: one hand-off per db call. The put is
//     not waited for there (DBOperate::DeferPuts): its reply resumes the handler on that I/O
//     thread, which settles it (point, push, a failed node's error) before it replies, while the
//     instance has gone on to the next run.
//     When every slot is taken the run waits in the slots' queue without holding its I/O thread,
//     and an instance's thread that ends a run starts the oldest waiting one itself, on the same
//     instance (Run::carried): the instance goes from run to run without a hand-off, and without
//     waiting for the reply of the run before to be written.
// `prepare` runs where the run runs (the lease and the session are made there) and sets r.armed
// once the session exists; the handler then replies and calls CleanUp on its I/O thread.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/rpc/handlers.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/node.h"
#include "internal/api/service/script/dispatch.h"

namespace quorbex::api::service {

// One script run of "/call", "/login" or "/watch".
struct Run {
  Slots::Hold slot;    // a script run's place among the node's instances; goes after the lease
  // A JavaScript instance's lease handed over by the run that ended on its thread, for this run to
  // take (LeaseFor) instead of one from the free list.
  script::Lease carried;
  bool armed = false;  // the session exists (and the module was got): clean-up runs
  std::string early;   // the failure before that
  script::Lease lease;
  std::shared_ptr<db::DBOperate> session;
  script::MainResult result;
  std::exception_ptr raised;
  // The MD5 of the lease's bundle, read while the lease is lent: a raise is reported with the MD5
  // of the bundle that raised it.
  std::string md5;
};

// Where a run of an engine goes.
enum class Place { ioFiber, scriptThread };
// The place for a run of type t on this build and node (a fiber also needs a lane, see RunScript).
Place PlaceFor(const ApiNode& node, script::ScriptType t);

using Prepare = std::function<void(Run&)>;

// The lease of a run's module: the carried instance looked up again, else one of the free list
// (Dispatch::getScript). A prepare calls it.
Result<script::Lease> LeaseFor(ApiNode& node, Run& r, const std::string& module);

// Prepares and runs one script (see above); never throws, what the script raised is r.raised.
rpc::Task<void> RunScript(ApiNode& node, Run& r, Prepare prepare, bool haveRet);

// The clean-up of a run: the engine instance back (unless the instance's thread gave it back
// already), then the locks released.
rpc::Task<void> CleanUp(Run& r);

// Runs f on a script thread; the coroutine resumes on its own executor afterwards (and rethrows
// what f threw). One post each way: the script thread runs f and hands the coroutine straight back
// to its I/O thread (a coroutine spawned on the pool would pass its completion through the pool's
// queue first, waking a second script thread for nothing). "/eval" runs here.
template <class R, class F>
rpc::Task<R> OnScriptThread(ApiNode& node, F f) {
  namespace asio = boost::asio;
  std::optional<R> out;
  std::exception_ptr failed;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        node.ScriptThreads().Post([&, h = std::move(handler)]() mutable {
          try {
            out.emplace(f());
          } catch (...) {
            failed = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*out);
}

}  // namespace quorbex::api::service
