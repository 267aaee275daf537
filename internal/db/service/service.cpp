#include "internal/db/service/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/base/log.h"
#include "internal/db/service/listwrite.h"
#include "internal/db/service/names.h"
#include "internal/db/service/readopts.h"

namespace quorbex::service {

namespace asio = boost::asio;
using namespace modbridge;

Error ValidateGet(const GetAndLockRequ& in) {
  for (const auto& [id, rk] : in.IDKey) {
    if (id.empty()) continue;
    if (!rk) return Error("null record in request");
    if (Error e = CheckID(id)) return e;
    for (const auto& [key, rs] : rk->KeySub) {
      if (key.empty()) continue;
      if (!rs) return Error("null record in request");
      if (Error e = CheckKeyName(key)) return e;
    }
  }
  return {};
}

Error ValidatePut(const PutAndUnlockRequ& in) {
  for (const auto& [id, rk] : in.IDKey) {
    if (id.empty()) continue;
    if (!rk) return Error("null record in request");
    if (Error e = CheckID(id)) return e;
    for (const auto& [key, rs] : rk->KeySub) {
      if (key.empty()) continue;
      if (!rs) return Error("null record in request");
      if (Error e = CheckKeyName(key)) return e;
      for (const auto& [sub, v] : rs->SubVal) {
        if (Error e = CheckSubKey(sub)) return e;
      }
    }
  }
  return {};
}

struct Service::TimeoutTask {
  explicit TimeoutTask(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;  // on the strand
};

Service::Service(asio::any_io_executor ex, std::unique_ptr<Store> store, int64_t timeout_min)
    : ex_(std::move(ex)), store_(std::move(store)), timeout_min_(timeout_min) {
  Store* raw = store_.get();
  queue_ = std::make_unique<CommitQueue>(
      [raw](std::vector<CommitData>& batch) { return raw->Commit(batch); });
}

Service::~Service() { UnInit(); }

int64_t Service::pass_seconds() const { return timeout_min_ > 0 ? timeout_min_ * 60 : 1; }
int64_t Service::limit_seconds() const { return timeout_min_ > 0 ? timeout_min_ * 60 : 0; }

void Service::StartTimeout(std::shared_ptr<KeyData> kd) {
  auto task = std::make_shared<TimeoutTask>(ex_);
  {
    std::lock_guard lk(tasks_m_);
    if (down_) return;
    tasks_.push_back(task);
  }
  const int64_t pass = pass_seconds(), limit = limit_seconds();
  asio::co_spawn(
      task->strand,
      [task, kd, pass, limit]() -> asio::awaitable<void> {
        for (;;) {
          task->timer.expires_after(std::chrono::seconds(pass));
          co_await task->timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (task->stopped) co_return;
          int n = kd->Pass(NowUnix(), limit);
          if (n > 0) log::warn().str("key", kd->name()).num("n", n).msg("lock timeout");
        }
      },
      asio::detached);
}

void Service::StopWaits() { table_.Stop(); }

int Service::DropConnection(ConnId conn) {
  if (down_) return 0;
  const int64_t now = NowUnix();
  int n = 0;
  for (auto& kd : table_.All()) {
    int k = kd->DropConnection(conn, now);
    if (k > 0) log::warn().str("key", kd->name()).num("n", k).msg("lock of a closed connection handed on");
    n += k;
  }
  return n;
}

void Service::UnInit() {
  if (down_.exchange(true)) return;
  table_.Stop();
  std::vector<std::shared_ptr<TimeoutTask>> tasks;
  {
    std::lock_guard lk(tasks_m_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    asio::post(t->strand, [t] {
      t->stopped = true;
      t->timer.cancel();
    });
  }
  queue_->Finish();
  blocking_.join();
  if (store_) {
    if (Error e = store_->Close()) log::error().err(e).msg("close db");
  }
  table_.Clear();
}

namespace {
// Parameters by value: the coroutine outlives the caller's expression.
asio::awaitable<Error> CreateKey(Store* store, std::string key) {
  co_return store->CreateKeyBucket(key);
}
}  // namespace

asio::awaitable<Result<std::shared_ptr<KeyData>>> Service::EnsureKey(const std::string& key) {
  if (auto kd = table_.Find(key)) co_return kd;
  // A synchronous write (and sync) of the store: done off the I/O threads. Two first requests of
  // one name may both create it; the store makes the second a no-op, and no lock is held while
  // waiting, so a failed creation holds up nobody.
  Error e = co_await asio::co_spawn(blocking_, CreateKey(store_.get(), key), asio::use_awaitable);
  if (e) co_return e;
  bool inserted = false;
  auto kd = table_.Insert(key, &inserted);
  if (inserted) StartTimeout(kd);
  co_return kd;
}

asio::awaitable<Result<GetAndLockResp>> Service::GetAndLock(ConnId conn, const GetAndLockRequ& in,
                                                            std::vector<Grant>* taken) {
  if (Error e = ValidateGet(in)) co_return e;
  if (down_) co_return ErrShuttingDown();
  GetAndLockResp resp;
  std::vector<Grant> grants;
  Error fail;
  // IDKey and KeySub are ordered maps: byte order, the one global lock order of the node.
  for (const auto& [id, rk] : in.IDKey) {
    if (id.empty()) continue;
    auto rkey = std::make_shared<GetRespKey>();
    resp.IDKey.emplace(id, rkey);
    LinkState links;
    for (const auto& [key, rs] : rk->KeySub) {
      if (key.empty()) continue;
      auto kd = co_await EnsureKey(key);
      if (!kd.ok()) {
        fail = kd.error();
        break;
      }
      auto g = co_await (*kd)->Lock(id, conn, table_.stopping());
      if (!g.ok()) {
        fail = g.error();
        break;
      }
      grants.push_back(*g);
      Pair& p = *g->pair;
      auto out = std::make_shared<GetRespSub>();
      rkey->KeySub.emplace(key, out);
      std::lock_guard pl(p.m);
      if (!p.exists) {
        if (Error e = store_->LoadPair(key, id, p)) {
          fail = e;
          break;
        }
      }
      AnswerKey(p.exists ? &p.vv : nullptr, *rs, *out, links);
    }
    if (fail) break;
  }
  if (fail) {
    Abandon(grants);
    co_return fail;
  }
  if (taken) *taken = std::move(grants);
  co_return resp;
}

void Service::Abandon(const std::vector<Grant>& taken) {
  for (const auto& g : taken) g.pair->Release(g.gen);
}

namespace {

// Whether a put from `conn` may write and release the pair; with p.m held. A free pair, and a
// pair held from another connection, are left alone.
bool ClaimForPut(Pair& p, ConnId conn, uint64_t* gen) {
  if (!p.locked || p.holder != conn) return false;
  p.releasing = true;
  *gen = p.gen;
  return true;
}

}  // namespace

asio::awaitable<Result<PutAndUnlockResp>> Service::PutAndUnlock(ConnId conn,
                                                                const PutAndUnlockRequ& in) {
  if (Error e = ValidatePut(in)) co_return e;
  PutAndUnlockResp resp;
  Error fail;
  uint64_t ticket = 0;  // the last change queued for this put
  for (const auto& [id, rk] : in.IDKey) {
    if (id.empty()) continue;
    auto rkey = std::make_shared<PutRespKey>();
    resp.IDKey.emplace(id, rkey);
    // List masters first, so that their linked keys can follow their key assignment.
    std::vector<std::pair<const std::string*, const PutRequSub*>> order;
    for (const auto& [key, rs] : rk->KeySub) {
      if (!key.empty() && !rs->LinkMaster.empty()) order.emplace_back(&key, rs.get());
    }
    for (const auto& [key, rs] : rk->KeySub) {
      if (!key.empty() && rs->LinkMaster.empty()) order.emplace_back(&key, rs.get());
    }
    std::map<std::string, PutData> masters;
    for (const auto& [keyp, rs] : order) {
      const std::string& key = *keyp;
      auto psub = std::make_shared<PutRespSub>();
      rkey->KeySub.emplace(key, psub);
      auto kd = table_.Find(key);
      auto pp = kd ? kd->Find(id) : nullptr;
      if (!pp) continue;
      Pair& p = *pp;
      uint64_t gen = 0;
      std::optional<CommitData> cd;
      {
        std::lock_guard pl(p.m);
        if (!ClaimForPut(p, conn, &gen)) continue;
        if (!fail) {
          const bool isnew = !p.exists;
          const bool cleared = isnew || (rs->Clear && !p.vv.empty());
          static const SubMap kNone;
          const SubMap& base = cleared ? kNone : p.vv;
          std::string list = isnew ? std::string(kFirstListKey) : p.list;
          SubMap w;
          auto lm = rs->LinkSlave.empty() ? masters.end() : masters.find(rs->LinkSlave);
          if (lm != masters.end()) {
            LinkedWrite(lm->second, *rs, w, psub->SubVal);
          } else if (rs->List || rs->ListVal != 0) {
            PutData* pd = nullptr;
            if (!rs->LinkMaster.empty()) {
              pd = &masters[rs->LinkMaster];
              *pd = PutData{};
            }
            fail = ListWrite(base, list, *rs, pd, w, psub->SubVal);
          } else {
            w = rs->SubVal;
          }
          if (!fail) {
            if (isnew || rs->Clear || !w.empty()) {
              ++p.index;
              w[std::string(kPutIndex)] = std::to_string(p.index);
            }
            psub->Index = p.index;
            if (cleared) p.vv.clear();
            for (const auto& [k, v] : w) {
              if (IsReservedSub(k)) continue;
              if (v.empty()) {
                p.vv.erase(k);
              } else {
                p.vv[k] = v;
              }
            }
            p.exists = true;
            p.list = std::move(list);
            if (!w.empty()) {
              p.pending.fetch_add(1);
              cd = CommitData{rs->Clear, isnew, key, id, std::move(w), pp};
            }
          } else {
            psub->SubVal.clear();
          }
        }
      }
      if (cd) ticket = co_await queue_->Push(std::move(*cd));
      p.Release(gen);
    }
  }
  // The answer says the write is done: only once it is in the store (a node killed after its
  // answer must not lose it). The locks were released above; later holders see the new values.
  if (ticket) co_await queue_->WaitCommitted(ticket);
  if (fail) co_return fail;
  co_return resp;
}

}  // namespace quorbex::service
