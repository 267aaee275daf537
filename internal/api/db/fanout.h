#pragma once
// The api's db nodes and the two fan-out calls over them.
//
// `dbgrpc` (the api program's setting, read in its main) lists the nodes ("ip:port,ip:port",
// each written exactly as that node's serviceAddr). Fleet::Dial dials every one (retried while
// refused, fatal on any other dial error) and builds the ring of 256 points per node; afterwards
// the node table is only read. A request is split by the ring
// node of every ID:
//   - get-and-lock goes to the nodes one after another in ascending byte order of their address
//     text, each call waiting for the previous reply, so every api node takes the locks of one
//     session in the same node order and two sessions never wait for each other crosswise;
//   - put-and-unlock goes to all its nodes at once (a put only releases, it never waits for a lock).
//
// A node that fails is never taken for a node without values. A get stops at the first node that
// fails (unreachable, broken connection, error reply): the nodes that already answered are released
// at once with empty puts of what they locked, and the call returns the error, so no caller goes on
// to overwrite values it never saw. The failed node itself is not sent a release: one api node
// multiplexes all its sessions over one connection per db node, so a release for pairs this call may
// never have locked could free another session's lock. A put returns the replies of the nodes that
// answered and the error of those that did not. Both print "GetAndLock err:" / "PutAndUnlock err:"
// and the error on standard output.
//
// The blocking forms are for script threads and fibers. On a script thread the calling thread
// queues the first request and the reader wakes it with the end; on a fiber (iofiber.h) the fiber
// is suspended until the end and resumed on its own thread. Anywhere else they refuse to run on an
// I/O thread of a db client (rpc::kBlockingOnIOThread). Handlers that run on coroutines ("/login",
// "/watch") use the Co forms. Every form uses its route's connections.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/ketama/ring.h"
#include "common/rpc/client.h"
#include "modbridge/api/api.h"

namespace quorbex::api::db {

// The node table made by Fleet::Dial: address -> client, and the ring.
struct DBNodes {
  using Clients = std::vector<std::pair<std::string, rpc::ClientPtr>>;
  Clients clients;  // in dbgrpc order, one per address
  ketama::HashRing ring{256};
  // One connection per node for each I/O thread that runs native entries on fibers: a fiber's db
  // calls are written, read and resumed on its own thread.
  struct Lane {
    rpc::Executor ex;
    Clients clients;  // as `clients`; a shared client already on `ex` is reused
    // How busy the lane's thread is (written while the table itself is only read).
    struct Load {
      std::atomic<int> running{0};  // native runs placed here by PickLane and not yet finished
      std::atomic<int> busy{0};     // permille of the last sampling period the thread ran
    };
    std::shared_ptr<Load> load = std::make_shared<Load>();
  };
  std::vector<Lane> lanes;
  // The client of an address, or null; lane -1 is the shared table.
  rpc::ClientPtr Client(const std::string& addr, int lane = -1) const;
  // The lane whose executor runs in the calling thread, or -1.
  int LaneHere() const;
  // Every distinct client, shared and lanes' (to stop them).
  std::vector<rpc::ClientPtr> AllClients() const;
};

// The connections of one session. A db node's lock belongs to the connection that took it, so a
// session sends its get, its put and its release over the same ones: the shared clients of a table
// (lane -1) or the clients of one lane of it. Null nodes: no table (every call fails "db nodes not
// initialised").
struct Route {
  std::shared_ptr<const DBNodes> nodes;
  int lane = -1;
};

inline constexpr std::chrono::milliseconds kLaneSample{20};

// The db nodes of one api node: the published table and how native runs are spread over its
// lanes. Built by the api's main (tests build their own) and handed to every session; it outlives
// them. Every member may be called from any thread.
class Fleet {
 public:
  Fleet() = default;
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Splits `dbgrpc` at every "," (parts are not trimmed; an empty part is an address too), logs
  // "api db addr" for each, dials it with ARPCDial on executors[i % size] (one-thread I/O
  // contexts, e.g. rpc::IoPool::executors(), so no strand) and keeps TCP no-delay on for its
  // connections, then publishes the table. A repeated address replaces the earlier client and adds
  // its points a second time. `lanes` (one-thread contexts too, normally the api server's I/O
  // threads) get a lane each. Must not be called on an I/O thread of those executors. A second
  // Dial replaces the table (sessions that took a route keep theirs); a failed one publishes
  // nothing.
  void Dial(const std::string& dbgrpc, const std::vector<rpc::Executor>& executors,
            const std::vector<rpc::Executor>& lanes = {});
  // The published table (null before Dial).
  std::shared_ptr<const DBNodes> Nodes() const;

