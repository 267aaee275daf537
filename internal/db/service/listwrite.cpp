#include "internal/db/service/listwrite.h"

#include <algorithm>

#include "internal/db/service/baseincr.h"
#include "internal/db/service/names.h"

namespace quorbex::service {

Error ListWrite(const SubMap& vv, std::string& list, const modbridge::PutRequSub& rq, PutData* pd,
                SubMap& w, std::map<std::string, std::string>& reply) {
  std::vector<const std::pair<const std::string, std::string>*> fresh;  // sorted by name
  for (const auto& kv : rq.SubVal) {
    if (kv.second.empty()) {
      w[kv.first];
      reply[kv.first];
    } else {
      fresh.push_back(&kv);
    }
  }
  std::vector<const std::string*> existing;  // ascending: oldest first
  for (const auto& [k, v] : vv) {
    if (!w.count(k)) existing.push_back(&k);
  }
  auto remove = [&](const std::string& k) {
    w[k].clear();
    reply[k].clear();
    if (pd) pd->sysDel.push_back(k);
  };
  size_t skip = 0;
  const size_t e = existing.size(), n = fresh.size();
  if (rq.ListVal < 0) {
    size_t r = std::min<size_t>(static_cast<size_t>(-static_cast<int64_t>(rq.ListVal)), e);
    for (size_t i = e - r; i < e; ++i) remove(*existing[i]);
  } else if (rq.ListVal > 0) {
    const size_t c = static_cast<size_t>(rq.ListVal);
    if (e + n > c) {
      size_t x = e + n - c;
      if (e < x) {
        for (const auto* k : existing) remove(*k);
        skip = n - c;
      } else {
        for (size_t i = 0; i < x; ++i) remove(*existing[i]);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& [name, value] = *fresh[i];
    if (i < skip) {
      if (pd) pd->passKey.push_back(name);
      continue;
    }
    w[list] = value;
    reply[list] = value;
    if (pd) pd->user2sys[name] = list;
    Error err;
    list = baseIncr(list, &err);
    if (err) return err;
    w[std::string(kPutList)] = list;
  }
  return {};
}

void LinkedWrite(const PutData& pd, const modbridge::PutRequSub& rq, SubMap& w,
                 std::map<std::string, std::string>& reply) {
  for (const auto& [k, v] : rq.SubVal) {
    if (std::find(pd.passKey.begin(), pd.passKey.end(), k) != pd.passKey.end()) continue;
    if (!v.empty()) {
      auto it = pd.user2sys.find(k);
      const std::string& t = it == pd.user2sys.end() ? k : it->second;
      w[t] = v;
      reply[t] = v;
    } else {
      w[k].clear();
      reply[k].clear();
    }
  }
  for (const auto& k : pd.sysDel) {
    w[k].clear();
    reply[k].clear();
  }
}

}  // namespace quorbex::service
