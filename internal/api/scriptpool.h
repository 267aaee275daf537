#pragma once
// The script threads: runs that block inside their engine or on their db calls ("/eval" of every
// engine, and whatever the runner does not run on an I/O thread or an instance's own thread).
//
// Threads are started as work comes, up to a bound, and a thread that has found nothing to do for
// `idle` ends: an idle node keeps none, and a burst of blocking runs gets as many threads as it
// has runs in flight, up to the bound. A job goes to an idle thread when there is one; a new
// thread starts only while more jobs wait than threads are idle, so a steady trickle of jobs is
// served by one thread rather than waking a new one each time. Jobs run in the order they came.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace quorbex::api {

class ScriptPool {
 public:
  // max < 1 counts as 1. The threads are named `name` (at most 15 bytes show); stack 0 is the
  // system's default size.
  explicit ScriptPool(int max, std::chrono::milliseconds idle = std::chrono::seconds(2), const char* name = "script",
                      size_t stack = 0);
  ~ScriptPool();  // runs what was queued, then waits for every thread to end
  ScriptPool(const ScriptPool&) = delete;
  ScriptPool& operator=(const ScriptPool&) = delete;

  // Runs job on a script thread. job must not throw.
  template <class F>
  void Post(F job) {
    if constexpr (std::is_copy_constructible_v<F>) {
      Enqueue(std::function<void()>(std::move(job)));
    } else {
      auto p = std::make_shared<F>(std::move(job));
      Enqueue([p] { (*p)(); });
    }
  }

  // Threads alive now, and jobs started so far.
  size_t threads();
  uint64_t jobs();

 private:
  void Enqueue(std::function<void()> job);
  static void* Main(void* self);
  void Loop();

  std::mutex mu_;
  std::condition_variable work_;  // a job came, or the pool stops
  std::condition_variable gone_;  // a thread ended
  std::deque<std::function<void()>> queue_;
  const size_t max_;
  const std::chrono::milliseconds idle_for_;
  const char* const name_;
  const size_t stack_;
  size_t live_ = 0;  // threads started and not ended
  size_t idle_ = 0;  // of those, waiting for a job
  uint64_t jobs_ = 0;
  bool stop_ = false;
};

}  // namespace quorbex::api
