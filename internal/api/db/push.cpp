#include "internal/api/db/push.h"

#include <mutex>

#include "common/base/records.h"
#include "common/baseservice/influxdb/influxdb.h"
#include "common/varflag/serialization.h"
#include "internal/api/global/publickeys.h"

namespace quorbex::apidb {

using namespace modbridge;

void ClientMap::Enter(const rpc::ClientPtr& c) {
  std::lock_guard lk(mu_);
  set_.insert(c);
}

void ClientMap::Leave(const rpc::ClientPtr& c) {
  std::lock_guard lk(mu_);
  set_.erase(c);
}

bool ClientMap::Has(const rpc::ClientPtr& c) const {
  std::lock_guard lk(mu_);
  return set_.count(c) != 0;
}

size_t ClientMap::Size() const {
  std::lock_guard lk(mu_);
  return set_.size();
}

rpc::Server::Filter ClientMap::Filter() const {
  return [this](const rpc::ClientPtr& c) { return Has(c); };
}

ClientMap& Clients() {
  static auto* m = new ClientMap;
  return *m;
}

namespace {
std::mutex g_server_mu;
std::shared_ptr<rpc::Server>& Server() {
  static auto* s = new std::shared_ptr<rpc::Server>();
  return *s;
}
}  // namespace

void SetArpcServer(std::shared_ptr<rpc::Server> s) {
  std::lock_guard lk(g_server_mu);
  Server().swap(s);
}

std::shared_ptr<rpc::Server> ArpcServer() {
  std::lock_guard lk(g_server_mu);
  return Server();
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
      if (written->second) {
        auto it = written->second->KeySub.find(k);
        if (it != written->second->KeySub.end()) def.Resp->KeySub.emplace(k, it->second);
      }
    }
    Result<std::string> body = serialization::Marshal(def);
    push.Data.emplace(id, body ? codec::Bytes(std::move(body.value())) : codec::Bytes());
  }
  return push;
}

proto::PushRequ pushUpdate(const PutAndUnlockRequ& requ, const PutAndUnlockResp& resp,
                           const global::PublicKeyTable* table) {
  proto::PushRequ push = MakePush(requ, resp, table);
  if (!push.Data.empty()) BroadcastAdmitted("/push", push);
  return push;
}

void LoginMsg(const std::string& uid, const std::string& dbtoken, const std::string& pwd,
              const std::vector<std::string>& keeps) {
  base::LoginMsg m{pwd, dbtoken, uid, keeps};
  BroadcastAdmitted("/login", m);
}

}  // namespace quorbex::apidb
