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
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/rpc/frame.h"
#include "common/rpc/mutex.h"

namespace quorbex::rpc::detail {

// Wakes one thread sleeping on `word` (FUTEX_WAIT_PRIVATE). Names only the address: the kernel
// looks it up without touching the memory, so the word may be gone by then (a stray wake-up of
// whatever sleeps there later is harmless, every futex waiter tolerates those).
inline void FutexWake(std::atomic<uint32_t>* word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The done-word of a blocked thread's call (see blocking.h's Waiter): 0 running, 1 sleeping (the
// thread sleeps on the word or is about to), 2 done. Only the thread itself moves it from 0 to 1;
// only the call's end moves it to 2, once.
inline constexpr uint32_t kWordRunning = 0, kWordSleeping = 1, kWordDone = 2;

// Wake-ups handed on between blocked threads. Waking a sleeping thread is a system call of
// several microseconds here (most of it the kernel's wake of an idle core), and a reader that
// ended the calls of eight threads in one read spent half its time waking them while those
// threads, once awake, had nothing to do until their next call. So a reader wakes one thread
// itself and leaves the others here; every thread leaving a wait first wakes up to kRelayFanOut
// of them, and each thread woken that way does the same, so a batch is woken in a few steps
// beside the reader instead of one after another on it.
//
// Why every word left here is woken: each belongs to a thread that sleeps until its word is set
// done, and the word is set only once it is here (Leave), so that thread calls Help after the
// word was left, whether it is woken from here or wakes by itself. Every Help while words are
// left takes at least one, and the batch's first thread, woken by the reader, calls Help too: so
// there is always one Help more to come than words taken, until none is left. A word may be gone
// when it is woken (its thread woke by itself and left): a stray wake-up of whatever sleeps there
// later is harmless.
class WakeRelay {
 public:
  static constexpr size_t kRelayFanOut = 2;

  // Leaves `words` (each of a thread that sleeps until its word is set) and sets them done.
  static void Leave(std::atomic<uint32_t>* const* words, size_t n) {
    if (n == 0) return;
    State& s = state();
    // Set under the lock: no Help takes a word before it is done (its thread would go back to
    // sleep and wait for a wake-up already spent), and no thread whose word is done can take
    // its share before the words are all here.
    std::lock_guard lk(s.mu);
    s.words.insert(s.words.end(), words, words + n);
    s.count.store(s.words.size(), std::memory_order_release);
    for (size_t i = 0; i < n; ++i) words[i]->store(kWordDone, std::memory_order_release);
  }

  // Wakes up to kRelayFanOut threads left here; nothing when there are none (one load).
  static void Help() {
    State& s = state();
    if (s.count.load(std::memory_order_acquire) == 0) return;
    std::atomic<uint32_t>* take[kRelayFanOut];
    size_t n = 0;
    {
      std::lock_guard lk(s.mu);
      while (n < kRelayFanOut && !s.words.empty()) {
        take[n++] = s.words.front();
        s.words.pop_front();
      }
      s.count.store(s.words.size(), std::memory_order_release);
    }
    for (size_t i = 0; i < n; ++i) FutexWake(take[i]);
  }

 private:
  struct State {
    SpinThenSleepMutex mu;
    std::deque<std::atomic<uint32_t>*> words;
    std::atomic<size_t> count{0};
  };
  static State& state() {
    // Never destroyed: a thread may still leave a wait while the process exits.
    static State* s = new State;
    return *s;
  }
};

// The calls a reader ends while it hands out the replies of one read: their threads are woken
// together after the last of them (between Begin and End on one thread; nothing in between may
// wait). A thread with several calls answered in that read then wakes once and finds them all
// done, instead of waking for the first and going back to sleep for the next one not yet handed
// out; and the reader wakes only one thread itself (see WakeRelay).
class WakeBatch {
 public:
  static void Begin() { ++state().depth; }
  static void End() {
    State& s = state();
    if (--s.depth > 0) return;
    if (!s.sleeping.empty()) {
      // The others first: the first thread, once its word is set, wakes some of them.
      WakeRelay::Leave(s.sleeping.data() + 1, s.sleeping.size() - 1);
      std::atomic<uint32_t>* first = s.sleeping.front();
      first->store(kWordDone, std::memory_order_release);
      FutexWake(first);
    }
    for (auto* w : s.late) FutexWake(w);
    s.sleeping.clear();
    s.late.clear();
  }

  // Sets `word` done and wakes its thread if it sleeps: now, or at End when a batch is open on this
  // thread.
  static void Done(std::atomic<uint32_t>* word) {
    State& s = state();
    if (s.depth > 0 && word->load(std::memory_order_acquire) == kWordSleeping) {
      // Its thread sleeps in its wait until the word is set, which now only End does (so the word
      // stays valid until then).
      s.sleeping.push_back(word);
      return;
    }
    // Not sleeping: set now (the thread finds it done when it waits; a call whose waiter is never
    // waited on may be gone once this returns). It may have begun to sleep just now.
    if (word->exchange(kWordDone, std::memory_order_acq_rel) != kWordSleeping) return;
    if (s.depth > 0) {
      s.late.push_back(word);
    } else {
      FutexWake(word);
    }
  }

 private:
  struct State {
    int depth = 0;
    std::vector<std::atomic<uint32_t>*> sleeping;  // not yet set; End sets them
    std::vector<std::atomic<uint32_t>*> late;      // set, their threads to wake at End
  };
  static State& state() {
    thread_local State s;
    return s;
  }
};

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
    if (h) h->Run(heap, nullptr);
    return true;
  }

