#include "internal/api/service/js/worker.h"

#include <stdexcept>

namespace quorbex::api::js {

struct Worker::Call {
  const std::function<void()>* job;
  std::function<void()> owned;  // a posted job, which nobody waits for
  bool posted = false;
  std::exception_ptr err;
  std::atomic<bool> done{false};
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
};

Worker::Worker() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  int rc = pthread_create(&thread_, &attr, &Worker::Main, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("js: cannot start an interpreter thread");
  pthread_setname_np(thread_, "js-instance");
}

Worker::~Worker() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  pthread_join(thread_, nullptr);
}

void* Worker::Main(void* self) {
  static_cast<Worker*>(self)->Loop();
  return nullptr;
}

void Worker::SetIdle(std::chrono::milliseconds after, std::function<void()> step) {
  std::lock_guard lk(mu_);
  idle_after_ = after;
  idle_ = std::move(step);
}

void Worker::Loop() {
  for (;;) {
    Call* c = nullptr;
    {
      std::unique_lock lk(mu_);
      sleeping_ = true;
      auto woken = [&] { return stop_ || !calls_.empty(); };
      if (ran_ && idle_) {
        if (!cv_.wait_for(lk, idle_after_, woken)) {
          sleeping_ = false;
          ran_ = false;
          std::function<void()>& step = idle_;
          lk.unlock();
          step();
          continue;
        }
      } else {
        cv_.wait(lk, woken);
      }
      sleeping_ = false;
      if (calls_.empty()) return;
      c = calls_.front();
      calls_.pop_front();
      ran_ = true;
    }
    if (c->posted) {
      c->owned();
      delete c;
      continue;
    }
    try {
      (*c->job)();
    } catch (...) {
      c->err = std::current_exception();
    }
    std::lock_guard lk(c->m);
    c->done.store(true, std::memory_order_release);
    if (c->waiting) c->cv.notify_one();
  }
}

void Worker::Post(std::function<void()> job) {
  auto* c = new Call;
  c->owned = std::move(job);
  c->posted = true;
  handoffs_.fetch_add(1, std::memory_order_relaxed);
  bool wake;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(c);
    wake = sleeping_;
  }
  if (wake) cv_.notify_one();
}

void Worker::Run(const std::function<void()>& job) {
  if (OnThread()) {
    job();
    return;
  }
  handoffs_.fetch_add(1, std::memory_order_relaxed);
  Call c;
  c.job = &job;
  bool wake;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(&c);
    wake = sleeping_;
  }
  if (wake) cv_.notify_one();
  {
    std::unique_lock lk(c.m);
    c.waiting = true;
    c.cv.wait(lk, [&] { return c.done.load(std::memory_order_acquire); });
  }
  if (c.err) std::rethrow_exception(c.err);
}

}  // namespace quorbex::api::js
