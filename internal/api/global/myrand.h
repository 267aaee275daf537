#pragma once
// The process random source of the api and the db: seeded once from the system's cryptographic
// source; every use takes the lock around the generator.
#include <cstdint>
#include <functional>

namespace quorbex::api::global {

class Rand {
 public:
  explicit Rand(int64_t seed);
  // A uniform number in [0, 1).
  double Float64();
  // A uniform shuffle of n positions; swap(i, j) exchanges two of them.
  void Shuffle(int n, const std::function<void(int, int)>& swap);
  // A uniform number in [0, n), n > 0.
  int64_t Int63n(int64_t n);

 private:
  struct Impl;
  Impl* impl_;
};

// The process-wide source, made before main runs.
Rand& MyRand();

}  // namespace quorbex::api::global
