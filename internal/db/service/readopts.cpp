#include "internal/db/service/readopts.h"

#include <algorithm>
#include <limits>

#include "internal/api/global/myrand.h"

namespace quorbex::service {

using modbridge::GetRequSub;
using modbridge::GetRespSub;

namespace {

// Parses an optional sign and digits; `clamped` tells that the digits left the 64-bit range (the
// result is then the nearest limit).
bool ParseSigned(std::string_view s, int64_t* out, bool* clamped) {
  *clamped = false;
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Accumulate as a negative number: its range holds the magnitude of the smallest value.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (!*clamped) {
      if (v < (kMin + d) / 10) {
        *clamped = true;
      } else {
        v = v * 10 - d;
      }
    }
  }
  if (*clamped) {
    *out = neg ? kMin : std::numeric_limits<int64_t>::max();
    return true;
  }
  if (!neg) {
    if (v == kMin) {
      *clamped = true;
      *out = std::numeric_limits<int64_t>::max();
      return true;
    }
    v = -v;
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v;
  bool clamped;
  if (!ParseSigned(s, &v, &clamped) || clamped) return std::nullopt;
  return v;
}

int64_t SumTerm(std::string_view s) {
  int64_t v;
  bool clamped;
  if (!ParseSigned(s, &v, &clamped)) return 0;
  return v;
}

uint64_t ParseIndex(std::string_view s) {
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

void LinkState::Chose(Sel sel, const std::string& tag, const std::vector<std::string>& subs) {
  auto& table = master_[sel][tag];
  table.insert(table.end(), subs.begin(), subs.end());
  for (Slave& s : pending_[sel]) {
    if (s.tag != tag) continue;
    for (const auto& k : subs) {
      auto it = s.vv->find(k);
      (*s.ret)[k] = it == s.vv->end() ? std::string() : it->second;
    }
  }
}

void LinkState::Follow(Sel sel, const std::string& tag, std::shared_ptr<const SubMap> vv,
                       std::map<std::string, std::string>* ret) {
  auto it = master_[sel].find(tag);
  if (it != master_[sel].end()) {
    for (const auto& k : it->second) {
      auto f = vv->find(k);
      (*ret)[k] = f == vv->end() ? std::string() : f->second;
    }
  }
  // Masters met later add their choices too: several masters of one tag add up.
  pending_[sel].push_back(Slave{tag, std::move(vv), ret});
}

namespace {

struct Cand {
  const std::string* k;
  const std::string* v;
  int64_t i;
};

// Takes the first n of sorted candidates and every further one tied with the last taken.
void TakeWithTies(std::vector<Cand>& c, uint32_t n, std::map<std::string, std::string>& out,
                  std::vector<std::string>* chosen) {
  size_t take = 0;
  while (take < c.size() && (take < n || (take > 0 && c[take].i == c[take - 1].i))) ++take;
  for (size_t j = 0; j < take; ++j) {
    out[*c[j].k] = *c[j].v;
    if (chosen) chosen->push_back(*c[j].k);
  }
}

void AnswerEmpty(const GetRequSub& rq, GetRespSub& out) {
  // Every map is already empty and Len and Sum are 0; only listed sub-keys show up.
  for (const auto& k : rq.SubVal) out.SubVal[k];
}

}  // namespace

void AnswerKey(const SubMap* vv, const GetRequSub& rq, GetRespSub& out, LinkState& links) {
  if (!vv) {
    AnswerEmpty(rq, out);
    return;
  }
  if (rq.Group) {
    for (const auto& [k, v] : *vv) ++out.Group[v];
  }
  if (rq.Len) out.Len = static_cast<int32_t>(vv->size());
  if (rq.Sum) {
    uint64_t s = 0;  // wraps around on overflow
    for (const auto& [k, v] : *vv) s += static_cast<uint64_t>(SumTerm(v));
    out.Sum = static_cast<int64_t>(s);
  }

  if (!rq.LinkSlave.empty()) {
    auto snap = std::make_shared<const SubMap>(*vv);
    const std::string& tag = rq.LinkSlave;
    links.Follow(LinkState::kMax, tag, snap, &out.Max);
    links.Follow(LinkState::kMin, tag, snap, &out.Min);
    links.Follow(LinkState::kRandom, tag, snap, &out.Random);
    links.Follow(LinkState::kRange, tag, snap, &out.Range);
    links.Follow(LinkState::kSearch, tag, snap, &out.Search);
    links.Follow(LinkState::kUnique, tag, snap, &out.Unique);
    links.Follow(LinkState::kSubVal, tag, std::move(snap), &out.SubVal);
    return;
  }

  const bool master = !rq.LinkMaster.empty();
  std::vector<std::string> chosen;
  std::vector<std::string>* ch = master ? &chosen : nullptr;
  auto publish = [&](LinkState::Sel sel) {
    if (!master) return;
    links.Chose(sel, rq.LinkMaster, chosen);
    chosen.clear();
  };

  if (rq.MaxNum > 0) {
    std::vector<Cand> c;
    for (const auto& [k, v] : *vv) {
      auto n = ParseDecimal(v);
      if (n && *n <= rq.MaxVal) c.push_back({&k, &v, *n});
    }
    std::stable_sort(c.begin(), c.end(), [](const Cand& a, const Cand& b) { return a.i > b.i; });
    TakeWithTies(c, rq.MaxNum, out.Max, ch);
    publish(LinkState::kMax);
  }
  if (rq.MinNum > 0) {
    std::vector<Cand> c;
    for (const auto& [k, v] : *vv) {
      auto n = ParseDecimal(v);
      if (n && *n >= rq.MinVal) c.push_back({&k, &v, *n});
    }
    std::stable_sort(c.begin(), c.end(), [](const Cand& a, const Cand& b) { return a.i < b.i; });
    TakeWithTies(c, rq.MinNum, out.Min, ch);
    publish(LinkState::kMin);
  }
  if (rq.Random > 0) {
    std::vector<SubMap::const_iterator> all;
    all.reserve(vv->size());
    for (auto it = vv->begin(); it != vv->end(); ++it) all.push_back(it);
    api::global::MyRand().Shuffle(static_cast<int>(all.size()),
                                  [&](int i, int j) { std::swap(all[i], all[j]); });
    size_t n = std::min<size_t>(rq.Random, all.size());
    for (size_t j = 0; j < n; ++j) {
      out.Random[all[j]->first] = all[j]->second;
      if (ch) ch->push_back(all[j]->first);
    }
    publish(LinkState::kRandom);
  }
  if (rq.Range != 0) {
    // vv is ordered by sub-key already.
    size_t count = vv->size();
    if (rq.Range > 0) {
      size_t n = std::min<size_t>(static_cast<size_t>(rq.Range), count);
      auto it = vv->begin();
      for (size_t j = 0; j < n; ++j, ++it) {
        out.Range[it->first] = it->second;
        if (ch) ch->push_back(it->first);
      }
    } else {
      size_t n = std::min<size_t>(static_cast<size_t>(-static_cast<int64_t>(rq.Range)), count);
      auto it = vv->rbegin();
      for (size_t j = 0; j < n; ++j, ++it) {
        out.Range[it->first] = it->second;
        if (ch) ch->push_back(it->first);
      }
    }
    publish(LinkState::kRange);
  }
  if (!rq.Search.empty()) {
    for (const auto& [k, v] : *vv) {
      if (v != rq.Search) continue;
      out.Search[k] = v;
      if (ch) ch->push_back(k);
    }
    publish(LinkState::kSearch);
  }
  if (rq.Unique) {
    std::unordered_map<std::string_view, int> seen;
    for (const auto& [k, v] : *vv) ++seen[v];
    for (const auto& [k, v] : *vv) {
      if (seen[v] != 1) continue;
      out.Unique[k] = v;
      if (ch) ch->push_back(k);
    }
    publish(LinkState::kUnique);
  }
  if (rq.SubVal.empty()) {
    for (const auto& [k, v] : *vv) {
      out.SubVal.emplace_hint(out.SubVal.end(), k, v);
      if (ch) ch->push_back(k);
    }
  } else {
    for (const auto& k : rq.SubVal) {
      auto it = vv->find(k);
      out.SubVal[k] = it == vv->end() ? std::string() : it->second;
      if (ch) ch->push_back(k);
    }
  }
  publish(LinkState::kSubVal);
}

}  // namespace quorbex::service
