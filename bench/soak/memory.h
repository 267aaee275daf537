#pragma once
// The soak run's memory rule. A process's resident memory is flat when its last sample exceeds
// its baseline (the first sample, taken once every client is logged in and has run for 10 s) by
// at most 10 % of the baseline plus 4 MiB. Growth beyond that during a steady load is what a
// leak of per-call or per-message memory looks like; the allowance covers allocator and page
// cache noise that is not proportional to the calls made.
#include <string>
#include <vector>

namespace quorbex::bench {

// Resident KiB of one process at each sample, oldest first.
struct MemoryCurve {
  std::string name;
  std::vector<long> kib;
};

struct FlatVerdict {
  bool judged = false;  // at least two samples
  bool flat = true;
  long baseline = 0, last = 0, allowed = 0;  // KiB
};

FlatVerdict Judge(const MemoryCurve& c);
// The rule in words, for the report.
std::string FlatRule();

}  // namespace quorbex::bench
