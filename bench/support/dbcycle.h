#pragma once
// The bare db cycle of the benchmarks: get-and-lock of one sub-key, then put-and-unlock of a new
// value, by hand over an RPC client of a db node, from coroutines on an IoPool; one cycle in
// flight per caller, each caller with an ID of its own.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/histogram.h"
#include "common/rpc/client.h"
#include "common/rpc/iopool.h"

namespace quorbex::bench {

struct Counter {
  std::atomic<long> ok{0}, failed{0};
  std::atomic<int> running{0};
  // Latencies of the successful operations, once `measuring` is set; one histogram per caller
  // slot (callers % size) so that no two threads write the same one.
  std::vector<Histogram>* hists = nullptr;
  std::atomic<bool> measuring{false};
};

// One caller: cycles on `key`/`sub` of `id` over `db` until `stop`.
rpc::Task<void> DbCycleLoop(rpc::ClientPtr db, std::string id, std::string key, std::string sub,
                            const std::atomic<bool>& stop, Counter& n, int slot);

struct Measured {
  double per_sec = 0;
  double cpu_us_per_op = 0;  // this process's CPU time per operation (its peers are other processes)
  double p50_us = 0, p99_us = 0;
  long failed = 0;
};

// A caller's coroutine: (id, stop, counter, slot).
using Loop = std::function<rpc::Task<void>(std::string, const std::atomic<bool>&, Counter&, int)>;

// Spawns `callers` loops (caller i on context i of `pool`, with ids[i]), warms up 300 ms, then
// measures for `seconds`, and waits for every loop to end.
Measured MeasureLoops(rpc::IoPool& pool, int callers, double seconds, const std::vector<std::string>& ids,
                      const Loop& loop);

// CPU seconds of this process so far (all threads).
double CpuSeconds();

}  // namespace quorbex::bench
