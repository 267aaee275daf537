#pragma once
// How many client connections may be between their handshake and an accepted login at once.
//
// A connection that has not logged in is anybody's: before the login each one holds at most one
// message of kLoginMaxMessage (and the compression state its handshake chose), so this count
// bounds what strangers together can make the gateway hold. A connection over the count is
// refused (503) before anything is allocated for it; a place is let go as soon as the login is
// accepted or the connection ends, and the login wait is bounded (about 15 s with the ping phase),
// so places come back on their own.
#include <atomic>
#include <cstddef>

namespace quorbex::wsmgr {

inline constexpr size_t kDefaultMaxLoggingIn = 1024;

class LoginGate {
 public:
  // One place, let go when it is destroyed or Leave() is called.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        Leave();
        gate_ = o.gate_;
        o.gate_ = nullptr;
      }
      return *this;
    }
    ~Place() { Leave(); }
    void Leave() {
      if (gate_) gate_->n_.fetch_sub(1, std::memory_order_relaxed);
      gate_ = nullptr;
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class LoginGate;
    explicit Place(LoginGate* g) : gate_(g) {}
    LoginGate* gate_ = nullptr;
  };

  explicit LoginGate(size_t max = kDefaultMaxLoggingIn) : max_(max) {}
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // A place, or an empty one when all are taken.
  Place Enter() {
    if (n_.fetch_add(1, std::memory_order_relaxed) >= max_) {
      n_.fetch_sub(1, std::memory_order_relaxed);
      return Place();
    }
    return Place(this);
  }
  size_t taken() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> n_{0};
  const size_t max_;
};

}  // namespace quorbex::wsmgr
