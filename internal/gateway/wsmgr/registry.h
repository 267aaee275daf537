#pragma once
// The registry of connected users: per UID, the sessions logged in as that UID on this gateway
// and the sessions that watch it. Pushes, kicks and unwatches from the api nodes go through it.
//
// A UID's set lives while it has an entry: the last session or watcher that leaves removes it, so
// the registry holds only users connected now (not every user ever seen). Sets are kept in
// shards, each under its own mutex; a walk copies the entries under the mutex and writes to the
// connections after releasing it, so a slow client never holds up other users' changes.
//
// A push is sent as the very bytes the api encoded, to every session of the set one after
// another; a session that watches its own UID gets it twice (once as owner, once as watcher).
//
// Kicks (after a login somewhere in the system): with no `Keeps`, own sessions with the same
// database token and another connection key get "kickBySelf"; with `Keeps`, every own session
// whose token hash (GetHash of token + shared key) is not listed gets "kickByOther". Watchers are
// never kicked. A kick writes a close frame (1 second, without the session's send order) and
// closes the connection 1 second later whatever the client does.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/records.h"
#include "common/proto/proto.h"
#include "common/varflag/serialization.h"
#include "internal/gateway/wsmgr/cliconn.h"

namespace quorbex::wsmgr {

inline constexpr std::string_view kErrWatchAlready = "watch already";
inline constexpr std::string_view kKickBySelf = "kickBySelf";
inline constexpr std::string_view kKickByOther = "kickByOther";
inline constexpr auto kSendTimeout = std::chrono::seconds(10);
inline constexpr auto kCloseFrameTimeout = std::chrono::seconds(1);
inline constexpr auto kKickCloseDelay = std::chrono::seconds(1);

class Registry;

// One logged-in session (`wscli`).
class Wscli : public std::enable_shared_from_this<Wscli> {
 public:
  // One data message before a 10-second deadline; a failure is logged ("ws write err", once per
  // session: a client over its send queue would otherwise log every push that follows) and
  // returned. Data messages of one connection never interleave.
  Task<Error> Send(std::string_view bytes);
  // Encodes with the body codec, then Send; an encoding failure is returned without writing.
  template <class T>
  Task<Error> SendMsg(const T& rec) {
    Result<std::string> b = serialization::Marshal(rec);
    if (!b.ok()) co_return b.error();
    co_return co_await Send(*b);
  }
  // A close frame, code 1000 and `text`, before a 1-second deadline; the result is ignored.
  Task<void> SendErr(std::string_view text);

  // Only the session's own task calls these three.
  Error WatchOpen(const std::string& uid);
  void WatchClose(const std::string& uid);
  // Leaves every set: the watched ones, then its own UID's.
  void Destroy();

  const std::string& uid() const { return key_.UID; }
  const base::LoginMsg& key() const { return key_; }
  const std::shared_ptr<CliConn>& conn() const { return conn_; }

 private:
  friend class Registry;
  Wscli(Registry* reg, std::shared_ptr<CliConn> conn) : reg_(reg), conn_(std::move(conn)) {}
  Registry* reg_;
  std::shared_ptr<CliConn> conn_;
  base::LoginMsg key_;
  std::vector<std::string> watchs_;  // watched UIDs, in the order opened
  bool destroyed_ = false;
  std::atomic<bool> write_err_logged_{false};
};

class Registry {
 public:
  // `secret`: the shared key of the `Keeps` hashes.
  explicit Registry(std::string secret);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a session of `uid` with a new connection key (`PWD`, a KSUID text).
  std::shared_ptr<Wscli> New(std::shared_ptr<CliConn> conn, const std::string& uid, const std::string& db_token,
                             const std::vector<std::string>& keeps);

  // "/push": every (UID, bytes) pair to that UID's sessions and watchers.
  Task<void> Message(const proto::PushRequ& push);
  // "/login": the kick rules; each kick runs on a task of its own.
  void Login(const base::LoginMsg& m);
  // "/unwatch": with Clear every watcher of WATCHUID goes, else the first watcher whose UID is UID.
  void UnWatch(const base::UnWatch& u);

  // How many UIDs have a set now.
  size_t Users() const;
  // Own sessions and watchers of a UID now.
  size_t Entries(const std::string& uid) const;

  // Where the diagnostic lines go ("WatchClose ...", "UnWatch ..."); standard output by default.
  void SetPrinter(std::function<void(std::string_view)> p) { print_ = std::move(p); }

 private:
  friend class Wscli;
  struct Entry {
    std::shared_ptr<Wscli> s;
    bool watcher;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::vector<Entry>> sets;
  };
  Shard& ShardOf(std::string_view uid) const;
  std::vector<Entry> Copy(const std::string& uid) const;
  // Removes s's entry of the given kind from uid's set; whether there was one.
  bool Remove(const std::string& uid, const Wscli* s, bool watcher);
  void Kick(std::shared_ptr<Wscli> s, std::string_view reason);
  void Print(std::string_view line) const;

  std::string secret_;
  mutable std::array<Shard, 16> shards_;
  std::function<void(std::string_view)> print_;
};

}  // namespace quorbex::wsmgr
