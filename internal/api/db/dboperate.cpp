#include "internal/api/db/dboperate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "common/base/ksuid.h"
#include "common/base/log.h"
#include "common/baseservice/influxdb/influxdb.h"
#include "common/codec/json.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/oneshot.h"
#include "common/varflag/serialization.h"
#include "internal/api/db/fanout.h"
#include "internal/api/push/push.h"
#include "internal/api/service/fiber/iofiber.h"

namespace quorbex::api::db {

using api::fiber::OnFiber;
using api::fiber::Resume;
using api::fiber::Suspend;

using namespace modbridge;

namespace {

const std::string kEmptyQuoted = " \"\"";

[[noreturn]] void Misuse(std::string_view op, std::string_view what) {
  throw RaisedGRPCErr(std::string(op) + " " + std::string(what) + " is" + kEmptyQuoted);
}

void CheckIDKey(std::string_view op, const std::string& id, const std::string& key) {
  if (id.empty()) Misuse(op, "id");
  if (key.empty()) Misuse(op, "key");
}

}  // namespace

// ---- DebugLog ----

void DebugLog::Append(std::string_view text) {
  std::lock_guard lk(mu_);
  text_.append(text);
}

std::string DebugLog::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

// ---- a put in flight ----

// The put of a session that PutAndUnlock returned before its reply. The fan-out's end (on the
// connection's reader) fills the record and marks it filled; the session's Settle then runs the
// put's own end on the session's thread.
class DBOperate::InFlight final : public PendingPut {
 public:
  using EndFn = std::function<Ref<PutAndUnlockResp>(const Error&)>;
  explicit InFlight(EndFn end) : end_(std::move(end)) {}

  void Finish(Error e) {
    {
      std::lock_guard lk(mu_);
      err_ = std::move(e);
      filled_ = true;
    }
    cv_.notify_all();
    shot_.Fire(Error());
  }
  bool Filled() const override {
    std::lock_guard lk(mu_);
    return filled_;
  }
  void Await() const override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return filled_; });
  }
  rpc::Task<void> CoAwait() { co_await shot_.Wait(); }
  // The put's end, once filled: its point, the push, the raise of a failed node. Once only; the
  // record may keep this object after the session is gone.
  void End() { std::exchange(end_, nullptr)(err_); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool filled_ = false;
  Error err_;
  rpc::detail::OneShot shot_;  // the handler's wait
  EndFn end_;
};

namespace {

// The record the last deferred PutAndUnlock on this thread returned, with its put.
struct Unfilled {
  const PutAndUnlockResp* rec = nullptr;
  std::shared_ptr<const PendingPut> put;
};
thread_local Unfilled tUnfilled;

}  // namespace

std::shared_ptr<const PendingPut> TakeUnfilled(const PutAndUnlockResp* r) {
  Unfilled u = std::exchange(tUnfilled, {});
  if (!r || u.rec != r || u.put->Filled()) return nullptr;
  return std::move(u.put);
}

// ---- construction ----

std::shared_ptr<DBOperate> DBOperate::DBOperateForInflux(const SessionLinks& links, std::vector<CookieParam> cookies) {
  auto s = std::make_shared<DBOperate>(Key{}, links);
  s->Bind(true);
  s->seq_ = base::NewKSUID();
  s->cookies_ = std::move(cookies);
  return s;
}

std::shared_ptr<DBOperate> DBOperate::DBOperateForDebug(const SessionLinks& links, std::shared_ptr<DebugLog> debug) {
  auto s = std::make_shared<DBOperate>(Key{}, links);
  s->Bind(true);
  s->debug_ = debug ? std::move(debug) : std::make_shared<DebugLog>();
  return s;
}

std::shared_ptr<DBOperate> DBOperate::DBOperateForInit(const SessionLinks& links) {
  auto s = std::make_shared<DBOperate>(Key{}, links);
  s->Bind(false);
  return s;
}

// The operations live inside the session itself, so capturing `this` never outlives it.
void DBOperate::Bind(bool with_throw) {
  if (with_throw) Throw = [this](int64_t code, const std::string& msg) { throw_(code, msg); };
  Log = [this](const codec::Value& v) { log(v); };
  Sleep = [this](int64_t ms, const std::string& ksuid, const std::string& cmd, const codec::Value& obj) {
    sleep(ms, ksuid, cmd, obj);
  };
  GetSubValAll = [this](const std::string& id, const std::string& key) { return getSubValAll(id, key); };
  GetAndLock = [this] { getAndLock(); };
  DiscardAndUnlock = [this] { return discardAndUnlock(); };
  PutAndUnlock = [this] { return putAndUnlock(); };
  GetSubVal = [this](const std::string& id, const std::string& key, const std::vector<std::string>& subs) {
    return getSubVal(id, key, subs);
  };
  PutSubVal = [this](const std::string& id, const std::string& key, const std::vector<std::string>& pairs) {
    return putSubVal(id, key, pairs);
  };
}

