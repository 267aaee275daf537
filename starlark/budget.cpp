// The memory accounting of Starlark threads: the program's allocator (operator new and delete,
// and GMP's allocation functions) counts each block's usable size against the heap current on
// the allocating or freeing thread. Off a Starlark run (no current heap) it costs one look at a
// thread-local pointer.
#include <gmp.h>
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "starlark/value.h"
#include "starlark/vm.h"

namespace quorbex::starlark {

void Heap::Trip() {
  over_ = true;
  if (trip_) trip_->store(true, std::memory_order_relaxed);
}

void CheckAlloc(size_t n) {
  Heap* h = Heap::Current();
  if (!h || h->Fits(n)) return;
  h->Charge(n);  // passes the bound: the thread is over it from now on
  Thread* t = h->thread();
  Fail(t ? t->memory_error : "memory limit exceeded");
}

void PollStop() {
  if (Heap* h = Heap::Current(); h && h->thread()) h->thread()->CheckStop();
}

namespace {

void* Counted(void* p) {
  if (p) {
    if (Heap* h = Heap::Current()) h->Charge(malloc_usable_size(p));
  }
  return p;
}

void Uncount(void* p) {
  if (p) {
    if (Heap* h = Heap::Current()) h->Credit(malloc_usable_size(p));
  }
}

void* Allocate(size_t n) {
  for (;;) {
    if (void* p = std::malloc(n ? n : 1)) return Counted(p);
    std::new_handler nh = std::get_new_handler();
    if (!nh) throw std::bad_alloc();
    nh();
  }
}

void Release(void* p) noexcept {
  Uncount(p);
  std::free(p);
}

// GMP's functions must not fail; on exhaustion they end the process as GMP's own do.
void* GmpAlloc(size_t n) {
  void* p = std::malloc(n);
  if (!p) std::abort();
  return Counted(p);
}
void* GmpRealloc(void* p, size_t, size_t n) {
  Uncount(p);
  void* q = std::realloc(p, n);
  if (!q) std::abort();
  return Counted(q);
}
void GmpFree(void* p, size_t) { Release(p); }

[[maybe_unused]] const bool kGmpCounted = [] {
  mp_set_memory_functions(&GmpAlloc, &GmpRealloc, &GmpFree);
  return true;
}();

}  // namespace
}  // namespace quorbex::starlark

void* operator new(size_t n) { return quorbex::starlark::Allocate(n); }
void* operator new[](size_t n) { return quorbex::starlark::Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return quorbex::starlark::Counted(std::malloc(n ? n : 1));
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return quorbex::starlark::Counted(std::malloc(n ? n : 1));
}
void operator delete(void* p) noexcept { quorbex::starlark::Release(p); }
void operator delete[](void* p) noexcept { quorbex::starlark::Release(p); }
void operator delete(void* p, size_t) noexcept { quorbex::starlark::Release(p); }
void operator delete[](void* p, size_t) noexcept { quorbex::starlark::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { quorbex::starlark::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { quorbex::starlark::Release(p); }
