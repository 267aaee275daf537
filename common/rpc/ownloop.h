#pragma once
// A thread that runs an I/O context of its own between the jobs it runs outside that context (a
// JavaScript interpreter's thread, which may not give its stack to anything else). Connections
// dialled on the context are read by that thread only: when a job waits for a reply on one of
// them, the thread runs the context itself until the reply is in (RunUntil), so the kernel wakes
// the waiting thread straight from the socket and no other thread is woken on the way.
//
//   rpc::OwnLoop loop(io);                          // on the thread, for its lifetime
//   ...a job: start a call on a client of `io`...
//   rpc::OwnLoop::Here()->RunUntil([&] { return done; });
//
// Rules:
//   - One OwnLoop per thread, made and destroyed on that thread, which runs `io` only through it
//     (Wait, RunUntil) and never from inside one of `io`'s handlers: Here() is null there, so a
//     blocking call made by a handler never runs the context inside itself.
//   - The jobs themselves are not handlers of `io`: a handler's own posts would sit in its
//     thread's private queue until it returned, and a context run inside it would never see them.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "common/rpc/handlers.h"

namespace quorbex::rpc {

class OwnLoop {
 public:
  explicit OwnLoop(std::shared_ptr<boost::asio::io_context> io);
  // Drops the attachment (its connections stop), then runs what that left for a moment.
  ~OwnLoop();
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  // The calling thread's loop while it runs a job, null elsewhere (also inside a handler of it).
  static OwnLoop* Here();

  Executor executor() const { return io_->get_executor(); }
  // The context, for what must keep it alive (connections dialled on it outlive the thread when
  // a caller still holds them; they then never run again but stay safe to drop).
  const std::shared_ptr<boost::asio::io_context>& context() const { return io_; }

  // Runs handlers until done() holds (checked before each). The thread sleeps in the context's
  // reactor meanwhile.
  template <class Done>
  void RunUntil(Done done) {
    while (!done()) io_->run_one();
  }
  // Runs handlers for up to `d`, returning after the first one (false: none ran in time). Another
  // thread wakes it with a post to the context.
  bool RunOneFor(std::chrono::milliseconds d) { return io_->run_one_for(d) > 0; }
  // Runs the handlers that are ready, without waiting (between jobs of a busy thread, so that
  // what its connections have to do does not wait for its first idle moment).
  void Poll() { io_->poll(); }

  // What the thread keeps for calls over its context (a db client's connections dialled on it):
  // made by whoever needs it on first use, on the thread, and dropped before the context ends.
  std::shared_ptr<void> attachment;

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
};

}  // namespace quorbex::rpc
