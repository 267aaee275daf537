#include "internal/api/service/fiber/iofiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QUORBEX_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORBEX_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUORBEX_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORBEX_FIBER_TSAN 1
#endif
#endif

#ifdef QUORBEX_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef QUORBEX_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace quorbex::api::fiber {

namespace {

namespace ctx = boost::context;

size_t Page() {
  static const size_t p = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return p;
}

// Guarded stacks of one size, kept per thread for the next fiber: mapping and protecting a fresh
// stack for every call would cost two system calls and page faults each time, and unmapping one
// makes the kernel flush every thread's address translations. A word just below the warm part
// tells whether a run went deeper: those pages go back to the system when the stack returns, so a
// pool of stacks once used by a deep recursion does not keep megabytes each. The pool follows the
// load: stacks that none of the fibers of a whole period took go back to the system.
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
      low_ = std::min(low_, free_.size());
    } else {
      low_ = 0;
      base = ::mmap(nullptr, Mapped(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      // The lowest page is the guard: stacks grow down into it.
      ::mprotect(base, Page(), PROT_NONE);
      *Mark(base) = kMark;
    }
    ctx::stack_context sc;
    sc.size = kFiberStackSize;
    sc.sp = static_cast<char*>(base) + Mapped();
    return sc;
  }
  void Give(ctx::stack_context& sc) {
    void* base = static_cast<char*>(sc.sp) - Mapped();
    if (free_.size() >= kKeep) {
      ::munmap(base, Mapped());
      return;
    }
    if (*Mark(base) != kMark) {
      // Everything below the warm part (the mark's page included) reads as zero again.
      char* low = static_cast<char*>(base) + Page();
      char* warm = static_cast<char*>(base) + Mapped() - kWarmStack;
      ::madvise(low, static_cast<size_t>(warm - low), MADV_DONTNEED);
      *Mark(base) = kMark;
    }
    free_.push_back(base);
    Trim();
  }

 private:
  // At most this many spare stacks per I/O thread (each is two mappings, and a mapping count is
  // limited per process); a burst beyond it unmaps what it does not keep.
  static constexpr size_t kKeep = 1024;
  // Spares kept however idle the thread is, and the period over which unused ones are counted.
  static constexpr size_t kFloor = 16;
  static constexpr std::chrono::seconds kTrimEvery{5};
  static constexpr uint64_t kMark = 0x51f1be75dee9a11cULL;
  static size_t Mapped() { return kFiberStackSize + Page(); }
  static uint64_t* Mark(void* base) {
    char* top = static_cast<char*>(base) + Mapped();
    return reinterpret_cast<uint64_t*>(top - kWarmStack - sizeof(uint64_t));
  }
  // Unmaps the spares no fiber took since the last trim (the fewest the pool held meanwhile).
  void Trim() {
    auto now = std::chrono::steady_clock::now();
    if (now - since_ < kTrimEvery) return;
    size_t unused = std::min(low_, free_.size() > kFloor ? free_.size() - kFloor : 0);
    // The oldest spares are at the front; the back stays warm for the next fiber.
    for (size_t i = 0; i < unused; ++i) ::munmap(free_[i], Mapped());
    free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(unused));
    since_ = now;
    low_ = free_.size();
  }
  std::vector<void*> free_;
  size_t low_ = 0;  // the fewest spares held since `since_`
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

StackPool& Stacks() {
  thread_local StackPool pool;
  return pool;
}

struct PooledStack {
  ctx::stack_context allocate() { return Stacks().Take(); }
  void deallocate(ctx::stack_context& sc) noexcept { Stacks().Give(sc); }
};

// The registered fiber-local words (written at start-up only).
std::array<FiberLocal, kMaxLocals> gLocals{};
std::atomic<int> gLocalCount{0};

struct FiberRun : std::enable_shared_from_this<FiberRun> {
  rpc::Executor ex;
  std::function<void()> body, done;
  ctx::fiber self;    // the suspended fiber, seen from its resumer
  ctx::fiber caller;  // the resumer, seen from inside the fiber
  bool finished = false;
  std::chrono::steady_clock::time_point resumed;  // when it last switched in
  char* stack_low = nullptr;                      // its usable stack
  size_t stack_size = 0;
  std::array<void*, kMaxLocals> locals{};  // its fiber-local words while it is switched out
#ifdef QUORBEX_FIBER_ASAN
  void* fake_stack = nullptr;  // the fiber's fake frames while it is switched out
  const void* caller_low = nullptr;
  size_t caller_size = 0;
#endif
#ifdef QUORBEX_FIBER_TSAN
  void* tsan_fiber = nullptr;
  void* tsan_caller = nullptr;
#endif

  explicit FiberRun(rpc::Executor e) : ex(std::move(e)) {}
  ~FiberRun() {
    // Only a fiber whose resumption was dropped unrun (its context destroyed at shutdown) is still
    // suspended here. Unwinding it would throw the library's unwind exception through the entry's
    // own catch-all handlers; its stack is left to the process instead.
    if (self) new ctx::fiber(std::move(self));
#ifdef QUORBEX_FIBER_TSAN
    if (tsan_fiber && finished) __tsan_destroy_fiber(tsan_fiber);
#endif
  }
};

