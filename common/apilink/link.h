#pragma once
// The link to the api fleet that the gateway and the trigger share: one RPC client per api node
// registered in etcd under "/servicediscover/api/", kept in `APIAddr2cli`, and the hash ring of
// the node addresses that names the node owning a user or a script text.
//
//   apilink::Options o;
//   o.executors = pool.executors();
//   o.log_message = "trigger api addr";          // the gateway: "gateway api addr"
//   o.enter_pwd = enter;                         // the gateway only: "/enter" on every connection
//   auto link = apilink::Link::Create(etcd::EtcdCli(), o);
//   link->Start();                               // probes etcd ("etcd ping" fatal), returns
//   if (rpc::ClientPtr c = link->Route(uid)) ...  // nullptr while no connected node owns it
//
// Upkeep: one task takes the watch's items in order (a whole list, then puts and deletes).
// Dialling happens on a task per address, so a node that refuses, or fails to dial in any other
// way, never holds up the others: a refusal is logged as a warning ("connect arpc refused"), any
// other dial error as an error ("connect arpc fail"), and both are retried every second until the
// address is deleted or listed anew (which cancels the task). A node is in the ring from the
// moment its first client is connected until its delete, or a list that no longer names it; a
// user whose owner is not connected yet is routed to nobody (callers wait and look again), as a
// node that is still dialling gets no user. A list dials every listed node anew, a put of a known
// node dials it anew too; the new client replaces the old one inside the holder (readers take
// whichever is in it at the moment of a call). A replaced or removed client is retired: it gets no
// new calls, never reconnects and never sends "/enter" again, and it is stopped when its
// connection ends or 120 seconds later, whichever comes first, so calls already made on it can
// finish and the broadcasts of a node that is leaving still arrive. (A retired client that
// reconnected would enter again beside its successor, and the node would send it every push too.)
//
// With an enter password, each connection first names the gateway ("/gateway" with GatewayID: the
// link's `enter_id` and the connection's number, counted up across the link) and then enters; an
// api node keeps one admitted connection per gateway for its broadcasts, the one with the highest
// number. A node that does not know "/gateway" answers "method not found", and the connection
// enters all the same.
//
// The ring and the table are immutable snapshots swapped atomically: lookups never lock.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/baseservice/etcd/etcd.h"
#include "common/ketama/ring.h"
#include "common/rpc/client.h"

namespace quorbex::apilink {

inline constexpr std::string_view kApiPrefix = "/servicediscover/api/";
inline constexpr int kRingSpots = 256;

// One api node's client; the client inside is replaced when the node is dialled anew.
struct APIConnCli {
  std::atomic<std::shared_ptr<rpc::Client>> Cli;
};
using Addr2Cli = std::map<std::string, std::shared_ptr<APIConnCli>, std::less<>>;

struct Options {
  std::string prefix{kApiPrefix};
  std::string log_message = "gateway api addr";
  // Set: every new connection (first and reconnects) calls "/enter" with this text first.
  std::optional<std::string> enter_pwd;
  // With enter_pwd: the gateway's name on every connection (a new KSUID when empty).
  std::string enter_id;
  // Set: every connection (first and reconnects) keeps TCP no-delay on. The RPC layer's default
  // turns it off; a gateway's calls are small requests that would otherwise wait, behind one
  // another, for the api's delayed acknowledgements.
  bool no_delay = false;
  // Clients are placed round-robin on these (at least one).
  std::vector<rpc::Executor> executors;
  std::chrono::milliseconds stop_delay{std::chrono::seconds(120)};
  std::chrono::milliseconds dial_retry{std::chrono::seconds(1)};
  std::chrono::milliseconds enter_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds enter_retry{std::chrono::seconds(1)};
  etcd::WatchOptions watch;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  static std::shared_ptr<Link> Create(std::shared_ptr<etcd::Client> etcd, Options opts);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Probes etcd (fatal "etcd ping"), opens the watch and starts the upkeep task.
  void Start();
  // Ends the upkeep and every dial task and stops every client now (tests, benchmarks).
  void Stop();

  std::shared_ptr<const ketama::HashRing> Ring() const { return ring_.load(); }
  std::shared_ptr<const Addr2Cli> APIAddr2cli() const { return table_.load(); }
  const std::string& enter_id() const { return opts_.enter_id; }
  // The owner of `key` and its client at this moment; nullptr when the ring is empty or the
  // owner has no client.
  rpc::ClientPtr Route(std::string_view key) const;
  std::optional<std::string> Owner(std::string_view key) const;

 private:
  Link(std::shared_ptr<etcd::Client> etcd, Options opts);
  enum class Why { list, change };
  void Upkeep();
  void ApplyList(const std::map<std::string, std::string>& list);
  void ApplyChange(const std::string& addr);
  void ApplyDelete(const std::string& addr, bool rebuild);
  // Under mu_.
  void StartDial(const std::string& addr, Why why);
  void RebuildRing(const Addr2Cli& table);
  // Retires `c` and stops it once opts_.stop_delay has passed.
  void Retire(rpc::ClientPtr c);
  void Installed(const std::string& addr, uint64_t gen, Why why, rpc::ClientPtr c);
  static rpc::Task<void> DialTask(std::shared_ptr<Link> self, std::string addr, uint64_t gen, Why why,
                                  rpc::Executor ex);
  void ArmEnter(const rpc::ClientPtr& c);

  std::shared_ptr<etcd::Client> etcd_;
  const Options opts_;
  const std::shared_ptr<std::atomic<uint64_t>> conn_count_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<std::shared_ptr<const ketama::HashRing>> ring_;
  std::atomic<std::shared_ptr<const Addr2Cli>> table_;

  std::mutex mu_;  // the upkeep task and the dial tasks
  std::set<std::string, std::less<>> wanted_;     // registered addresses
  std::map<std::string, uint64_t, std::less<>> dialling_;  // address -> generation of its dial task
  uint64_t next_gen_ = 0;
  size_t next_exec_ = 0;
  bool stopped_ = false;

  std::shared_ptr<etcd::EtcdWatch> watch_;
  std::thread upkeep_;
};

}  // namespace quorbex::apilink
