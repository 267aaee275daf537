#include "internal/api/service/js/worker.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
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
  bool wake;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) Wake(*io_);
  pthread_join(thread_, nullptr);
}

void* Worker::Main(void* self) {
  static_cast<Worker*>(self)->Loop();
  return nullptr;
}

void Worker::SetIdle(std::chrono::milliseconds after, std::function<void()> step) {
  idle_after_ = after;
  idle_ = std::move(step);
}

Worker::Call* Worker::Take() {
  std::lock_guard lk(mu_);
  if (!calls_.empty()) {
    Call* c = calls_.front();
    calls_.pop_front();
    return c;
  }
  if (!stop_) sleeping_ = true;
  return nullptr;
}

void Worker::Queue(Call* c) {
  handoffs_.fetch_add(1, std::memory_order_relaxed);
  // The wake-up holds the context itself: once the lock is let go, the thread may find the job
  // without it, run it, and the worker may be gone (the run gave its instance back, which an install
  // then closed) before the post below has returned.
  std::shared_ptr<boost::asio::io_context> wake;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(c);
    if (sleeping_) wake = io_;
    sleeping_ = false;
  }
  // A post that arrives first wakes the thread as well: the job is then found, and the wake-up's
  // handler runs later, for nothing.
  if (wake) Wake(*wake);
}

void Worker::Wake(boost::asio::io_context& io) { boost::asio::post(io, [] {}); }

void Worker::Loop() {
  // The context only sleeps and wakes the thread: the guard keeps an empty one from returning.
  auto work = boost::asio::make_work_guard(*io_);
  bool ran = false;  // a job ran since the idle step last did
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    if (Call* c = Take()) {
      ran = true;
      if (c->posted) {
        c->owned();
        delete c;
      } else {
        try {
          (*c->job)();
        } catch (...) {
          c->err = std::current_exception();
        }
        std::lock_guard lk(c->m);
        c->done.store(true, std::memory_order_release);
        if (c->waiting) c->cv.notify_one();
      }
      last = std::chrono::steady_clock::now();
      // Wake-ups posted while the job ran do not wake the thread again later.
      io_->poll();
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (stop_ && calls_.empty()) break;
    }
    if (ran && idle_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + idle_after_ - std::chrono::steady_clock::now());
      if (left.count() > 0 && io_->run_one_for(left) > 0) continue;
      if (std::chrono::steady_clock::now() < last + idle_after_) continue;
      {
        // A job queued meanwhile goes first; the idle step waits for the next quiet spell.
        std::lock_guard lk(mu_);
        sleeping_ = false;
        if (!calls_.empty()) continue;
      }
      ran = false;
      idle_();
      continue;
    }
    io_->run_one_for(std::chrono::hours(1));
  }
}

void Worker::Post(std::function<void()> job) {
  auto* c = new Call;
  c->owned = std::move(job);
  c->posted = true;
  Queue(c);
}

void Worker::Run(const std::function<void()>& job) {
  if (OnThread()) {
    job();
    return;
  }
  Call c;
  c.job = &job;
  Queue(&c);
  {
    std::unique_lock lk(c.m);
    c.waiting = true;
    c.cv.wait(lk, [&] { return c.done.load(std::memory_order_acquire); });
  }
  if (c.err) std::rethrow_exception(c.err);
}

}  // namespace quorbex::api::js
