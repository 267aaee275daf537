#pragma once
// Calls from threads that may block (script threads): the thread queues the request itself and
// waits on a future that the connection's reader fulfils, so no I/O thread is ever held up.
//
//   GetAndLockResp resp;
//   Error e = rpc::GoBlocking(db, "/GetAndLock", requ, resp);          // waits without time-out
//   std::future<Error> f = rpc::CallAsync(api, "/call", requ, &resp, 5s);   // resp filled by get()
//   rpc::Pending p = rpc::Start(db, "/PutAndUnlock", requ, &resp, std::nullopt);   // p.Wait()
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/rpc/client.h"

namespace quorbex::rpc {

inline constexpr std::string_view kBlockingOnIOThread = "rpc: blocking call on an I/O thread";

namespace detail {
template <class T>
Task<Error> NotifyTask(ClientPtr c, std::string method, T v, Duration timeout) {
  co_return co_await c->Notify(method, v, timeout);
}
}  // namespace detail

// Starts a timed call (no time-out when `timeout` is empty: a waiting call). `resp` must stay
// alive until the future is ready. The request is queued from the calling thread and the reply
// bound on the thread that reads it, so a call costs no hop onto the I/O thread before it is
// sent (many script threads share one client); the writer is woken once for whatever all of
// them queued meanwhile.
template <class Resp, class Req>
std::future<Error> CallAsync(ClientPtr c, std::string method, Req req, Resp* resp,
                             std::optional<Duration> timeout) {
  auto promise = std::make_shared<std::promise<Error>>();
  std::future<Error> f = promise->get_future();
  c->StartCall(method, req, timeout, [promise, resp](const Error& e, const MessageView& reply) {
    if (e) {
      promise->set_value(e);
    } else if (reply.is_error()) {
      promise->set_value(Error(std::string(reply.body())));
    } else {
      promise->set_value(BindBody(reply.body(), *resp));
    }
  });
  return f;
}

namespace detail {

// Where a blocking thread waits for its call: the reader (or the sweep, or a stop) finishes it.
// Lighter than a promise and its future: no once-flag and no shared state of its own for a
// blocking call (it lives on the caller's stack), and no wake-up when the reply came before the
// thread began to wait. A futex word rather than a mutex and a condition variable: a thread woken
// while its waker still held the mutex went straight back to sleep on the mutex (a third
// sleep and wake per call, the most frequent system call of many threads sharing one client).
// Finish does not touch the waiter after the state says done, so the waiting thread may destroy
// it as soon as Wait returned; the wake-up names only the word's address, which the kernel looks
// up without touching the memory. The calls of one read are set done together, and their threads
// woken by one another rather than all by the reader (WakeBatch, WakeRelay in oneshot.h).
// (Polling before sleeping was tried and dropped three times: with many script threads on a busy
// machine the polling threads took the cores the I/O threads needed, and on a quiet one eight
// polling callers beside the I/O threads made the scheduler hold threads back for whole time
// slices.)
class Waiter {
 public:
  void Finish(Error e) {
    result_ = std::move(e);
    WakeBatch::Done(&state_);
  }

  Error Wait() {
    uint32_t s = state_.load(std::memory_order_acquire);
    if (s != kWordDone && state_.compare_exchange_strong(s, kWordSleeping, std::memory_order_acq_rel)) {
      while (state_.load(std::memory_order_acquire) != kWordDone) Sleep(&state_, kWordSleeping);
    }
    // Every thread leaving a wait takes its share of the wake-ups left for others (WakeRelay):
    // this one may have been left there itself.
    WakeRelay::Help();
    return std::move(result_);
  }

 private:
  static void Sleep(std::atomic<uint32_t>* word, uint32_t while_value) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, while_value, nullptr, nullptr, 0);
  }

  std::atomic<uint32_t> state_{kWordRunning};
  Error result_;
};

template <class Resp>
Error EndCall(const Error& e, const MessageView& reply, Resp& resp) {
  if (e) return e;
  if (reply.is_error()) return Error(std::string(reply.body()));
  return BindBody(reply.body(), resp);
}

template <class Resp, class Req>
Error WaitCall(const ClientPtr& c, std::string_view method, const Req& req, Resp& resp,
               std::optional<Duration> timeout) {
  if (c->executor().running_in_this_thread()) return Error(std::string(kBlockingOnIOThread));
  Waiter w;
  c->StartCall(method, req, timeout, [&w, &resp](const Error& e, const MessageView& reply) { w.Finish(EndCall(e, reply, resp)); });
  return w.Wait();
}

}  // namespace detail

template <class Resp, class Req>
Error CallBlocking(const ClientPtr& c, std::string method, Req req, Resp& resp, Duration timeout) {
  return detail::WaitCall(c, method, req, resp, timeout);
}

template <class Resp, class Req>
Error GoBlocking(const ClientPtr& c, std::string method, Req req, Resp& resp) {
  return detail::WaitCall(c, method, req, resp, std::nullopt);
}

// A call in flight started with Start; Wait gives its result (once). Dropping it unwaited is
// allowed: the call still ends, and its reply goes nowhere (`resp` must then stay alive until
// the call has ended all the same).
class Pending {
 public:
  Pending() = default;
  bool valid() const { return w_ != nullptr; }
  Error Wait() {
    auto w = std::move(w_);
    return w ? w->Wait() : Error("rpc: no call to wait for");
  }

 private:
  template <class Resp, class Req>
  friend Pending Start(const ClientPtr& c, std::string_view method, const Req& req, Resp* resp,
                       std::optional<Duration> timeout);
  std::shared_ptr<detail::Waiter> w_;
};

// As CallAsync, for a thread that keeps several calls in flight and waits for each (a put to
// several db nodes): the same path with the lighter waiter of the blocking forms.
template <class Resp, class Req>
Pending Start(const ClientPtr& c, std::string_view method, const Req& req, Resp* resp,
              std::optional<Duration> timeout) {
  Pending p;
  p.w_ = std::make_shared<detail::Waiter>();
  c->StartCall(method, req, timeout, [w = p.w_, resp](const Error& e, const MessageView& reply) {
    w->Finish(detail::EndCall(e, reply, *resp));
  });
  return p;
}

template <class T>
Error NotifyBlocking(const ClientPtr& c, std::string method, T v, Duration timeout) {
  if (c->executor().running_in_this_thread()) return Error(std::string(kBlockingOnIOThread));
  return boost::asio::co_spawn(c->executor(), detail::NotifyTask(c, std::move(method), std::move(v), timeout),
                               boost::asio::use_future)
      .get();
}

}  // namespace quorbex::rpc