  // Fires with a reply where it lies (the reader's buffer): a callback that takes a MessageView
  // reads it there, anything else (a waiting coroutine runs later) gets a copy.
  bool FireReply(const MessageView& reply) {
    Resumer* h;
    bool heap;
    {
      std::lock_guard lk(mu_);
      if (done_) return false;
      done_ = true;
      h = std::exchange(handler_, nullptr);
      heap = heap_;
      if (!h || !h->takes_view) {
        msg_.header = reply.header;
        msg_.data.assign(reply.data);
      }
    }
    if (h) h->Run(heap, &reply);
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
  // once when fired before. Set once, before anything can fire it from another thread. The payload
  // is a `const MessageView&` when `f` takes one (valid during the call only: a reply is then not
  // copied out of the reader's buffer), else a `Message&`.
  template <class F>
  void OnFire(F f) {
    std::unique_lock lk(mu_);
    if (done_) {
      lk.unlock();
      if constexpr (TakesView<F>) {
        f(err_, msg_.view());
      } else {
        f(err_, msg_);
      }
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
  template <class F>
  static constexpr bool TakesView = std::is_invocable_v<F&, const Error&, const MessageView&>;

  struct Resumer {
    explicit Resumer(bool takes_view) : takes_view(takes_view) {}
    virtual ~Resumer() = default;
    // `view`: the reply where it lies, when fired by FireReply.
    virtual void Run(bool heap, const MessageView* view) = 0;
    const bool takes_view;  // reads the reply from Run's view (msg_ is then left empty)
  };
  template <class H>
  struct ResumerOf final : Resumer {
    explicit ResumerOf(H h) : Resumer(false), h(std::move(h)) {}
    // Inline when the firing thread already runs the waiter's executor (a reply read on an I/O
    // thread resumes its caller without a trip through the queue); queued otherwise.
    void Run(bool heap, const MessageView*) override {
      H local(std::move(h));
      Destroy(this, heap);
      boost::asio::dispatch(std::move(local));
    }
    H h;
  };

  template <class F>
  struct CallbackOf final : Resumer {
    CallbackOf(F f, OneShot* shot) : Resumer(TakesView<F>), f(std::move(f)), shot(shot) {}
    // Fire has set err_ and msg_ and released the lock; nothing else writes them afterwards.
    void Run(bool heap, const MessageView* view) override {
      F local(std::move(f));
      OneShot* s = shot;
      Destroy(this, heap);
      if constexpr (TakesView<F>) {
        local(s->err_, view ? *view : s->msg_.view());
      } else {
        local(s->err_, s->msg_);
      }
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
