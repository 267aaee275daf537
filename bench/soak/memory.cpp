#include "bench/soak/memory.h"

namespace quorbex::bench {

FlatVerdict Judge(const MemoryCurve& c) {
  FlatVerdict v;
  // Samples that could not be read (-1) do not count.
  std::vector<long> ok;
  for (long k : c.kib)
    if (k >= 0) ok.push_back(k);
  if (ok.empty()) return v;
  v.baseline = ok.front();
  v.last = ok.back();
  v.allowed = v.baseline / 10 + 4096;
  v.judged = ok.size() >= 2;
  if (!v.judged) return v;
  v.flat = v.last - v.baseline <= v.allowed;
  return v;
}

std::string FlatRule() {
  return "flat: last sample <= first sample (at 10 s, all clients logged in) + 10 % of it + 4 MiB, for every process";
}

}  // namespace quorbex::bench
