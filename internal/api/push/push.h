#pragma once
// What the api tells the gateways without waiting for an answer: the push of the public part of
// what a session wrote, and the login broadcast after a successful "/login". Both go only to
// connections that "/enter" admitted (ClientMap) on the server now serving (Gateways), and never
// block: a gateway whose send queue is full misses the message. A failure reaches the metrics only.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/proto/proto.h"
#include "common/rpc/server.h"
#include "internal/api/global/publickeys.h"
#include "modbridge/api/api.h"

namespace quorbex::api::push {

// The admitted gateway connections, and the ones among them that broadcasts go to.
//
// A gateway can be connected to this node more than once: a connection it replaced stays open
// while its calls finish. Each such connection names its gateway first ("/gateway", GatewayID),
// and broadcasts go to one admitted connection per gateway, the one with the highest `Conn`: a
// gateway that enters again is sent every message once, on its newest connection, and on the
// next newest when that one closes. A connection that never named its gateway counts as a
// gateway of its own.
class ClientMap {
 public:
  // "/gateway": the connection's gateway, before it enters (a later call renames it).
  void Identify(const rpc::ClientPtr& c, std::string id, uint64_t conn);
  void Enter(const rpc::ClientPtr& c);
  void Leave(const rpc::ClientPtr& c);
  // Whether broadcasts go to `c`.
  bool Has(const rpc::ClientPtr& c) const;
  // Admitted connections.
  size_t Size() const;
  // The broadcast filter: Has.
  rpc::Server::Filter Filter() const;

 private:
  struct Conn {
    std::string id;  // empty: not named
    uint64_t number = 0;
    bool admitted = false;
  };
  using Order = std::pair<uint64_t, const rpc::Client*>;
  // With mu_ held: lists an admitted `c` among the push targets (by its gateway's id, or
  // unnamed), or takes it out of its gateway's list and targets.
  void List(const rpc::ClientPtr& c, const Conn& e);
  void Unlist(const rpc::ClientPtr& c, const Conn& e);
  void Retarget(const std::string& id);

  mutable std::mutex mu_;
  std::unordered_map<rpc::ClientPtr, Conn> conns_;
  std::map<std::string, std::map<Order, rpc::ClientPtr>, std::less<>> gateways_;  // admitted, named
  std::unordered_set<rpc::ClientPtr> targets_;
};

// The gateways of one api node: the admitted connections and the server now serving, which
// broadcasts go to. Owned by the node (tests build their own); every member may be called from
// any thread.
class Gateways {
 public:
  ClientMap& clients() { return clients_; }
  const ClientMap& clients() const { return clients_; }
  // "/enter" and the disconnect hook.
  void Enter(const rpc::ClientPtr& c) { clients_.Enter(c); }
  void Leave(const rpc::ClientPtr& c) { clients_.Leave(c); }

  // The server whose connections broadcasts go to; set by the route registration.
  void SetServer(std::shared_ptr<rpc::Server> s);
  std::shared_ptr<rpc::Server> Server() const;

  // One notification to every admitted connection of Server(); how many took it (0 without a
  // server).
  template <class T>
  size_t Broadcast(std::string_view method, const T& v) {
    auto s = Server();
    if (!s) return 0;
    return s->Broadcast(method, v, clients_.Filter());
  }

 private:
  ClientMap clients_;
  mutable std::mutex mu_;
  std::shared_ptr<rpc::Server> server_;
};

// The "/gateway" handler: GatewayID -> empty reply. An ID longer than kMaxGatewayID is refused.
rpc::Task<void> Identify(Gateways& g, rpc::Context& ctx);
inline constexpr size_t kMaxGatewayID = 128;

// The push record of a written put request and its reply: one Data entry per written ID that its
// db node answered (an ID whose node failed was not written and is left out), each the body-codec
// encoding of PushDataDef {Requ, Resp, ID} restricted to the ID's public keys in `table` (null:
// none).
proto::PushRequ MakePush(const modbridge::PutAndUnlockRequ& requ, const modbridge::PutAndUnlockResp& resp,
                         const global::PublicKeyTable* table);
// MakePush, then "/push" to the admitted gateways of `g` when it has any entry. Returns the
// record sent.
proto::PushRequ pushUpdate(Gateways& g, const modbridge::PutAndUnlockRequ& requ,
                           const modbridge::PutAndUnlockResp& resp, const global::PublicKeyTable* table);

// "/login" broadcast {PWD, DBToken, UID, Keeps}.
void LoginMsg(Gateways& g, const std::string& uid, const std::string& dbtoken, const std::string& pwd,
              const std::vector<std::string>& keeps);

}  // namespace quorbex::api::push
