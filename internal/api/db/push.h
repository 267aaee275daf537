#pragma once
// What the api tells the gateways without waiting for an answer: the push of the public part of
// what a session wrote, and the login broadcast after a successful "/login". Both go only to
// connections that "/enter" admitted (ClientMap) on the server now serving (ArpcServer), and never
// block: a gateway whose send queue is full misses the message. A failure reaches the metrics only.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/proto/proto.h"
#include "common/rpc/server.h"
#include "internal/api/global/publickeys.h"
#include "modbridge/api/api.h"

namespace quorbex::apidb {

// The admitted gateway connections.
class ClientMap {
 public:
  void Enter(const rpc::ClientPtr& c);
  void Leave(const rpc::ClientPtr& c);
  bool Has(const rpc::ClientPtr& c) const;
  size_t Size() const;
  // The broadcast filter: membership.
  rpc::Server::Filter Filter() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<rpc::ClientPtr> set_;
};

ClientMap& Clients();
// "/enter" and the disconnect hook.
inline void Enter(const rpc::ClientPtr& c) { Clients().Enter(c); }
inline void Leave(const rpc::ClientPtr& c) { Clients().Leave(c); }

// The server whose connections broadcasts go to; set by the route registration.
void SetArpcServer(std::shared_ptr<rpc::Server> s);
std::shared_ptr<rpc::Server> ArpcServer();

// One notification to every admitted connection of ArpcServer; how many took it (0 without a
// server).
template <class T>
size_t BroadcastAdmitted(std::string_view method, const T& v) {
  auto s = ArpcServer();
  if (!s) return 0;
  return s->Broadcast(method, v, Clients().Filter());
}

// The push record of a written put request and its reply: one Data entry per written ID that its
// db node answered (an ID whose node failed was not written and is left out), each the body-codec
// encoding of PushDataDef {Requ, Resp, ID} restricted to the ID's public keys in `table` (null:
// none).
proto::PushRequ MakePush(const modbridge::PutAndUnlockRequ& requ, const modbridge::PutAndUnlockResp& resp,
                         const global::PublicKeyTable* table);
// MakePush, then "/push" to the admitted gateways when it has any entry. Returns the record sent.
proto::PushRequ pushUpdate(const modbridge::PutAndUnlockRequ& requ, const modbridge::PutAndUnlockResp& resp,
                           const global::PublicKeyTable* table);

// "/login" broadcast {PWD, DBToken, UID, Keeps}.
void LoginMsg(const std::string& uid, const std::string& dbtoken, const std::string& pwd,
              const std::vector<std::string>& keeps);

}  // namespace quorbex::apidb
