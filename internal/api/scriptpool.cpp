#include "internal/api/scriptpool.h"

#include <pthread.h>

#include <stdexcept>

namespace quorbex::api {

ScriptPool::ScriptPool(int max, std::chrono::milliseconds idle, const char* name, size_t stack)
    : max_(max < 1 ? 1 : static_cast<size_t>(max)), idle_for_(idle), name_(name), stack_(stack) {}

ScriptPool::~ScriptPool() {
  std::unique_lock lk(mu_);
  stop_ = true;
  work_.notify_all();
  gone_.wait(lk, [&] { return live_ == 0; });
}

void ScriptPool::Enqueue(std::function<void()> job) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(job));
  if (idle_ > 0) work_.notify_one();
  // More jobs waiting than idle threads to take them: one more thread, within the bound.
  if (queue_.size() > idle_ && live_ < max_) {
    ++live_;
    // Detached: a thread's last touch of the pool is under mu_, so the destructor, which waits for
    // live_ to reach 0 under mu_, never frees the pool under a running thread.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_ > 0) pthread_attr_setstacksize(&attr, stack_);
    pthread_t t;
    int rc = pthread_create(&t, &attr, &ScriptPool::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      --live_;  // the job waits for a thread already running, if there is one
      if (live_ == 0) throw std::runtime_error("cannot start a script thread");
    }
  }
}

void* ScriptPool::Main(void* self) {
  static_cast<ScriptPool*>(self)->Loop();
  return nullptr;
}

void ScriptPool::Loop() {
  pthread_setname_np(pthread_self(), name_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stop_) break;
      ++idle_;
      bool woken = work_.wait_for(lk, idle_for_, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (!woken) break;  // idle for idle_for_ with nothing queued: this thread ends
      continue;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++jobs_;
    lk.unlock();
    job();
    job = nullptr;  // what the job captured goes on this thread, outside the lock
    lk.lock();
  }
  --live_;
  gone_.notify_all();
}

size_t ScriptPool::threads() {
  std::lock_guard lk(mu_);
  return live_;
}

uint64_t ScriptPool::jobs() {
  std::lock_guard lk(mu_);
  return jobs_;
}

}  // namespace quorbex::api