  // The shared clients of the table now published.
  Route Shared() const { return Route{Nodes(), -1}; }
  // This thread's lane of the table, or lane -1 when it has none.
  Route LaneHere() const;
  // The lane for a new native run. The calling thread's own while that thread is busy less than
  // SpreadAbove() permille of the time (a run there needs no hand-off, and an idle thread gains
  // nothing from sharing), otherwise the lane with the fewest runs in progress among those less
  // busy than the caller's, the caller's own on a tie. Each lane's thread measures its own busy
  // share every kLaneSample: the CPU time it ran (its waits for a core do not count), over the
  // wall time. The run is counted on its lane until LaneDone. Lane -1 (nodes null) when the table
  // has no lanes.
  Route PickLane() const;
  // Where a request read on this thread starts (see rpc::HandlerTable::request_executor): the
  // lanes in turn, this thread's own included (empty: stay), when the calling thread has a lane;
  // here otherwise. A gateway sends all its commands over one connection, and its reader would
  // otherwise run them all: a reader that hands them round, with their runs, keeps every I/O
  // thread equally busy, for at most the hand-off that a run PickLane moves costs.
  std::optional<rpc::Executor> RequestLane() const;
  // RequestLane once the calling thread's lane runs more than SpreadAbove() permille of the time,
  // empty (stay) below that. For requests whose runs leave the I/O threads anyway (a JavaScript
  // run goes to its instance's thread): a hop costs a wake-up before the run can even be posted,
  // which only pays once the reader has no time left for the connection.
  std::optional<rpc::Executor> RequestLaneWhenBusy() const;
  // The busy share above which PickLane spreads runs (default 600; 0 spreads always).
  int SpreadAbove() const { return spreadAbove_.load(std::memory_order_relaxed); }
  void SetSpreadAbove(int permille) { spreadAbove_.store(permille, std::memory_order_relaxed); }

 private:
  // RequestLane over `nodes`, which have a lane for the calling thread.
  std::optional<rpc::Executor> NextLane(const DBNodes& nodes) const;

  mutable std::mutex mu_;
  std::shared_ptr<const DBNodes> nodes_;
  std::atomic<int> spreadAbove_{600};
  mutable std::atomic<unsigned> turn_{0};  // RequestLane's next lane
};

// Ends the count of a run that Fleet::PickLane placed.
void LaneDone(const Route& lane);

// Each fan-out is written once, as an operation that starts its calls and ends with `done` (run
// once, on the thread that ends it: a connection's reader, or the caller's own when it fails at
// once). `requ` is read only while the start runs; `out` must stay alive until `done` ran.
using FanoutDone = std::function<void(Error)>;
using FanoutStart = std::function<void(FanoutDone)>;
// Locks and reads. On failure `out` is left empty and every lock this call took is released
// before `done` runs.
void StartGetAndLock(const Route& route, const modbridge::GetAndLockRequ& requ, modbridge::GetAndLockResp& out,
                     FanoutDone done);
// Writes and releases. `out` holds the entries of the nodes that answered, also on failure; the
// error names the nodes that did not.
void StartPutAndUnlock(const Route& route, const modbridge::PutAndUnlockRequ& requ,
                       modbridge::PutAndUnlockResp& out, FanoutDone done);

// The ways to wait for a started fan-out. Wait: a fiber suspends until `done` (its thread goes on
// serving), any other thread sleeps, except an I/O thread of the route's db clients, where it is
// refused (rpc::kBlockingOnIOThread) without starting. CoWait: the coroutine is resumed on its own
// executor.
Error Wait(const Route& route, const FanoutStart& start);
rpc::Task<Error> CoWait(FanoutStart start);

// The two fan-outs with each wait.
Error GetAndLock(const Route& route, const modbridge::GetAndLockRequ& requ, modbridge::GetAndLockResp& out);
rpc::Task<Error> CoGetAndLock(Route route, const modbridge::GetAndLockRequ& requ, modbridge::GetAndLockResp& out);
Error PutAndUnlock(const Route& route, const modbridge::PutAndUnlockRequ& requ, modbridge::PutAndUnlockResp& out);
rpc::Task<Error> CoPutAndUnlock(Route route, const modbridge::PutAndUnlockRequ& requ,
                                modbridge::PutAndUnlockResp& out);
// Sends the put without waiting for it (releases from destructors and I/O threads), from the
// lane's own thread for a lane's route, else from the first client's.
void PutAndUnlockDetached(Route route, modbridge::PutAndUnlockRequ requ);

// The put-and-unlock that releases everything a get request names: every key of every ID with an
// empty PutRequSub (no sub-values, no options).
modbridge::PutAndUnlockRequ DiscardOf(const modbridge::GetAndLockRequ& requ);

}  // namespace quorbex::api::db
