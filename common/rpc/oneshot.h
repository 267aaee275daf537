#pragma once
// A one-shot completion that any thread may fire and one coroutine awaits: the waiting side of a
// call (fired by the reply, the time-out or the connection's end), of a send-queue slot and of the
// idle writer. The first Fire wins; later ones do nothing.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <utility>

#include "common/base/error.h"
#include "common/rpc/frame.h"

namespace quorbex::rpc::detail {

class OneShot {
 public:
  // Fires with `e` (empty: success) and an optional payload; false when fired before.
  bool Fire(Error e, Message* payload = nullptr) {
    Resumer* h;
    bool heap;
    {
      std::lock_guard lk(mu_);
      if (done_) return false;
      done_ = true;
      err_ = std::move(e);
      if (payload) msg_ = std::move(*payload);
      h = std::exchange(handler_, nullptr);
      heap = heap_;
    }
    if (h) h->Run(heap);
    return true;
  }

  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() {
    if (!handler_) return;
    if (heap_) {
      delete handler_;
    } else {
      handler_->~Resumer();
    }
  }

  bool fired() const {
    std::lock_guard lk(mu_);
    return done_;
  }

  // Suspends until fired; returns the error it was fired with.
  boost::asio::awaitable<Error> Wait() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (done_) {
            lk.unlock();
            boost::asio::post(std::move(handler));
            return;
          }
          SetHandler<ResumerOf<decltype(handler)>>(std::move(handler));
        },
        boost::asio::use_awaitable);
    std::lock_guard lk(mu_);
    co_return err_;
  }

  // Runs `f(error, payload)` when fired instead of resuming a coroutine: on the firing thread, or at
  // once when fired before. Set once, before anything can fire it from another thread.
  template <class F>
  void OnFire(F f) {
    std::unique_lock lk(mu_);
    if (done_) {
      lk.unlock();
      f(err_, msg_);
      return;
    }
    SetHandler<CallbackOf<F>>(std::move(f), this);
  }

  // As Wait without a coroutine frame of its own: completes once fired; read error() after it.
  auto Await() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (done_) {
            lk.unlock();
            boost::asio::post(std::move(handler));
            return;
          }
          SetHandler<ResumerOf<decltype(handler)>>(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  // The error it was fired with; valid once fired.
  Error error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // The payload handed to Fire; valid once Wait returned.
  Message& payload() { return msg_; }

 private:
  // The suspended coroutine, resumed through its own executor, or a callback. Run takes what it
  // needs out of itself and destroys itself before it runs it: what it resumes may drop the
  // shot.
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void Run(bool heap) = 0;
  };
  template <class H>
  struct ResumerOf final : Resumer {
    explicit ResumerOf(H h) : h(std::move(h)) {}
    // Inline when the firing thread already runs the waiter's executor (a reply read on an I/O
    // thread resumes its caller without a trip through the queue); queued otherwise.
    void Run(bool heap) override {
      H local(std::move(h));
      Destroy(this, heap);
      boost::asio::dispatch(std::move(local));
    }
    H h;
  };

  template <class F>
  struct CallbackOf final : Resumer {
    CallbackOf(F f, OneShot* shot) : f(std::move(f)), shot(shot) {}
    // Fire has set err_ and msg_ and released the lock; nothing else writes them afterwards.
    void Run(bool heap) override {
      F local(std::move(f));
      OneShot* s = shot;
      Destroy(this, heap);
      local(s->err_, s->msg_);
    }
    F f;
    OneShot* shot;
  };

  static void Destroy(Resumer* r, bool heap) {
    if (heap) {
      delete r;
    } else {
      r->~Resumer();
    }
  }

  // In the shot's own storage when it fits (a coroutine's handler and the blocking calls'
  // callbacks do): one allocation less per call. Under mu_.
  template <class R, class... A>
  void SetHandler(A&&... a) {
    if constexpr (sizeof(R) <= sizeof(storage_) && alignof(R) <= alignof(std::max_align_t)) {
      handler_ = new (storage_) R(std::forward<A>(a)...);
      heap_ = false;
    } else {
      handler_ = new R(std::forward<A>(a)...);
      heap_ = true;
    }
  }

  mutable std::mutex mu_;
  bool done_ = false;
  Error err_;
  Message msg_;
  Resumer* handler_ = nullptr;  // in storage_ unless heap_
  bool heap_ = false;
  alignas(std::max_align_t) unsigned char storage_[64];
};

}  // namespace quorbex::rpc::detail
