#include "bench/support/histogram.h"

#include <bit>

namespace quorbex::bench {

int Histogram::Index(uint64_t us) {
  if (us < kSub) return static_cast<int>(us);
  int exp = std::bit_width(us) - 1;  // >= 5
  int sub = static_cast<int>((us >> (exp - 5)) & (kSub - 1));
  int i = (exp - 4) * kSub + sub;
  return i < kBuckets ? i : kBuckets - 1;
}

uint64_t Histogram::Lower(int index) {
  if (index < kSub) return static_cast<uint64_t>(index);
  int exp = index / kSub + 4;
  uint64_t sub = static_cast<uint64_t>(index % kSub);
  return (uint64_t{1} << exp) | (sub << (exp - 5));
}

std::vector<uint64_t> Histogram::Snapshot() const {
  std::vector<uint64_t> v(kBuckets);
  for (int i = 0; i < kBuckets; ++i) v[i] = counts_[i].load(std::memory_order_relaxed);
  return v;
}

void AddInto(std::vector<uint64_t>& into, const std::vector<uint64_t>& from) {
  if (into.size() < from.size()) into.resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

std::vector<uint64_t> Minus(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> d(a);
  for (size_t i = 0; i < d.size() && i < b.size(); ++i) d[i] -= b[i];
  return d;
}

uint64_t Total(const std::vector<uint64_t>& counts) {
  uint64_t t = 0;
  for (uint64_t c : counts) t += c;
  return t;
}

double Quantile(const std::vector<uint64_t>& counts, double q) {
  uint64_t total = Total(counts);
  if (total == 0) return 0;
  uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total - 1));
  uint64_t seen = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (seen > rank) {
      // The middle of the bucket.
      double lo = static_cast<double>(Histogram::Lower(static_cast<int>(i)));
      double hi = static_cast<double>(Histogram::Lower(static_cast<int>(i) + 1));
      return i + 1 < static_cast<size_t>(Histogram::kBuckets) ? (lo + hi) / 2 : lo;
    }
  }
  return 0;
}

}  // namespace quorbex::bench