thread_local FiberRun* t_current = nullptr;

// The sanitizers' view of a switch: Before* on the side that leaves, After* on the side that
// arrives.
void BeforeEnter(FiberRun& r, void** outer_fake) {
#ifdef QUORBEX_FIBER_ASAN
  __sanitizer_start_switch_fiber(outer_fake, r.stack_low, r.stack_size);
#else
  (void)outer_fake;
#endif
#ifdef QUORBEX_FIBER_TSAN
  r.tsan_caller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(r.tsan_fiber, 0);
#else
  (void)r;
#endif
}
void AfterLeave(void* outer_fake) {
#ifdef QUORBEX_FIBER_ASAN
  __sanitizer_finish_switch_fiber(outer_fake, nullptr, nullptr);
#else
  (void)outer_fake;
#endif
}
// Inside the fiber: switching back to the resumer; `last` when the fiber ends.
void BeforeLeave(FiberRun& r, bool last) {
#ifdef QUORBEX_FIBER_ASAN
  __sanitizer_start_switch_fiber(last ? nullptr : &r.fake_stack, r.caller_low, r.caller_size);
#else
  (void)last;
#endif
#ifdef QUORBEX_FIBER_TSAN
  __tsan_switch_to_fiber(r.tsan_caller, 0);
#else
  (void)r;
#endif
}
void AfterEnter(FiberRun& r) {
#ifdef QUORBEX_FIBER_ASAN
  __sanitizer_finish_switch_fiber(r.fake_stack, &r.caller_low, &r.caller_size);
#else
  (void)r;
#endif
}

void Enter(const std::shared_ptr<FiberRun>& r) {
  FiberRun* outer = t_current;
  const int n = gLocalCount.load(std::memory_order_acquire);
  std::array<void*, kMaxLocals> mine;
  for (int i = 0; i < n; ++i) {
    mine[static_cast<size_t>(i)] = gLocals[static_cast<size_t>(i)].get();
    gLocals[static_cast<size_t>(i)].set(r->locals[static_cast<size_t>(i)]);
  }
  t_current = r.get();
  r->resumed = std::chrono::steady_clock::now();
  void* fake = nullptr;
  BeforeEnter(*r, &fake);
  r->self = std::move(r->self).resume();
  AfterLeave(fake);
  t_current = outer;
  for (int i = 0; i < n; ++i) {
    r->locals[static_cast<size_t>(i)] = gLocals[static_cast<size_t>(i)].get();
    gLocals[static_cast<size_t>(i)].set(mine[static_cast<size_t>(i)]);
  }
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
  ctx::stack_context sc = Stacks().Take();
  r->stack_low = static_cast<char*>(sc.sp) - sc.size;
  r->stack_size = sc.size;
#ifdef QUORBEX_FIBER_TSAN
  r->tsan_fiber = __tsan_create_fiber(0);
#endif
  r->self = ctx::fiber(std::allocator_arg, ctx::preallocated(sc.sp, sc.size, sc), PooledStack(),
                       [raw](ctx::fiber&& caller) {
                         AfterEnter(*raw);
                         raw->caller = std::move(caller);
                         try {
                           raw->body();
                         } catch (const ctx::detail::forced_unwind&) {
                           throw;
                         } catch (...) {
                         }
                         raw->body = nullptr;  // what it captured goes while the fiber still runs on this thread
                         raw->finished = true;
                         BeforeLeave(*raw, true);
                         return std::move(raw->caller);
                       });
  Enter(r);
}

void Suspend(const std::function<void(Resume)>& start) {
  FiberRun* r = t_current;
  if (!r) throw std::logic_error("fiber::Suspend outside a fiber");
  std::shared_ptr<FiberRun> keep = r->shared_from_this();
  // The resumption always goes through the fiber's executor: a reply read on this thread resumes
  // the fiber after the reader's own handler, and one finished elsewhere (a stop) comes back here.
  start([keep]() mutable {
    rpc::Executor ex = keep->ex;
    boost::asio::post(ex, [keep = std::move(keep)] { Enter(keep); });
  });
  BeforeLeave(*r, false);
  r->caller = std::move(r->caller).resume();
  AfterEnter(*r);
}

void YieldIfDue() {
  FiberRun* r = t_current;
  if (!r || std::chrono::steady_clock::now() - r->resumed < kSlice) return;
  Suspend([](Resume resume) { resume(); });
}

bool CurrentStack(char** lowest, size_t* size) {
  FiberRun* r = t_current;
  if (!r) return false;
  *lowest = r->stack_low;
  *size = r->stack_size;
  return true;
}

void AddFiberLocal(FiberLocal local) {
  int i = gLocalCount.load(std::memory_order_relaxed);
  if (i >= kMaxLocals) throw std::logic_error("fiber::AddFiberLocal: too many fiber-local words");
  gLocals[static_cast<size_t>(i)] = local;
  gLocalCount.store(i + 1, std::memory_order_release);
}

}  // namespace quorbex::api::fiber
