#include "tests/support/memstore.h"

#include "internal/api/db/raise.h"

namespace quorbex::testsupport {

using namespace modbridge;

std::shared_ptr<Input> MemStoreSession(MemStore& store, std::string uid, codec::Map requ) {
  auto in = std::make_shared<Input>();
  in->UID = std::move(uid);
  in->Requ = std::move(requ);
  SetInputGet(*in, std::make_shared<GetAndLockRequ>());
  SetInputPut(*in, std::make_shared<PutAndUnlockRequ>());
  Input* p = in.get();
  in->GetSubVal = [p](const std::string& id, const std::string& key, const std::vector<std::string>& subs) {
    auto& gk = InputGet(*p)->IDKey[id];
    if (!gk) gk = std::make_shared<GetRequKey>();
    auto& gs = gk->KeySub[key];
    if (!gs) gs = std::make_shared<GetRequSub>();
    gs->SubVal.insert(gs->SubVal.end(), subs.begin(), subs.end());
    auto& pk = InputPut(*p)->IDKey[id];
    if (!pk) pk = std::make_shared<PutRequKey>();
    if (!pk->KeySub[key]) pk->KeySub[key] = std::make_shared<PutRequSub>();
    return NewGetOpt(*p, id, key);
  };
  in->GetAndLock = [p, &store] {
    auto resp = std::make_shared<GetAndLockResp>();
    for (const auto& [id, gk] : InputGet(*p)->IDKey)
      for (const auto& [key, gs] : gk->KeySub) {
        auto it = store.find({id, key});
        auto& rk = resp->IDKey[id];
        if (!rk) rk = std::make_shared<GetRespKey>();
        auto sub = std::make_shared<GetRespSub>();
        for (const auto& s : gs->SubVal) {
          auto& out = sub->SubVal[s];
          if (it == store.end()) continue;
          if (auto v = it->second.find(s); v != it->second.end()) out = v->second;
        }
        rk->KeySub[key] = sub;
      }
    p->GetResp = resp;
  };
  in->PutSubVal = [p](const std::string& id, const std::string& key, const std::vector<std::string>& pairs) {
    SetPutSubVals(*p, id, key, pairs, [] { throw InputError("empty sub-key"); });
    return NewPutOpt(*p, id, key);
  };
  in->PutAndUnlock = [p, &store] {
    for (const auto& [id, pk] : InputPut(*p)->IDKey)
      for (const auto& [key, ps] : pk->KeySub)
        for (const auto& [s, v] : ps->SubVal) store[{id, key}][s] = v;
    return std::make_shared<PutAndUnlockResp>();
  };
  in->DiscardAndUnlock = [] { return std::make_shared<PutAndUnlockResp>(); };
  in->Throw = [](int64_t code, const std::string& msg) { throw api::db::RaisedUserError(code, msg); };
  return in;
}

}  // namespace quorbex::testsupport
