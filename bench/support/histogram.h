#pragma once
// Latency histogram for benchmarks: log-linear buckets (32 per power of two, about 3 % wide) of
// microseconds, written by one thread and read by any (relaxed atomics), so a reporter can take
// interval snapshots while the load runs.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quorbex::bench {

class Histogram {
 public:
  static constexpr int kSub = 32;
  static constexpr int kBuckets = 40 * kSub;  // up to 2^40 us

  void Add(uint64_t us) { counts_[Index(us)].fetch_add(1, std::memory_order_relaxed); }
  // Plain copy of the counts (for differences between two moments).
  std::vector<uint64_t> Snapshot() const;

  static int Index(uint64_t us);
  // The lower bound of a bucket in microseconds.
  static uint64_t Lower(int index);

 private:
  std::array<std::atomic<uint64_t>, kBuckets> counts_{};
};

// Counts summed (or subtracted) bucket by bucket.
void AddInto(std::vector<uint64_t>& into, const std::vector<uint64_t>& from);
std::vector<uint64_t> Minus(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
uint64_t Total(const std::vector<uint64_t>& counts);
// The q-quantile (0..1) in microseconds of a bucket count vector (0 when empty).
double Quantile(const std::vector<uint64_t>& counts, double q);

}  // namespace quorbex::bench