Route DBOperate::route() const {
  if (route_.nodes || !links_.fleet) return route_;
  return links_.fleet->Shared();
}

DBOperate::~DBOperate() {
  // Last resort for a session that no owner released: send the discard without waiting (the
  // destructor may run on any thread, an I/O thread included).
  if (CanRelease()) {
    try {
      PutAndUnlockDetached(route(), std::move(locked_));
    } catch (...) {
    }
  }
}

// ---- naming ----

bool DBOperate::Pending() const { return InputGet(*this) && InputPut(*this); }

namespace {

// Steps shared by both naming operations: the pending requests, the ID's and the pair's records.
GetRequSub& NamePair(Input& in, const std::string& id, const std::string& key) {
  if (!InputGet(in) || !InputPut(in)) {
    SetInputGet(in, std::make_shared<GetAndLockRequ>());
    SetInputPut(in, std::make_shared<PutAndUnlockRequ>());
  }
  auto& gk = InputGet(in)->IDKey[id];
  auto& pk = InputPut(in)->IDKey[id];
  if (!gk) gk = std::make_shared<GetRequKey>();
  if (!pk) pk = std::make_shared<PutRequKey>();
  auto& gs = gk->KeySub[key];
  auto& ps = pk->KeySub[key];
  if (!gs) gs = std::make_shared<GetRequSub>();
  // A write record made earlier for this pair (a link slave of PutOpt) keeps what it holds.
  if (!ps) ps = std::make_shared<PutRequSub>();
  return *gs;
}

}  // namespace

GetOpt DBOperate::getSubVal(const std::string& id, const std::string& key, const std::vector<std::string>& subs) {
  Settle();
  CheckIDKey("GetSubVal", id, key);
  GetRequSub& sub = NamePair(*this, id, key);
  if (!all_.count({id, key})) {
    for (const std::string& s : subs)
      if (std::find(sub.SubVal.begin(), sub.SubVal.end(), s) == sub.SubVal.end()) sub.SubVal.push_back(s);
  }
  return NewGetOpt(*this, id, key);
}

GetOpt DBOperate::getSubValAll(const std::string& id, const std::string& key) {
  Settle();
  CheckIDKey("GetSubValAll", id, key);
  GetRequSub& sub = NamePair(*this, id, key);
  sub.SubVal.clear();
  all_.emplace(id, key);
  return NewGetOpt(*this, id, key);
}

PutOpt DBOperate::putSubVal(const std::string& id, const std::string& key, const std::vector<std::string>& pairs) {
  Settle();
  CheckIDKey("PutSubVal", id, key);
  // A missing pending write or a sub-key without its value raises InputError: an unexpected failure.
  SetPutSubVals(*this, id, key, pairs, [] { Misuse("PutSubVal", "subkey"); });
  return NewPutOpt(*this, id, key);
}

// ---- metrics ----

bool DBOperate::Metered() const { return !debug_ && links_.metrics != nullptr; }

void DBOperate::Metrics(const std::string& measurement, std::map<std::string, std::string> fields) const {
  influxdb::Fields f;
  for (auto& [k, v] : fields) f.emplace(k, std::move(v));
  links_.metrics->Log(measurement, tags_ ? *tags_ : Tags{}, f);
}

// ---- locking and reading ----

bool DBOperate::BeginGet() {
  if (isGet_) return false;
  // Cookie sub-keys are read with the script's own reads.
  for (const CookieParam& c : cookies_) getSubVal(UID, c.Key, {c.Sub});
  return Pending();
}

void DBOperate::EndGet(const Error& e, Ref<GetAndLockResp> resp) {
  // A failed node is not a node without values: the run ends here (the fan-out has released
  // whatever the other nodes locked) rather than letting the script write over values it never saw.
  if (e) throw RaisedGRPCErr(e.text());
  GetResp = std::move(resp);
  locked_ = DiscardOf(*InputGet(*this));
  if (Metered()) {
    Metrics("seq db get", {{"SEQ", seq_}, {"requ", InputGet(*this)->String()}, {"resp", GetResp->String()}});
  }
  isGet_ = true;
  if (cookies_.empty()) return;
  std::map<std::string, std::map<std::string, std::string>> want;
  for (const CookieParam& c : cookies_) want[c.Key].insert_or_assign(c.Sub, c.Val);
  const GetRespKey* got = nullptr;
  if (auto it = GetResp->IDKey.find(UID); it != GetResp->IDKey.end()) got = it->second.get();
  for (const auto& [key, subs] : want) {
    const GetRespSub* ks = nullptr;
    if (got)
      if (auto it = got->KeySub.find(key); it != got->KeySub.end()) ks = it->second.get();
    for (const auto& [sub, val] : subs) {
      static const std::string empty;
      const std::string* have = &empty;
      if (ks)
        if (auto it = ks->SubVal.find(sub); it != ks->SubVal.end()) have = &it->second;
      if (*have != val) throw_(-1, "Cookie_Data_Not_Sync");
    }
  }
}

