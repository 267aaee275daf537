#include "common/rpc/graceful.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorbex::rpc {

bool GracefulStop::Enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void GracefulStop::Leave() {
  std::vector<std::shared_ptr<detail::OneShot>> waiters;
  {
    std::lock_guard lk(mu_);
    if (--running_ == 0 && closed_) waiters.swap(idle_waiters_);
  }
  for (auto& w : waiters) w->Fire(Error());
}

size_t GracefulStop::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

Task<void> GracefulStop::Guard(std::shared_ptr<GracefulStop> self, Context& ctx, Next next) {
  if (!self->Enter()) {
    co_await ctx.ReplyError(kShuttingDown);  // a notification gets nothing
    co_return;
  }
  try {
    co_await next();
  } catch (...) {
    self->Leave();
    throw;
  }
  self->Leave();
}

Middleware GracefulStop::middleware() {
  // Not a coroutine lambda: the coroutine gets its own copy of `self`.
  return [self = shared_from_this()](Context& ctx, Next next) { return Guard(self, ctx, next); };
}

Task<void> GracefulStop::Shutdown() {
  auto idle = std::make_shared<detail::OneShot>();
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (running_ == 0) {
      idle->Fire(Error());
    } else {
      idle_waiters_.push_back(idle);
    }
  }
  co_await idle->Wait();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorbex::rpc
