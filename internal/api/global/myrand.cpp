/*
 * One mutex-guarded 64-bit Mersenne Twister, built during static initialization, serves callers on
 * different threads in turn.
 */
#include "internal/api/global/myrand.h"

#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <random>

namespace quorbex::api::global {

struct Rand::Impl {
  std::mutex mu;
  std::mt19937_64 gen;
};

Rand::Rand(int64_t seed) : impl_(new Impl) { impl_->gen.seed(static_cast<uint64_t>(seed)); }

double Rand::Float64() {
  std::lock_guard lk(impl_->mu);
  // 53 random bits give every representable step of [0, 1).
  return static_cast<double>(impl_->gen() >> 11) * 0x1.0p-53;
}

int64_t Rand::Int63n(int64_t n) {
  std::lock_guard lk(impl_->mu);
  // The distribution includes both ends, hence n - 1: n = 6 yields 0 to 5.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(impl_->gen);
}

void Rand::Shuffle(int n, const std::function<void(int, int)>& swap) {
  // Held for the whole shuffle, so swap must not draw from this same Rand: the mutex is not
  // recursive.
  std::lock_guard lk(impl_->mu);
  // Fisher-Yates from the top; j may equal i, and n below 2 makes no swap.
  for (int i = n - 1; i > 0; --i) {
    int j = static_cast<int>(std::uniform_int_distribution<int>(0, i)(impl_->gen));
    swap(i, j);
  }
}

namespace {
int64_t initial_seed() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) == 1) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];  // little-endian
    return static_cast<int64_t>(v);
  }
  return static_cast<int64_t>(std::random_device{}());
}
Rand g_rand(initial_seed());
}  // namespace

Rand& MyRand() { return g_rand; }

}  // namespace quorbex::api::global
