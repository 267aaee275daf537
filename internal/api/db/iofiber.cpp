#include "internal/api/db/iofiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORBEX_NO_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORBEX_NO_FIBERS 1
#endif
#endif

#ifndef QUORBEX_NO_FIBERS
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#endif

namespace quorbex::apidb {

#ifdef QUORBEX_NO_FIBERS

bool FibersAvailable() { return false; }
bool OnFiber() { return false; }
void RunOnFiber(rpc::Executor, std::function<void()> body, std::function<void()> done) {
  // Never chosen by the handlers in these builds; kept correct all the same.
  try {
    body();
  } catch (...) {
  }
  done();
}
void Suspend(const std::function<void(Resume)>&) { throw std::logic_error("apidb::Suspend outside a fiber"); }

#else

namespace {

namespace ctx = boost::context;

// Guarded stacks of one size, kept per thread for the next fiber: mapping and protecting a fresh
// stack for every call would cost two system calls and page faults each time.
class StackPool {
 public:
  ~StackPool() {
    for (void* p : free_) ::munmap(p, Mapped());
  }
  ctx::stack_context Take() {
    void* base;
    if (!free_.empty()) {
      base = free_.back();
      free_.pop_back();
    } else {
      base = ::mmap(nullptr, Mapped(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      // The lowest page is the guard: stacks grow down into it.
      ::mprotect(base, Page(), PROT_NONE);
    }
    ctx::stack_context sc;
    sc.size = kFiberStackSize;
    sc.sp = static_cast<char*>(base) + Mapped();
    return sc;
  }
  void Give(ctx::stack_context& sc) {
    void* base = static_cast<char*>(sc.sp) - Mapped();
    if (free_.size() < kKeep) {
      free_.push_back(base);
    } else {
      ::munmap(base, Mapped());
    }
  }

 private:
  // Enough for the fibers one I/O thread keeps suspended at once under heavy load; beyond that a
  // burst's stacks are given back to the system.
  static constexpr size_t kKeep = 256;
  static size_t Page() {
    static const size_t p = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return p;
  }
  static size_t Mapped() { return kFiberStackSize + Page(); }
  std::vector<void*> free_;
};

StackPool& Stacks() {
  thread_local StackPool pool;
  return pool;
}

struct PooledStack {
  ctx::stack_context allocate() { return Stacks().Take(); }
  void deallocate(ctx::stack_context& sc) noexcept { Stacks().Give(sc); }
};

struct FiberRun : std::enable_shared_from_this<FiberRun> {
  rpc::Executor ex;
  std::function<void()> body, done;
  ctx::fiber self;    // the suspended fiber, seen from its resumer
  ctx::fiber caller;  // the resumer, seen from inside the fiber
  bool finished = false;

  explicit FiberRun(rpc::Executor e) : ex(std::move(e)) {}
  ~FiberRun() {
    // Only a fiber whose resumption was dropped unrun (its context destroyed at shutdown) is still
    // suspended here. Unwinding it would throw the library's unwind exception through the entry's
    // own catch-all handlers; its stack is left to the process instead.
    if (self) new ctx::fiber(std::move(self));
  }
};

thread_local FiberRun* t_current = nullptr;

void Enter(const std::shared_ptr<FiberRun>& r) {
  FiberRun* outer = t_current;
  t_current = r.get();
  r->self = std::move(r->self).resume();
  t_current = outer;
  if (r->finished) {
    auto done = std::move(r->done);
    done();
  }
}

}  // namespace

bool FibersAvailable() { return true; }

bool OnFiber() { return t_current != nullptr; }

void RunOnFiber(rpc::Executor ex, std::function<void()> body, std::function<void()> done) {
  auto r = std::make_shared<FiberRun>(std::move(ex));
  r->body = std::move(body);
  r->done = std::move(done);
  FiberRun* raw = r.get();  // the fiber's record must not own the run that owns the fiber
  r->self = ctx::fiber(std::allocator_arg, PooledStack(), [raw](ctx::fiber&& caller) {
    raw->caller = std::move(caller);
    try {
      raw->body();
    } catch (const ctx::detail::forced_unwind&) {
      throw;
    } catch (...) {
    }
    raw->body = nullptr;  // what it captured goes while the fiber still runs on this thread
    raw->finished = true;
    return std::move(raw->caller);
  });
  Enter(r);
}

void Suspend(const std::function<void(Resume)>& start) {
  FiberRun* r = t_current;
  if (!r) throw std::logic_error("apidb::Suspend outside a fiber");
  std::shared_ptr<FiberRun> keep = r->shared_from_this();
  // The resumption always goes through the fiber's executor: a reply read on this thread resumes
  // the fiber after the reader's own handler, and one finished elsewhere (a stop) comes back here.
  start([keep]() mutable {
    rpc::Executor ex = keep->ex;
    boost::asio::post(ex, [keep = std::move(keep)] { Enter(keep); });
  });
  r->caller = std::move(r->caller).resume();
}

#endif

}  // namespace quorbex::apidb
