#include "internal/gateway/wsmgr/registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>

#include "common/base/gethash.h"
#include "common/base/ksuid.h"
#include "common/base/log.h"

namespace quorbex::wsmgr {

namespace asio = boost::asio;

// ---- Wscli ----

Task<Error> Wscli::Send(std::string_view bytes) {
  Error e = co_await conn_->WriteMessage(kTextMessage, bytes, Clock::now() + kSendTimeout);
  if (e && !write_err_logged_.exchange(true, std::memory_order_relaxed)) log::error().err(e).msg("ws write err");
  co_return e;
}

Task<void> Wscli::SendErr(std::string_view text) {
  std::string payload("\x03\xE8", 2);
  payload.append(text);
  (void)co_await conn_->WriteControl(kCloseMessage, payload, Clock::now() + kCloseFrameTimeout);
}

Error Wscli::WatchOpen(const std::string& uid) {
  Registry::Shard& sh = reg_->ShardOf(uid);
  std::lock_guard lk(sh.mu);
  auto& set = sh.sets[uid];
  for (const auto& e : set)
    if (e.watcher && e.s.get() == this) return Error(std::string(kErrWatchAlready));
  set.push_back({shared_from_this(), true});
  watchs_.push_back(uid);
  return Error();
}

void Wscli::WatchClose(const std::string& uid) {
  auto it = std::find(watchs_.begin(), watchs_.end(), uid);
  if (it == watchs_.end()) return;
  watchs_.erase(it);
  if (reg_->Remove(uid, this, true)) reg_->Print("WatchClose " + uid + " " + key_.UID);
}

void Wscli::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  for (const auto& w : watchs_) reg_->Remove(w, this, true);
  watchs_.clear();
  reg_->Remove(key_.UID, this, false);
}

// ---- Registry ----

Registry::Registry(std::string secret) : secret_(std::move(secret)) {}

Registry::Shard& Registry::ShardOf(std::string_view uid) const {
  return shards_[std::hash<std::string_view>()(uid) % shards_.size()];
}

std::shared_ptr<Wscli> Registry::New(std::shared_ptr<CliConn> conn, const std::string& uid,
                                     const std::string& db_token, const std::vector<std::string>& keeps) {
  std::shared_ptr<Wscli> s(new Wscli(this, std::move(conn)));
  s->key_.PWD = base::NewKSUID();
  s->key_.DBToken = db_token;
  s->key_.UID = uid;
  s->key_.Keeps = keeps;
  Shard& sh = ShardOf(uid);
  std::lock_guard lk(sh.mu);
  sh.sets[uid].push_back({s, false});
  return s;
}

std::vector<Registry::Entry> Registry::Copy(const std::string& uid) const {
  Shard& sh = ShardOf(uid);
  std::lock_guard lk(sh.mu);
  auto it = sh.sets.find(uid);
  if (it == sh.sets.end()) return {};
  return it->second;
}

bool Registry::Remove(const std::string& uid, const Wscli* s, bool watcher) {
  Shard& sh = ShardOf(uid);
  std::lock_guard lk(sh.mu);
  auto it = sh.sets.find(uid);
  if (it == sh.sets.end()) return false;
  auto& set = it->second;
  auto e = std::find_if(set.begin(), set.end(), [&](const Entry& x) { return x.s.get() == s && x.watcher == watcher; });
  if (e == set.end()) return false;
  set.erase(e);
  if (set.empty()) sh.sets.erase(it);
  return true;
}

Task<void> Registry::Message(const proto::PushRequ& push) {
  for (const auto& [uid, bytes] : push.Data) {
    // Copied under the shard's mutex, sent outside it; every send gets the same buffer.
    for (const auto& e : Copy(uid)) (void)co_await e.s->Send(bytes);
  }
}

void Registry::Login(const base::LoginMsg& m) {
  for (const auto& e : Copy(m.UID)) {
    if (e.watcher) continue;
    const base::LoginMsg& k = e.s->key_;
    if (m.Keeps.empty()) {
      if (base::SecretEqual(k.DBToken, m.DBToken) && !base::SecretEqual(k.PWD, m.PWD)) Kick(e.s, kKickBySelf);
    } else {
      std::string h = base::GetHash(k.DBToken + secret_);
      bool kept = false;
      for (const auto& keep : m.Keeps) kept = base::SecretEqual(h, keep) || kept;
      if (!kept) Kick(e.s, kKickByOther);
    }
  }
}

void Registry::Kick(std::shared_ptr<Wscli> s, std::string_view reason) {
  auto run = [](std::shared_ptr<Wscli> s, std::string reason) -> Task<void> {
    co_await s->SendErr(reason);
    asio::steady_timer t(co_await asio::this_coro::executor, kKickCloseDelay);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    s->conn()->Close();
  };
  auto ex = s->conn()->executor();
  asio::co_spawn(ex, run(std::move(s), std::string(reason)), asio::detached);
}

void Registry::UnWatch(const base::UnWatch& u) {
  std::vector<std::shared_ptr<Wscli>> removed;
  {
    Shard& sh = ShardOf(u.WATCHUID);
    std::lock_guard lk(sh.mu);
    auto it = sh.sets.find(u.WATCHUID);
    if (it == sh.sets.end()) return;
    auto& set = it->second;
    for (auto e = set.begin(); e != set.end();) {
      if (e->watcher && (u.Clear || e->s->key_.UID == u.UID)) {
        removed.push_back(e->s);
        e = set.erase(e);
        if (!u.Clear) break;
      } else {
        ++e;
      }
    }
    if (set.empty()) sh.sets.erase(it);
  }
  for (const auto& s : removed) Print("UnWatch " + u.WATCHUID + " " + s->key_.UID);
}

size_t Registry::Users() const {
  size_t n = 0;
  for (auto& sh : shards_) {
    std::lock_guard lk(sh.mu);
    n += sh.sets.size();
  }
  return n;
}

size_t Registry::Entries(const std::string& uid) const { return Copy(uid).size(); }

void Registry::Print(std::string_view line) const {
  if (print_) {
    print_(line);
    return;
  }
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

}  // namespace quorbex::wsmgr
