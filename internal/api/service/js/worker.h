#pragma once
// The OS thread an interpreter lives on. An interpreter may be touched only by the thread that
// made it, so every run is posted here; the poster waits for it to end. The thread has a large
// stack of its own, so the interpreter's recursion limit, not the thread's stack, stops a script
// that recurses without end.
//
// Between jobs the thread sleeps in an I/O context of its own, where a post wakes it.
// Jobs never run inside one of the context's handlers. A job may post the next job to its own
// thread (a run that ends hands its instance to the next run there): the thread takes it without
// sleeping.
//
// A call is a hand-off to this thread and back: two wake-ups, which are most of what a trivial
// call costs. Neither side polls: an api node may hold many idle instances, and on a loaded machine
// polling threads took the cores the scripts needed (eight polling instances served a quarter of
// what eight sleeping ones did).
//
// An idle step (SetIdle) runs on the thread once it has had nothing to do for a while after a job:
// an instance collects its garbage there, so an instance nobody calls gives back what its last
// runs left instead of keeping it until its next collection, which only a later run would start.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

namespace quorbex::api::js {

class Worker {
 public:
  static constexpr size_t kStackBytes = size_t{16} << 20;

  Worker();
  ~Worker();  // runs what was posted, then ends the thread
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs job on the thread and waits for it; an exception the job throws is thrown here. Called on
  // the thread itself, it runs the job at once.
  void Run(const std::function<void()>& job);
  // Queues job to run on the thread and returns; job must not throw.
  void Post(std::function<void()> job);
  bool OnThread() const { return pthread_equal(pthread_self(), thread_) != 0; }
  // Runs step on the thread once it has been idle for `after` since its last job (once after each
  // busy spell, never while a job waits). Call it on the thread itself (from a job).
  void SetIdle(std::chrono::milliseconds after, std::function<void()> step);
  // Jobs handed to this thread from others so far (Run from another thread, Post).
  uint64_t HandOffs() const { return handoffs_.load(std::memory_order_relaxed); }

 private:
  struct Call;
  static void* Main(void* self);
  void Loop();
  // Takes the next job, or null, marking the thread asleep when there is none.
  Call* Take();
  void Queue(Call* c);
  // Wakes the thread from its context `io` (a handler that does nothing).
  static void Wake(boost::asio::io_context& io);

  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>(1);
  std::mutex mu_;
  std::deque<Call*> calls_;
  bool sleeping_ = false;  // the thread waits in its context and must be woken for a job
  bool stop_ = false;
  std::chrono::milliseconds idle_after_{0};
  std::function<void()> idle_;  // touched on the thread only
  std::atomic<uint64_t> handoffs_{0};
  pthread_t thread_{};
};

}  // namespace quorbex::api::js