std::optional<DBOperate::Step> DBOperate::GetStep() {
  if (!BeginGet()) return std::nullopt;
  auto resp = std::make_shared<GetAndLockResp>();
  Step s{route(), nullptr, nullptr, nullptr};
  s.start = [this, r = s.route, resp](FanoutDone done) { StartGetAndLock(r, *InputGet(*this), *resp, std::move(done)); };
  s.end = [this, resp](const Error& e) -> Ref<PutAndUnlockResp> {
    EndGet(e, resp);
    return nullptr;
  };
  return s;
}

Ref<PutAndUnlockResp> DBOperate::Run(std::optional<Step> step) {
  if (!step) return nullptr;
  return step->end(Wait(step->route, step->start));
}

rpc::Task<Ref<PutAndUnlockResp>> DBOperate::CoRun(std::optional<Step> step) {
  if (!step) co_return nullptr;
  co_return step->end(co_await CoWait(std::move(step->start)));
}

void DBOperate::getAndLock() {
  Settle();
  Run(GetStep());
}

rpc::Task<void> DBOperate::coGetAndLock() { co_await CoRun(GetStep()); }

// ---- releasing ----

Ref<PutAndUnlockResp> DBOperate::EndDiscard(const Error& e, Ref<PutAndUnlockResp> resp) {
  isPut_ = true;
  if (Metered()) Metrics("seq db discard", {{"SEQ", seq_}});
  if (e) throw RaisedGRPCErr(e.text());
  return resp;
}

std::optional<DBOperate::Step> DBOperate::DiscardStep() {
  if (!CanRelease()) return std::nullopt;
  auto resp = std::make_shared<PutAndUnlockResp>();
  Step s{route(), nullptr, nullptr, nullptr};
  s.start = [this, r = s.route, resp](FanoutDone done) { StartPutAndUnlock(r, locked_, *resp, std::move(done)); };
  s.end = [this, resp](const Error& e) { return EndDiscard(e, resp); };
  return s;
}

Ref<PutAndUnlockResp> DBOperate::discardAndUnlock() {
  Settle();
  return Run(DiscardStep());
}

rpc::Task<Ref<PutAndUnlockResp>> DBOperate::coDiscardAndUnlock() { co_return co_await CoRun(DiscardStep()); }

Ref<PutAndUnlockResp> DBOperate::EndPut(const Error& e, Ref<PutAndUnlockResp> resp) {
  // Released as soon as the fan-out returned, so no clean-up sends a second release.
  isPut_ = true;
  if (Metered()) {
    Metrics("seq db put", {{"SEQ", seq_}, {"requ", InputPut(*this)->String()}, {"resp", resp->String()}});
  }
  // The reply holds only what the nodes that answered wrote; only that is pushed.
  if (links_.gateways) api::push::pushUpdate(*links_.gateways, *InputPut(*this), *resp, publicKeys_.get());
  if (e) throw RaisedGRPCErr(e.text());
  return resp;
}

std::optional<DBOperate::Step> DBOperate::PutStep() {
  if (!CanRelease() || !Pending()) return std::nullopt;
  auto resp = std::make_shared<PutAndUnlockResp>();
  Step s{route(), nullptr, nullptr, resp};
  s.start = [this, r = s.route, resp](FanoutDone done) {
    StartPutAndUnlock(r, *InputPut(*this), *resp, std::move(done));
  };
  s.end = [this, resp](const Error& e) { return EndPut(e, resp); };
  return s;
}

Ref<PutAndUnlockResp> DBOperate::putAndUnlock() {
  Settle();
  std::optional<Step> step = PutStep();
  if (!step || !deferPuts_ || OnFiber()) return Run(std::move(step));
  auto f = std::make_shared<InFlight>(std::move(step->end));
  step->start([f](Error e) { f->Finish(std::move(e)); });
  inflight_ = f;
  tUnfilled = {step->out.get(), std::move(f)};
  return step->out;
}

rpc::Task<Ref<PutAndUnlockResp>> DBOperate::coPutAndUnlock() { co_return co_await CoRun(PutStep()); }

void DBOperate::Settle() {
  if (!inflight_) return;
  std::shared_ptr<InFlight> f = std::move(inflight_);
  f->Await();
  f->End();
}

