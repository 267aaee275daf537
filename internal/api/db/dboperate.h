#pragma once
// DBOperate: the data session of one script run. It is the run's modbridge::Input (the script sees
// nothing else) with the nine operations bound to the session:
//
//   GetSubVal / GetSubValAll  name (id, key) and sub-keys in the pending get request, and make the
//                             empty pending write of the same pair at the same moment;
//   PutSubVal                 sets sub-key/value pairs in the pending write of a named pair;
//   GetAndLock                once: adds the cookie reads, locks and reads over the ring, sets
//                             GetResp, then checks the cookies (Throw -1 "Cookie_Data_Not_Sync");
//   PutAndUnlock              once, after GetAndLock: writes, releases, pushes the public part;
//   DiscardAndUnlock          once, after GetAndLock and before a put: releases without writing
//                             the pairs that GetAndLock locked (not those named after it);
//   Throw                     raises RaisedUserError (raise.h);
//   Log                       appends to the evaluation log, or prints the seq and the value;
//   Sleep                     "/start" to the trigger (SLEEPPARAMERR without ksuid or command).
//
// The sub-key list of a pending pair has three states: absent (nothing named), the named sub-keys
// in order of first mention without repeats, and present-but-empty, the all-sub-keys marker that
// GetSubValAll sets and nothing turns back into a list. On the wire the marker and the absent list
// both read every sub-value.
//
// A session is made with std::make_shared (builders hold the Input by shared reference) through one
// of the three constructors, used by one thread at a time, and released by its SessionOwner: every
// way a run can end (return, raise, time limit, engine failure) leaves through the owner, which
// sends the discard when the script locked and did not release, so no lock waits for the db node's
// time-out. A session dropped while still locked (no owner) sends the discard without waiting.
//
// A session may let PutAndUnlock return before the db nodes replied (DeferPuts, for a JavaScript
// instance's thread: it would otherwise sleep for the reply and serve no run meanwhile). The put
// is then in flight until Settle or CoSettle waits for its reply and ends it as PutAndUnlock
// otherwise does at once: "seq db put", the push, the raise of a failed node. Every operation of
// the session settles first, so whatever a script does after the put (Log, Sleep, Throw, another
// operation) happens only once the put has ended, and fails with it; the record PutAndUnlock
// returned waits for the reply when it is read (TakeUnfilled). The run's handler settles after
// the script returned, before it replies.
//
// Every "nil" case (a builder or PutSubVal without its pending records, an odd count, Sleep before
// the trigger connection exists) raises an exception that is neither RaisedUserError nor
// RaisedGRPCErr, which the handler answers as an unexpected failure ("CodePanic:").
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/baseservice/influxdb/influxdb.h"
#include "common/baseservice/trigger/trigger.h"
#include "common/rpc/client.h"
#include "internal/api/db/fanout.h"
#include "internal/api/push/push.h"
#include "internal/api/db/raise.h"
#include "internal/api/global/publickeys.h"
#include "modbridge/input/input.h"

namespace quorbex::api::db {

using codec::Ref;

// One cookie of a call: the client believes that sub-key Sub of key Key of the caller's UID holds
// Val. Org is the cookie part as written, kept by the evaluation runners only.
struct CookieParam {
  std::string Key, Sub, Val, Org;
};

// The log text of an evaluation. The script's Log, the evaluation runner and its time-limit task
// may append from different threads.
class DebugLog {
 public:
  void Append(std::string_view text);
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

using Tags = std::map<std::string, std::string>;

// A put in flight, as the record its PutAndUnlock returned sees it: filled once the db nodes
// replied. Await may be called from any thread, also after the session is gone.
class PendingPut {
 public:
  virtual ~PendingPut() = default;
  virtual bool Filled() const = 0;
  virtual void Await() const = 0;  // returns once Filled()
};

// The put in flight whose record `r` the session's PutAndUnlock has just returned on this
// thread, or null (the record is complete). Asked once by whoever wraps that return value.
std::shared_ptr<const PendingPut> TakeUnfilled(const modbridge::PutAndUnlockResp* r);

// What a session reaches besides its own records, given by whoever builds it (the api node; tests
// build their own). Everything pointed to outlives the sessions built with it.
struct SessionLinks {
  // The db nodes (null: every db call fails "db nodes not initialised").
  const Fleet* fleet = nullptr;
  // Where the public part of a write is pushed (null: nowhere).
  api::push::Gateways* gateways = nullptr;
  // Sleep's trigger connection (null, or not connected yet: Sleep fails).
  const trigger::Connection* trigger = nullptr;
  // Where the run's points go (null: metrics are off).
  influxdb::Writer* metrics = nullptr;
};

class DBOperate : public modbridge::Input {
 public:
  // The request session of "/call", "/login" and "/watch": a new KSUID as seq, the cookies given.
  static std::shared_ptr<DBOperate> DBOperateForInflux(const SessionLinks& links,
                                                       std::vector<CookieParam> cookies = {});
  // The evaluation session of "/eval": Log appends to `debug`; no seq, tags or metrics.
  static std::shared_ptr<DBOperate> DBOperateForDebug(const SessionLinks& links, std::shared_ptr<DebugLog> debug);
  // The script loader's session: every operation but Throw, which stays empty.
  static std::shared_ptr<DBOperate> DBOperateForInit(const SessionLinks& links);

