#include "internal/db/service/commitq.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>


#include "common/base/log.h"

namespace quorbex::service {

namespace asio = boost::asio;

CommitQueue::CommitQueue(std::function<Error(std::vector<CommitData>&)> write)
    : write_(std::move(write)), thread_([this] { Run(); }) {}

CommitQueue::~CommitQueue() { Finish(); }

asio::awaitable<uint64_t> CommitQueue::Push(CommitData d) {
  {
    std::lock_guard lk(m_);
    if (parked_.empty() && q_.size() < kCapacity) {
      q_.push_back(std::move(d));
      // While the task writes a batch it will look again before it sleeps: no wake-up needed.
      if (idle_) cv_.notify_one();
      co_return ++pushed_;
    }
  }
  uint64_t ticket = 0;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &d, &ticket](auto h) {
        ticket = Park(d, ParkedHandler<void()>::Of(std::move(h), asio::any_io_executor()));
      },
      asio::use_awaitable);
  co_return ticket;
}

// Parked puts keep their arrival order (no put passes the parked ones), so tickets handed out
// here and in Push follow the queue order.
uint64_t CommitQueue::Park(CommitData& d, ParkedHandler<void()> h) {
  std::unique_lock lk(m_);
  const uint64_t ticket = ++pushed_;
  if (parked_.empty() && q_.size() < kCapacity) {
    q_.push_back(std::move(d));
    if (idle_) cv_.notify_one();
    lk.unlock();
    std::move(h).Post();
    return ticket;
  }
  parked_.push_back(Parked{std::move(d), std::move(h)});
  return ticket;
}

asio::awaitable<void> CommitQueue::WaitCommitted(uint64_t ticket) {
  {
    std::lock_guard lk(m_);
    if (committed_ >= ticket) co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ticket](auto h) {
        auto p = ParkedHandler<void()>::Of(std::move(h), asio::any_io_executor());
        std::unique_lock lk(m_);
        if (committed_ >= ticket) {
          lk.unlock();
          std::move(p).Post();
          return;
        }
        waiting_.emplace(ticket, std::move(p));
      },
      asio::use_awaitable);
}

void CommitQueue::Finish() {
  {
    std::lock_guard lk(m_);
    if (!thread_.joinable()) return;
    finish_ = true;
    cv_.notify_one();
  }
  thread_.join();
}

void CommitQueue::Run() {
  std::vector<CommitData> batch;
  batch.reserve(kCapacity);
  for (;;) {
    std::vector<ParkedHandler<void()>> wake;
    bool last;
    {
      std::unique_lock lk(m_);
      while (q_.empty() && !finish_) {
        idle_ = true;
        cv_.wait(lk);
        idle_ = false;
      }
      while (!q_.empty()) {
        batch.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      taken_ += batch.size();
      // Room for the parked puts; they join the next batch.
      while (!parked_.empty() && q_.size() < kCapacity) {
        q_.push_back(std::move(parked_.front().d));
        wake.push_back(std::move(parked_.front().h));
        parked_.pop_front();
      }
      last = finish_ && q_.empty();
    }
    for (auto& h : wake) std::move(h).Post();
    if (!batch.empty()) {
      if (Error e = write_(batch)) {
        log::fatal().err(e).msg("commit fail");
      }
      for (auto& c : batch) {
        if (c.pair) c.pair->pending.fetch_sub(1);
      }
      batch.clear();
      std::vector<ParkedHandler<void()>> done;
      {
        std::lock_guard lk(m_);
        committed_ = taken_;
        auto end = waiting_.upper_bound(committed_);
        for (auto it = waiting_.begin(); it != end; ++it) done.push_back(std::move(it->second));
        waiting_.erase(waiting_.begin(), end);
      }
      for (auto& h : done) std::move(h).Post();
    }
    if (last) return;
  }
}

}  // namespace quorbex::service
