/*
 * Keeps the table that decides which gateway connections receive broadcasts, and builds the
 * messages sent to them. Identify and Enter may arrive in either order: each updates the
 * connection's record in conns_, and List runs once it is admitted. List, Unlist and Retarget keep
 * gateways_ and targets_ in step with that record under mu_. A broadcast reads only targets_,
 * through Filter and Has, so a change of target takes effect without touching the server.
 */
#include "internal/api/push/push.h"

#include <mutex>

#include "common/base/records.h"
#include "common/varflag/serialization.h"
#include "internal/api/global/publickeys.h"

namespace quorbex::api::push {

using namespace modbridge;

// A connection that already closed is not taken in: its disconnect hook has run (or runs after
// this, once mu_ is free) and would not find it again.
void ClientMap::Identify(const rpc::ClientPtr& c, std::string id, uint64_t conn) {
  std::lock_guard lk(mu_);
  if (c->stopped()) return;
  Conn& e = conns_[c];
  // Must run before the id and number change: the old entry in gateways_ is found by exactly those
  // two values.
  Unlist(c, e);
  e.id = std::move(id);
  e.number = conn;
  if (e.admitted) List(c, e);
}

void ClientMap::Enter(const rpc::ClientPtr& c) {
  std::lock_guard lk(mu_);
  if (c->stopped()) return;
  Conn& e = conns_[c];
  if (e.admitted) return;
  e.admitted = true;
  List(c, e);
}

void ClientMap::List(const rpc::ClientPtr& c, const Conn& e) {
  if (e.id.empty()) {
    targets_.insert(c);
    return;
  }
  // The client pointer in the key keeps two connections with the same number apart.
  gateways_[e.id][{e.number, c.get()}] = c;
  Retarget(e.id);
}

void ClientMap::Leave(const rpc::ClientPtr& c) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  Unlist(c, it->second);
  conns_.erase(it);
}

void ClientMap::Unlist(const rpc::ClientPtr& c, const Conn& e) {
  targets_.erase(c);
  if (!e.admitted || e.id.empty()) return;
  auto g = gateways_.find(e.id);
  if (g == gateways_.end()) return;
  g->second.erase({e.number, c.get()});
  // An emptied gateway is dropped here, since Retarget reads the last element of the map, which
  // must exist.
  if (g->second.empty()) {
    gateways_.erase(g);
  } else {
    Retarget(e.id);
  }
}

void ClientMap::Retarget(const std::string& id) {
  auto g = gateways_.find(id);
  if (g == gateways_.end()) return;
  // Clears the whole gateway, then adds the highest key. With connections 1, 2 and 3, the target
  // is 3; once 3 is unlisted, the same steps pick 2.
  for (const auto& [order, conn] : g->second) targets_.erase(conn);
  targets_.insert(g->second.rbegin()->second);
}

bool ClientMap::Has(const rpc::ClientPtr& c) const {
  std::lock_guard lk(mu_);
  return targets_.count(c) != 0;
}

size_t ClientMap::Size() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Counts true as 1; connections that are named but not yet admitted add 0.
  for (const auto& [c, e] : conns_) n += e.admitted;
  return n;
}

rpc::Server::Filter ClientMap::Filter() const {
  // Captures this, so the map must outlive the filter. Has locks mu_ on each call, so the filter
  // must not run with mu_ held.
  return [this](const rpc::ClientPtr& c) { return Has(c); };
}

rpc::Task<void> Identify(Gateways& g, rpc::Context& ctx) {
  base::GatewayID id;
  if (Error e = ctx.Bind(id)) {
    co_await ctx.ReplyError(e.text());
    co_return;
  }
  if (id.ID.size() > kMaxGatewayID) {
    co_await ctx.ReplyError("gateway ID too long");
    co_return;
  }
  g.clients().Identify(ctx.client(), std::move(id.ID), id.Conn);
  co_await ctx.Reply(nullptr);
}

void Gateways::SetServer(std::shared_ptr<rpc::Server> s) {
  std::lock_guard lk(mu_);
  // After the swap the parameter holds the previous server, so this reference to it is released
  // only after mu_ is unlocked.
  server_.swap(s);
}

std::shared_ptr<rpc::Server> Gateways::Server() const {
  std::lock_guard lk(mu_);
  return server_;
}

proto::PushRequ MakePush(const PutAndUnlockRequ& requ, const PutAndUnlockResp& resp,
                         const global::PublicKeyTable* table) {
  static const global::PublicKeyTable none;
  if (!table) table = &none;
  proto::PushRequ push;
  for (const auto& [id, key] : requ.IDKey) {
    auto written = resp.IDKey.find(id);
    // The reply lacks the ID only when its db node failed: nothing of it was written.
    if (written == resp.IDKey.end()) continue;
    const std::vector<std::string>& pub = global::PublicKeysOf(*table, id);
    proto::PushDataDef def;
    def.ID = id;
    def.Requ = std::make_shared<PutRequKey>();
    def.Resp = std::make_shared<PutRespKey>();
    for (const std::string& k : pub) {
      if (key) {
        auto it = key->KeySub.find(k);
        if (it != key->KeySub.end()) def.Requ->KeySub.emplace(k, it->second);
      }
      // A null reply value still yields an entry, with an empty Resp.
      if (written->second) {
        auto it = written->second->KeySub.find(k);
        if (it != written->second->KeySub.end()) def.Resp->KeySub.emplace(k, it->second);
      }
    }
    Result<std::string> body = serialization::Marshal(def);
    // If encoding fails, the ID stays in the push with empty bytes.
    push.Data.emplace(id, body ? codec::Bytes(std::move(body.value())) : codec::Bytes());
  }
  return push;
}

proto::PushRequ pushUpdate(Gateways& g, const PutAndUnlockRequ& requ, const PutAndUnlockResp& resp,
                           const global::PublicKeyTable* table) {
  proto::PushRequ push = MakePush(requ, resp, table);
  if (!push.Data.empty()) g.Broadcast("/push", push);
  return push;
}

void LoginMsg(Gateways& g, const std::string& uid, const std::string& dbtoken, const std::string& pwd,
              const std::vector<std::string>& keeps) {
  // The field order differs from the parameter order: password, token, then user.
  base::LoginMsg m{pwd, dbtoken, uid, keeps};
  g.Broadcast("/login", m);
}

}  // namespace quorbex::api::push
