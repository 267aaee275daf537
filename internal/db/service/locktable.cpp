#include "internal/db/service/locktable.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quorbex::service {

namespace asio = boost::asio;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const Error& ErrShuttingDown() {
  static const Error e("shutting down");
  return e;
}

void WaitSlot::Complete(Error e, uint64_t gen) {
  ParkedHandler<void(Error, uint64_t)> h;
  {
    std::lock_guard lk(m_);
    if (done_) return;
    done_ = true;
    err_ = e;
    gen_ = gen;
    if (!handler_) return;
    h = std::move(handler_);
  }
  std::move(h).Dispatch(std::move(e), gen);
}

void WaitSlot::Park(ParkedHandler<void(Error, uint64_t)> h) {
  std::unique_lock lk(m_);
  if (!done_) {
    handler_ = std::move(h);
    return;
  }
  Error e = err_;
  uint64_t g = gen_;
  lk.unlock();
  std::move(h).Post(std::move(e), g);
}

std::shared_ptr<WaitSlot> Pair::HandOffLocked(int64_t now) {
  releasing = false;
  if (waiters.empty()) {
    locked = false;
    holder = 0;
    return nullptr;
  }
  auto next = std::move(waiters.front());
  waiters.pop_front();
  ++gen;
  holder = next->conn();
  granted_at = now;
  t.store(now, std::memory_order_relaxed);
  return next;
}

bool Pair::Release(uint64_t g) {
  std::shared_ptr<WaitSlot> next;
  uint64_t ng = 0;
  {
    std::lock_guard lk(m);
    if (!locked || gen != g) return false;
    int64_t now = NowUnix();
    t.store(now, std::memory_order_relaxed);
    next = HandOffLocked(now);
    ng = gen;
  }
  if (next) next->Complete(Error(), ng);
  return true;
}

asio::awaitable<Result<Grant>> KeyData::Lock(std::string_view id, ConnId conn,
                                             const std::atomic<bool>& stopping) {
  std::shared_ptr<Pair> p;
  std::shared_ptr<WaitSlot> slot;
  uint64_t g = 0;
  {
    Shard& s = shard(id);
    std::lock_guard sl(s.m);
    auto it = s.ids.find(id);
    if (it == s.ids.end()) {
      p = std::make_shared<Pair>();
      p->t.store(NowUnix(), std::memory_order_relaxed);
      s.ids.emplace(std::string(id), p);
    } else {
      p = it->second;
    }
    // Granting or parking under the shard's mutex keeps the time-out task from dropping the
    // pair between the look-up and the wait.
    std::lock_guard pl(p->m);
    if (!p->locked) {
      int64_t now = NowUnix();
      p->locked = true;
      g = ++p->gen;
      p->holder = conn;
      p->granted_at = now;
      p->t.store(now, std::memory_order_relaxed);
    } else {
      if (stopping.load()) co_return ErrShuttingDown();
      slot = std::make_shared<WaitSlot>(conn);
      p->waiters.push_back(slot);
    }
  }
  if (slot) {
    auto [e, ng] = co_await slot->Wait(asio::use_awaitable);
    if (e) co_return e;
    g = ng;
  }
  co_return Grant{std::move(p), g};
}

std::shared_ptr<Pair> KeyData::Find(std::string_view id) {
  Shard& s = shard(id);
  std::lock_guard sl(s.m);
  auto it = s.ids.find(id);
  return it == s.ids.end() ? nullptr : it->second;
}

int KeyData::Pass(int64_t now, int64_t limit) {
  int expired = 0;
  std::vector<std::pair<std::shared_ptr<WaitSlot>, uint64_t>> wake;
  for (Shard& s : shards_) {
    std::lock_guard sl(s.m);
    for (auto it = s.ids.begin(); it != s.ids.end();) {
      Pair& p = *it->second;
      std::lock_guard pl(p.m);
      if (p.locked) {
        if (p.granted_at + limit < now && !p.releasing) {
          ++expired;
          if (auto next = p.HandOffLocked(now)) wake.emplace_back(std::move(next), p.gen);
          p.t.store(now, std::memory_order_relaxed);
        }
        ++it;
        continue;
      }
      if (p.waiters.empty() && p.pending.load() == 0 && p.t.load() + limit < now) {
        it = s.ids.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [slot, g] : wake) slot->Complete(Error(), g);
  return expired;
}

int KeyData::DropConnection(ConnId conn, int64_t now) {
  int dropped = 0;
  std::vector<std::pair<std::shared_ptr<WaitSlot>, uint64_t>> wake;
  std::vector<std::shared_ptr<WaitSlot>> fail;
  for (Shard& s : shards_) {
    std::lock_guard sl(s.m);
    for (auto& [id, pp] : s.ids) {
      Pair& p = *pp;
      std::lock_guard pl(p.m);
      // Its gets first: the lock must not be handed to one of them.
      for (auto it = p.waiters.begin(); it != p.waiters.end();) {
        if ((*it)->conn() == conn) {
          fail.push_back(std::move(*it));
          it = p.waiters.erase(it);
        } else {
          ++it;
        }
      }
      if (p.locked && p.holder == conn && !p.releasing) {
        ++dropped;
        if (auto next = p.HandOffLocked(now)) wake.emplace_back(std::move(next), p.gen);
        p.t.store(now, std::memory_order_relaxed);
      }
    }
  }
  static const Error closed("connection closed");
  for (auto& w : fail) w->Complete(closed, 0);
  for (auto& [slot, g] : wake) slot->Complete(Error(), g);
  return dropped;
}

void KeyData::FailWaiters(const Error& e) {
  std::vector<std::shared_ptr<WaitSlot>> fail;
  for (Shard& s : shards_) {
    std::lock_guard sl(s.m);
    for (auto& [id, p] : s.ids) {
      std::lock_guard pl(p->m);
      for (auto& w : p->waiters) fail.push_back(std::move(w));
      p->waiters.clear();
    }
  }
  for (auto& w : fail) w->Complete(e, 0);
}

size_t KeyData::Size() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard sl(s.m);
    n += s.ids.size();
  }
  return n;
}

std::shared_ptr<KeyData> LockTable::Find(std::string_view key) {
  std::shared_lock lk(m_);
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : it->second;
}

std::shared_ptr<KeyData> LockTable::Insert(std::string_view key, bool* inserted) {
  std::unique_lock lk(m_);
  auto it = keys_.find(key);
  if (it != keys_.end()) {
    *inserted = false;
    return it->second;
  }
  auto kd = std::make_shared<KeyData>(std::string(key));
  keys_.emplace(std::string(key), kd);
  *inserted = true;
  return kd;
}

std::vector<std::shared_ptr<KeyData>> LockTable::All() {
  std::shared_lock lk(m_);
  std::vector<std::shared_ptr<KeyData>> out;
  out.reserve(keys_.size());
  for (auto& [k, v] : keys_) out.push_back(v);
  return out;
}

void LockTable::Clear() {
  std::unique_lock lk(m_);
  keys_.clear();
}

void LockTable::Stop() {
  stopping_.store(true);
  for (auto& kd : All()) kd->FailWaiters(ErrShuttingDown());
}

}  // namespace quorbex::service
