#include "internal/gateway/wsmgr/giveback.h"

#include <malloc.h>

// jemalloc's control call, when the program links it (the gateway program does; its tests keep
// the C library's allocator, which malloc_trim serves).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace quorbex::wsmgr {

GiveBack::GiveBack(std::chrono::milliseconds delay) : delay_(delay), th_([this] { Run(); }) {}

GiveBack::~GiveBack() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  th_.join();
}

void GiveBack::Note() {
  {
    std::lock_guard lk(mu_);
    // The first note of a burst sets the time: a steady flow of large sessions still gets a trim
    // every delay.
    if (!pending_) due_ = std::chrono::steady_clock::now() + delay_;
    pending_ = true;
  }
  cv_.notify_all();
}

int GiveBack::trims() const {
  std::lock_guard lk(mu_);
  return trims_;
}

namespace {

// Hands the allocator's free pages back to the system, whichever allocator the program runs on.
void TrimAllocator() {
  if (mallctl != nullptr) {
    // Every arena's unused pages ("arena.<all>.purge"; 4096 is jemalloc's index for all arenas).
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace

void GiveBack::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || pending_; });
    if (stop_) return;
    while (!stop_ && std::chrono::steady_clock::now() < due_) cv_.wait_until(lk, due_);
    if (stop_) return;
    pending_ = false;
    lk.unlock();
    TrimAllocator();
    lk.lock();
    ++trims_;
    // At most one trim per delay, whatever comes meanwhile.
    auto rest = std::chrono::steady_clock::now() + delay_;
    while (!stop_ && std::chrono::steady_clock::now() < rest) cv_.wait_until(lk, rest);
  }
}

}  // namespace quorbex::wsmgr
