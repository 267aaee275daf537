#pragma once
// Stackful fibers on an I/O thread, for native entries: the entry's blocking data operations
// suspend its fiber instead of blocking the thread, and the reply resumes it on the same thread,
// so a native entry's db round trips never cross threads.
//
//   apidb::RunOnFiber(ex, [&] { ...code that may call apidb::Suspend... }, [] { ...finished... });
//
// Rules:
//   - `ex` must be run by exactly one thread (an rpc::IoPool context) and RunOnFiber called on it:
//     a resumption is posted to `ex`, and it must not start before the fiber has switched out.
//   - The fiber's body must not let an exception escape (it is caught and dropped there, since a
//     fiber has no caller to take it); callers keep their own exception_ptr.
//   - Stacks are fixed (kFiberStackSize) with a guard page below them, so an overflow stops the
//     process at once instead of overwriting a neighbour's memory; they are pooled per thread.
//   - Only the fiber's own body runs on it: Suspend from anywhere else refuses (OnFiber() false).
//
// Sanitizer builds keep every run on the script threads (AddressSanitizer and ThreadSanitizer do
// not follow a stack switch they were not told about): FibersAvailable() is false there.
#include <cstddef>
#include <functional>

#include "common/rpc/client.h"

namespace quorbex::apidb {

inline constexpr size_t kFiberStackSize = 1 << 20;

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

}  // namespace quorbex::apidb
