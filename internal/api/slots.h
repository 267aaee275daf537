#pragma once
// A bound on how many runs use something at once (the node's JavaScript instances), for coroutines
// on any I/O thread. A run beyond the bound waits without holding its thread: its coroutine is
// parked in a FIFO and resumed, through a post to its own executor, when an earlier run lets its
// slot go. A freed slot passes straight to the oldest waiter, so a stream of newcomers that find a
// slot free between two releases cannot starve it.
//
//   Slots::Hold h = co_await slots.Acquire();   // resumes on this coroutine's executor
//   ...                                         // the slot goes when h does
//
// A waiter may instead leave a function that takes the slot (TryAcquire): the thread that lets the
// slot go runs it, so a run can start where the previous one ended (a JavaScript instance's thread)
// instead of first going back to its I/O thread.
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/rpc/server.h"

namespace quorbex::api {

class Slots {
 public:
  // A slot held; gives it back when it goes (or on Release).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        Release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Hold() { Release(); }
    void Release() {
      if (Slots* s = std::exchange(s_, nullptr)) s->Give();
    }
    bool held() const { return s_ != nullptr; }

   private:
    friend class Slots;
    explicit Hold(Slots* s) : s_(s) {}
    Slots* s_ = nullptr;
  };

  // n < 1 counts as 1. The Slots must outlive every Hold and every waiting coroutine.
  explicit Slots(int n) : free_(n < 1 ? 1 : static_cast<size_t>(n)), size_(free_) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  rpc::Task<Hold> Acquire() {
    bool now = false;
    {
      std::lock_guard lk(mu_);
      if (free_ > 0) {
        --free_;
        now = true;
      }
    }
    if (!now) co_await Park();
    co_return Hold(this);
  }

  // A slot now, or nothing: then `given` is queued with the coroutines that wait, and the release
  // that passes it a slot calls it on the releasing thread, outside the lock.
  std::optional<Hold> TryAcquire(std::function<void(Hold)> given) {
    {
      std::lock_guard lk(mu_);
      if (free_ == 0) {
        waiters_.push_back(Waiter{nullptr, std::move(given)});
        return std::nullopt;
      }
      --free_;
    }
    return Hold(this);
  }

  // Passes h's slot to the oldest waiter, as its release would, and returns true; false, with h
  // still held, when nobody waits.
  bool PassOn(Hold& h) {
    if (h.s_ != this) return false;
    Waiter next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) return false;
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    h.s_ = nullptr;
    Resume(next);
    return true;
  }

  size_t size() const { return size_; }
  // Slots held now.
  size_t held() {
    std::lock_guard lk(mu_);
    return size_ - free_;
  }
  // Runs waiting for a slot now.
  size_t waiting() {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

 private:
  // Waits until Give hands this coroutine a slot.
  rpc::Task<void> Park() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [h] {
            auto ex = boost::asio::get_associated_executor(*h);
            boost::asio::post(ex, std::move(*h));
          };
          bool now = false;
          {
            std::lock_guard lk(mu_);
            // A slot may have come free since Acquire looked.
            if (free_ > 0) {
              --free_;
              now = true;
            } else {
              waiters_.push_back(Waiter{std::move(resume), nullptr});
            }
          }
          if (now) resume();
        },
        boost::asio::use_awaitable);
  }

  // One waiter: a parked coroutine (resume) or a function that takes the slot (given).
  struct Waiter {
    std::function<void()> resume;
    std::function<void(Hold)> given;
  };

  void Resume(Waiter& w) {
    if (w.given) w.given(Hold(this));
    else w.resume();
  }

  void Give() {
    Waiter next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    Resume(next);
  }

  std::mutex mu_;
  size_t free_;
  const size_t size_;
  // Oldest first; a coroutine's resume posts it to its own executor.
  std::deque<Waiter> waiters_;
};

}  // namespace quorbex::api
