#include "modbridge/utils/linktag.h"

#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

namespace quorbex::modbridge {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(kAlphabet.size() == 62);
constexpr int kGroupBits = 6;
constexpr uint64_t kGroupMask = (1u << kGroupBits) - 1;
constexpr int kGroupsPerDraw = 63 / kGroupBits;  // 10; the top 3 bits are never used

class LockedSource final : public Int63Source {
 public:
  LockedSource()
      : gen_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count())) {}
  int64_t Int63() override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int64_t>(gen_() >> 1);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// Made at program start, like the rest of the package's state.
[[maybe_unused]] Int63Source& kStartSource = LinkTagSource();

}  // namespace

Int63Source& LinkTagSource() {
  static LockedSource source;
  return source;
}

std::string RandStringBytesMaskImprSrcUnsafe(int n, Int63Source& source) {
  if (n < 0) throw std::invalid_argument("RandStringBytesMaskImprSrcUnsafe: negative length");
  std::string b(static_cast<size_t>(n), '\0');
  uint64_t cache = static_cast<uint64_t>(source.Int63());
  int remain = kGroupsPerDraw;
  for (int i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = static_cast<uint64_t>(source.Int63());
      remain = kGroupsPerDraw;
    }
    const uint64_t idx = cache & kGroupMask;
    if (idx < kAlphabet.size()) {
      b[static_cast<size_t>(i)] = kAlphabet[idx];
      --i;
    }
    cache >>= kGroupBits;
    --remain;
  }
  return b;
}

std::string RandStringBytesMaskImprSrcUnsafe(int n) {
  return RandStringBytesMaskImprSrcUnsafe(n, LinkTagSource());
}

std::string NewBase62UUID() { return RandStringBytesMaskImprSrcUnsafe(22); }

}  // namespace quorbex::modbridge
