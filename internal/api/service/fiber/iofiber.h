#pragma once
// Stackful fibers on an I/O thread, for the runs the runner places there (native entries, Lua and
// Starlark instances): a run's blocking data operations suspend its fiber instead of blocking the
// thread, and the reply resumes it on the same thread, so its db round trips never cross threads.
//
//   fiber::RunOnFiber(ex, [&] { ...code that may call fiber::Suspend... }, [] { ...finished... });
//
// Rules:
//   - `ex` must be run by exactly one thread (an rpc::IoPool context) and RunOnFiber called on it:
//     a resumption is posted to `ex`, and it must not start before the fiber has switched out.
//   - The fiber's body must not let an exception escape (it is caught and dropped there, since a
//     fiber has no caller to take it); callers keep their own exception_ptr.
//   - Stacks are fixed (kFiberStackSize, the size of a script thread's stack, so an engine's
//     depth limits hold as they do there) with a guard page below them, so an overflow stops the
//     process at once instead of overwriting a neighbour's memory; they are pooled per thread, and
//     a stack that was used deeper than kWarmStack gives those pages back when it returns.
//   - Only the fiber's own body runs on it: Suspend from anywhere else refuses (OnFiber() false).
//   - Several fibers interleave on one thread. Thread-local state that belongs to a run rather
//     than to the thread (an interpreter's "current heap") is registered with AddFiberLocal.
//
// AddressSanitizer and ThreadSanitizer are told of every switch, so fibers run in those builds
// too.
#include <chrono>
#include <cstddef>
#include <functional>

#include "common/rpc/client.h"

namespace quorbex::api::fiber {

inline constexpr size_t kFiberStackSize = 8 << 20;
inline constexpr size_t kWarmStack = 256 << 10;
// How long a fiber runs before YieldIfDue gives its thread to the others.
inline constexpr std::chrono::microseconds kSlice{1000};

// Whether this build runs fibers at all.
bool FibersAvailable();

// Whether the calling code runs on a fiber started by RunOnFiber (on this thread, now).
bool OnFiber();

// Starts `body` on a new fiber at once (on the calling thread, which runs `ex`), up to its first
// Suspend or its end. `done` runs on `ex`'s thread once `body` has returned, outside the fiber.
void RunOnFiber(rpc::Executor ex, std::function<void()> body, std::function<void()> done);

// A resumption handed out by Suspend: call it once, from any thread.
using Resume = std::function<void()>;

// On a fiber: calls `start(resume)` and switches back to the fiber's resumer; returns after
// `resume` was called (the fiber goes on, on its own thread). `start` may call `resume` itself.
void Suspend(const std::function<void(Resume)>& start);

// On a fiber that has run kSlice since it was last resumed: queues its own resumption behind what
// its thread already has to do and suspends. Anywhere else it does nothing. Costs a clock read.
void YieldIfDue();

// The usable stack of the running fiber (above its guard page): false when not on a fiber.
bool CurrentStack(char** lowest, size_t* size);

// A thread-local word that belongs to the run on a fiber: every fiber starts with it null, and
// switching into a fiber and out again saves and restores it, so each run and the thread itself
// see their own. Registered before any fiber runs (at start-up); at most kMaxLocals.
struct FiberLocal {
  void* (*get)();
  void (*set)(void*);
};
inline constexpr int kMaxLocals = 8;
void AddFiberLocal(FiberLocal local);

}  // namespace quorbex::api::fiber