  ~DBOperate();
  DBOperate(const DBOperate&) = delete;
  DBOperate& operator=(const DBOperate&) = delete;

  const std::string& GetSEQ() const { return seq_; }
  // Null while the session has no tags (every point is then written without tags).
  const Tags* GetTags() const { return tags_ ? &*tags_ : nullptr; }
  void SetTags(Tags tags) { tags_ = std::move(tags); }
  bool IsGet() const { return isGet_; }
  bool IsPut() const { return isPut_; }
  // The session holds locks that no put or discard has released or is releasing: what a
  // handler's clean-up (Release, CoRelease) would send the discard for.
  bool CanRelease() const { return isGet_ && !isPut_ && !inflight_; }
  void SetCookies(std::vector<CookieParam> cookies) { cookies_ = std::move(cookies); }
  const std::vector<CookieParam>& Cookies() const { return cookies_; }
  const std::shared_ptr<DebugLog>& Debug() const { return debug_; }
  // PutAndUnlock returns before the db nodes reply (see the top of this file); off on a fiber.
  void DeferPuts() { deferPuts_ = true; }
  bool PutPending() const { return inflight_ != nullptr; }
  // Ends the put in flight, if any: waits for its reply, then writes its point, pushes and raises
  // its error. Settle blocks the thread; CoSettle suspends the coroutine.
  void Settle();
  rpc::Task<void> CoSettle();
  // The connections of every db call of this session (set before the first one): a native entry
  // on a fiber uses its I/O thread's lane. Until then each call takes the shared clients of the
  // fleet's table.
  void UseRoute(Route r) { route_ = std::move(r); }
  Route route() const;
  const SessionLinks& links() const { return links_; }
  // The public keys its pushes carry: the table of the bundle the run belongs to (none: the
  // pushes carry no key).
  void SetPublicKeys(std::shared_ptr<const global::PublicKeyTable> t) { publicKeys_ = std::move(t); }
  // The table set above (its bundle's), null before; it stays valid after the run's instance went
  // back.
  const std::shared_ptr<const global::PublicKeyTable>& PublicKeys() const { return publicKeys_; }

  // The session methods behind the bound operations (callable directly by native code).
  modbridge::GetOpt getSubValAll(const std::string& id, const std::string& key);
  modbridge::GetOpt getSubVal(const std::string& id, const std::string& key, const std::vector<std::string>& subs);
  modbridge::PutOpt putSubVal(const std::string& id, const std::string& key, const std::vector<std::string>& pairs);
  void getAndLock();
  Ref<modbridge::PutAndUnlockResp> discardAndUnlock();
  Ref<modbridge::PutAndUnlockResp> putAndUnlock();
  [[noreturn]] void throw_(int64_t code, const std::string& msg);
  void log(const codec::Value& v);
  void sleep(int64_t ms, const std::string& ksuid, const std::string& cmd, const codec::Value& obj);

  // The same three data operations for callers on a coroutine (handlers, benchmarks): identical
  // effects, the db calls awaited instead of blocking the thread.
  rpc::Task<void> coGetAndLock();
  rpc::Task<Ref<modbridge::PutAndUnlockResp>> coDiscardAndUnlock();
  rpc::Task<Ref<modbridge::PutAndUnlockResp>> coPutAndUnlock();