rpc::Task<void> DBOperate::CoSettle() {
  if (!inflight_) co_return;
  std::shared_ptr<InFlight> f = std::move(inflight_);
  co_await f->CoAwait();
  f->End();
}

void DBOperate::Release() noexcept {
  if (!CanRelease()) return;
  try {
    // A fiber waits for its release like a script thread; any other code on an I/O thread cannot.
    Route r = route();
    const auto& nodes = r.nodes;
    bool io_thread = false;
    if (nodes && !OnFiber()) {
      for (const auto& [addr, c] : nodes->clients)
        if (c && c->executor().running_in_this_thread()) io_thread = true;
      if (nodes->LaneHere() >= 0) io_thread = true;
    }
    if (io_thread) {
      isPut_ = true;
      PutAndUnlockDetached(std::move(r), locked_);
      return;
    }
    discardAndUnlock();
  } catch (const std::exception& e) {
    log::error().str("SEQ", seq_).err(e.what()).msg("db release failed");
  } catch (...) {
    log::error().str("SEQ", seq_).msg("db release failed");
  }
  isPut_ = true;
}

rpc::Task<void> DBOperate::CoRelease() {
  if (!CanRelease()) co_return;
  try {
    co_await coDiscardAndUnlock();
  } catch (const std::exception& e) {
    log::error().str("SEQ", seq_).err(e.what()).msg("db release failed");
  }
  isPut_ = true;
}

// ---- Throw, Log, Sleep ----

void DBOperate::throw_(int64_t code, const std::string& msg) {
  Settle();
  throw RaisedUserError(code, msg);
}

std::string ValueText(const codec::Value& v) {
  using K = codec::Value::Kind;
  switch (v.kind()) {
    case K::null: return "null";
    case K::boolean: return v.as_bool() ? "true" : "false";
    case K::integer: return std::to_string(v.as_int());
    case K::real: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_double());
      return std::string(buf, r.ptr);
    }
    case K::text: return v.as_text();
    case K::bytes: return v.as_bytes();
    case K::list:
    case K::map: {
      std::string out;
      if (!codec::json::Encode(out, v)) return out;
      return v.is_list() ? "[list]" : "[map]";
    }
    case K::host: return "[" + std::string(v.as_host() ? v.as_host()->TypeName() : "host") + "]";
    case K::function: return "[function]";
  }
  return "";
}

void DBOperate::log(const codec::Value& v) {
  Settle();
  if (debug_) {
    debug_->Append(ValueText(v) + "\n");
    return;
  }
  std::string line = seq_ + " " + ValueText(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string SleepVia(const rpc::ClientPtr& timer, DBOperate& s, int64_t ms, const std::string& ksuid,
                     const std::string& cmd, const codec::Value& obj) {
  if (ksuid.empty() || cmd.empty()) throw RaisedGRPCErr(std::string("SLEEPPARAMERR"));
  Result<std::string> body = serialization::Marshal(obj);
  if (!body) throw RaisedGRPCErr(body.error().text());
  if (!timer) throw std::runtime_error("Sleep: no trigger connection yet");
  proto::StartRequ req;
  req.MS = ms;
  req.UID = s.UID;
  req.Cmd = cmd;
  req.Body = codec::Bytes(body.value());
  req.KSUID = ksuid;
  Error e;
  if (OnFiber()) {
    // The notification waits for room in the trigger connection's queue: the fiber is suspended
    // meanwhile, so its I/O thread goes on serving (the trigger client may even live on it).
    Suspend([&](Resume resume) {
      boost::asio::co_spawn(
          timer->executor(),
          [](rpc::ClientPtr t, proto::StartRequ r) -> rpc::Task<Error> {
            co_return co_await t->Notify("/start", r, std::chrono::seconds(3));
          }(timer, req),
          [&e, resume = std::move(resume)](std::exception_ptr ep, Error r) {
            e = ep ? Error("Sleep: the notification failed") : std::move(r);
            resume();
          });
    });
  } else {
    e = rpc::NotifyBlocking(timer, "/start", req, std::chrono::seconds(3));
  }
  if (!s.Debug() && s.links().metrics) {
    influxdb::Fields f{{"SEQ", s.GetSEQ()}, {"ms", ms},     {"UID", s.UID},      {"cmd", cmd},
                       {"json", body.value()}, {"ksuid", ksuid}, {"err", e.text()}};
    s.links().metrics->Log("trigger sleep start", s.GetTags() ? *s.GetTags() : Tags{}, f);
  }
  return e.text();
}

void DBOperate::sleep(int64_t ms, const std::string& ksuid, const std::string& cmd, const codec::Value& obj) {
  Settle();
  SleepVia(links_.trigger ? links_.trigger->Get() : nullptr, *this, ms, ksuid, cmd, obj);
}

}  // namespace quorbex::api::db
