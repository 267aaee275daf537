#include "common/base/ksuid.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "common/base/log.h"

namespace quorbex::base {

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

}  // namespace

KsuidBytes MakeKsuid(int64_t unix_seconds, const std::array<uint8_t, 16>& payload) {
  KsuidBytes id{};
  const auto ts = static_cast<uint32_t>(unix_seconds - kKsuidEpoch);
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (size_t i = 0; i < 16; ++i) id[4 + i] = payload[i];
  return id;
}

int64_t KsuidTime(const KsuidBytes& id) {
  const uint32_t ts = (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) | (uint32_t{id[2]} << 8) | id[3];
  return int64_t{ts} + kKsuidEpoch;
}

std::string KsuidText(const KsuidBytes& id) {
  // The 160-bit number as five big-endian 32-bit limbs, divided by 62 digit by digit.
  uint32_t limbs[5];
  for (int i = 0; i < 5; ++i)
    limbs[i] = (uint32_t{id[4 * i]} << 24) | (uint32_t{id[4 * i + 1]} << 16) |
               (uint32_t{id[4 * i + 2]} << 8) | id[4 * i + 3];
  std::string text(kKsuidTextSize, '0');
  for (size_t pos = kKsuidTextSize; pos-- > 0;) {
    uint64_t rem = 0;
    for (uint32_t& limb : limbs) {
      const uint64_t cur = (rem << 32) | limb;
      limb = static_cast<uint32_t>(cur / 62);
      rem = cur % 62;
    }
    text[pos] = kDigits[rem];
  }
  return text;
}

Result<KsuidBytes> ParseKsuid(std::string_view text) {
  if (text.size() != kKsuidTextSize) return Error("ksuid: text is not 27 characters");
  uint32_t limbs[5] = {};
  for (char c : text) {
    const int d = digit_value(c);
    if (d < 0) return Error("ksuid: character outside the base-62 alphabet");
    uint64_t carry = static_cast<uint64_t>(d);
    for (int i = 4; i >= 0; --i) {
      const uint64_t cur = uint64_t{limbs[i]} * 62 + carry;
      limbs[i] = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry != 0) return Error("ksuid: value does not fit 20 bytes");
  }
  KsuidBytes id{};
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) id[4 * i + k] = static_cast<uint8_t>(limbs[i] >> (24 - 8 * k));
  return id;
}

namespace {

// Payloads come from a reserve of the random source's bytes that each thread draws in one call:
// the source takes a lock of the whole process for every call, and a node's threads, each making
// a text for every run, queued on it (eight threads took 4.9 us a call instead of 0.6). A forked
// child drops its parent's reserve, which would otherwise give both the same texts.
std::atomic<uint64_t> g_forks{0};

uint64_t Forks() {
  static const bool hooked = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)hooked;
  return g_forks.load(std::memory_order_relaxed);
}

struct Reserve {
  static constexpr size_t kPayloads = 64;
  uint8_t bytes[16 * kPayloads];
  size_t next = kPayloads;  // empty
  uint64_t forks = 0;

  void Take(std::array<uint8_t, 16>& out) {
    const uint64_t now = Forks();
    if (next == kPayloads || forks != now) {
      if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) log::fatal().msg("random source failed");
      next = 0;
      forks = now;
    }
    std::memcpy(out.data(), bytes + 16 * next, 16);
    std::memset(bytes + 16 * next, 0, 16);  // a payload handed out is not kept
    ++next;
  }
};

}  // namespace

std::string NewKSUID() {
  thread_local Reserve reserve;
  std::array<uint8_t, 16> payload;
  reserve.Take(payload);
  return KsuidText(MakeKsuid(static_cast<int64_t>(std::time(nullptr)), payload));
}

}  // namespace quorbex::base