  // The handler's clean-up step: DiscardAndUnlock when locked and not released. Never raises; a
  // failed release is logged. From an I/O thread the discard is sent without waiting.
  void Release() noexcept;
  rpc::Task<void> CoRelease();

 private:
  struct Key {};

 public:
  DBOperate(Key, const SessionLinks& links) : links_(links) {}

 private:
  void Bind(bool with_throw);
  bool Pending() const;
  bool Metered() const;
  void Metrics(const std::string& measurement, std::map<std::string, std::string> fields) const;
  // One db step, written once for the blocking and the coroutine forms: the fan-out it starts and
  // what it does with the end. The forms differ only in how they wait between the two (Run:
  // db::Wait, CoRun: db::CoWait). No step when there is nothing to send.
  struct Step {
    Route route;
    FanoutStart start;
    std::function<Ref<modbridge::PutAndUnlockResp>(const Error&)> end;
    Ref<modbridge::PutAndUnlockResp> out;  // what a put fills (a deferred put returns it); else null
  };
  class InFlight;
  std::optional<Step> GetStep();
  std::optional<Step> DiscardStep();
  std::optional<Step> PutStep();
  static Ref<modbridge::PutAndUnlockResp> Run(std::optional<Step> step);
  static rpc::Task<Ref<modbridge::PutAndUnlockResp>> CoRun(std::optional<Step> step);
  bool BeginGet();
  void EndGet(const Error& e, Ref<modbridge::GetAndLockResp> resp);
  Ref<modbridge::PutAndUnlockResp> EndDiscard(const Error& e, Ref<modbridge::PutAndUnlockResp> resp);
  Ref<modbridge::PutAndUnlockResp> EndPut(const Error& e, Ref<modbridge::PutAndUnlockResp> resp);

  SessionLinks links_;
  std::string seq_;
  std::optional<Tags> tags_;
  bool isGet_ = false;
  bool isPut_ = false;
  bool deferPuts_ = false;
  std::shared_ptr<InFlight> inflight_;
  std::shared_ptr<DebugLog> debug_;
  std::vector<CookieParam> cookies_;
  Route route_;
  std::shared_ptr<const global::PublicKeyTable> publicKeys_;
  // The release of exactly what the get locked. A pair named after GetAndLock is not in it: the
  // api shares one connection per db node among its sessions, so a release of a pair this session
  // does not hold could free another session's lock on it.
  modbridge::PutAndUnlockRequ locked_;
  // The pairs whose sub-key list is the all-sub-keys marker (an empty list on the wire, like an
  // absent one, but never turned back into a list).
  std::set<std::pair<std::string, std::string>> all_;
};

// Owns a run's session: Release() on the way out of every path, once. Handlers call Release (or
// CoRelease) themselves where the order matters (after the reply of a returning script, before the
// reply of a raising one); the destructor covers every other way out.
class SessionOwner {
 public:
  explicit SessionOwner(std::shared_ptr<DBOperate> s) : s_(std::move(s)) {}
  ~SessionOwner() {
    if (s_) s_->Release();
  }
  SessionOwner(SessionOwner&& o) noexcept = default;
  SessionOwner& operator=(SessionOwner&&) = delete;
  SessionOwner(const SessionOwner&) = delete;
  SessionOwner& operator=(const SessionOwner&) = delete;

  DBOperate* operator->() const { return s_.get(); }
  DBOperate& operator*() const { return *s_; }
  const std::shared_ptr<DBOperate>& get() const { return s_; }
  void Release() noexcept {
    if (s_) s_->Release();
  }
  rpc::Task<void> CoRelease() {
    if (s_) co_await s_->CoRelease();
  }

 private:
  std::shared_ptr<DBOperate> s_;
};

// The delayed call of Sleep against an explicit trigger client (null: no connection yet, an
// unexpected failure). Returns the notification's error text ("" when it was handed over).
std::string SleepVia(const rpc::ClientPtr& timer, DBOperate& s, int64_t ms, const std::string& ksuid,
                     const std::string& cmd, const codec::Value& obj);

// The text form that Log writes: texts and bytes as they are, numbers, booleans and null as written,
// lists and maps in JSON.
std::string ValueText(const codec::Value& v);

}  // namespace quorbex::api::db
