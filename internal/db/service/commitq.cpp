#include "internal/db/service/commitq.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>


#include "common/base/log.h"

namespace quorbex::service {

namespace asio = boost::asio;

CommitQueue::CommitQueue(WriteFunc write)
    : stage_([write = std::move(write)](std::vector<CommitData>& b) -> Result<uint64_t> {
        if (Error e = write(b)) return e;
        return uint64_t{0};
      }),
      thread_([this] { Run(); }) {}

CommitQueue::CommitQueue(StageFunc stage, SyncFunc sync)
    : stage_(std::move(stage)),
      sync_(std::move(sync)),
      sync_thread_([this] { RunSync(); }),
      thread_([this] { Run(); }) {}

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
  if (sync_thread_.joinable()) {
    {
      std::lock_guard lk(sm_);
      sync_end_ = true;
    }
    scv_.notify_one();
    sync_thread_.join();
  }
}

void CommitQueue::Done(uint64_t taken) {
  std::vector<ParkedHandler<void()>> done;
  {
    std::lock_guard lk(m_);
    committed_ = taken;
    auto end = waiting_.upper_bound(committed_);
    for (auto it = waiting_.begin(); it != end; ++it) done.push_back(std::move(it->second));
    waiting_.erase(waiting_.begin(), end);
  }
  for (auto& h : done) std::move(h).Post();
}

void CommitQueue::RunSync() {
  for (;;) {
    Staged s;
    {
      std::unique_lock lk(sm_);
      scv_.wait(lk, [&] { return sync_end_ || !staged_.empty(); });
      if (staged_.empty()) return;
      s = std::move(staged_.front());
      staged_.pop_front();
      // A later batch being written syncs this one's meta with its pages.
      scv_.wait(lk, [&] { return writing_ <= s.seq; });
    }
    if (Error e = sync_(s.id)) {
      log::fatal().err(e).msg("commit fail");
    }
    for (auto& p : s.pairs) p->pending.fetch_sub(1);
    Done(s.taken);
  }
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
      const uint64_t seq = ++seq_;
      if (sync_) {
        std::lock_guard lk(sm_);
        writing_ = seq;
      }
      auto id = stage_(batch);
      if (!id.ok()) {
        log::fatal().err(id.error()).msg("commit fail");
      }
      uint64_t taken;
      {
        std::lock_guard lk(m_);
        taken = taken_;
      }
      if (sync_) {
        Staged s{seq, *id, taken, {}};
        s.pairs.reserve(batch.size());
        for (auto& c : batch) {
          if (c.pair) s.pairs.push_back(std::move(c.pair));
        }
        {
          std::lock_guard lk(sm_);
          staged_.push_back(std::move(s));
          writing_ = 0;
        }
        scv_.notify_one();
      } else {
        for (auto& c : batch) {
          if (c.pair) c.pair->pending.fetch_sub(1);
        }
        Done(taken);
      }
      batch.clear();
    }
    if (last) return;
  }
}

}  // namespace quorbex::service
