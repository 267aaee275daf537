// Logged-in WebSocket clients sending the heartbeat command ({}) and reading its answer, one in
// flight per connection, against the gateway (its session, registry and WebSocket layer, with a
// stand-in api node) and, in the same run with the same client load, Node's `ws` server echoing
// the same messages. Prints messages per second, latency percentiles and the ratio.
//
//   bench_gateway [-threads N] [-seconds S] [-conns 1,16,64,256]
//     N: the single-threaded contexts the gateway spreads client connections over (default 2;
//        1 compares thread for thread with Node's one JS thread)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/wsclient.h"
#include "internal/gateway/wsmgr/testing_gateway.h"

using namespace quorbex;
using namespace quorbex::wsmgr;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ClientFrame;
using bench::Connect;
using bench::Handshake;
using bench::ReadFrame;
using bench::SendAll;

struct LoadResult {
  double per_sec = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t errors = 0;
};

// `conns` connections, each one message in flight, for `seconds` after a warm-up.
LoadResult Load(uint16_t port, const char* path, int conns, double seconds, bool gateway_login) {
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<uint64_t> errors{0};
  std::vector<std::vector<uint32_t>> lat(conns);
  std::vector<uint64_t> counts(conns, 0);
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      int fd = Connect(port);
      std::string buf;
      bool ok = fd >= 0 && Handshake(fd, port, path);
      if (ok && gateway_login) {
        auto rec = wsmgr::testing::SignedLogin("bench" + std::to_string(i), "tok");
        ok = SendAll(fd, ClientFrame("x") + ClientFrame(codec::json::Marshal(rec))) && ReadFrame(fd, buf) &&
             ReadFrame(fd, buf);
      }
      ready.fetch_add(1);
      const std::string hb = ClientFrame("{}");
      lat[i].reserve(1 << 20);
      while (ok && !stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (!SendAll(fd, hb) || !ReadFrame(fd, buf)) {
          ok = false;
          break;
        }
        if (measuring.load(std::memory_order_relaxed)) {
          auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() / 1000.0;
          if (lat[i].size() < lat[i].capacity()) lat[i].push_back(static_cast<uint32_t>(us * 10));
          ++counts[i];
        }
      }
      if (!ok && !stop.load()) errors.fetch_add(1);
      if (fd >= 0) ::close(fd);
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  measuring.store(true);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring.store(false);
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop.store(true);
  for (auto& t : ts) t.join();
  LoadResult r;
  std::vector<uint32_t> all;
  uint64_t total = 0;
  for (int i = 0; i < conns; ++i) {
    total += counts[i];
    all.insert(all.end(), lat[i].begin(), lat[i].end());
  }
  std::sort(all.begin(), all.end());
  r.per_sec = total / elapsed;
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2] / 10.0;
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 10.0;
  }
  r.errors = errors.load();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  double seconds = 3;
  std::vector<int> conn_counts{1, 16, 64, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-threads") == 0) threads = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "-seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "-conns") == 0) {
      conn_counts.clear();
      for (const char* p = argv[i + 1]; *p;) {
        int n = std::atoi(p);
        if (n > 0) conn_counts.push_back(n);
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    }
  }
  auto npm = testsupport::RunProgram({QUORBEX_NPM_WS, QUORBEX_NODE_DIR}, std::chrono::seconds(300));
  if (npm.exit_code != 0) {
    std::fprintf(stderr, "cannot install Node's ws: %s\n", npm.output.c_str());
    return 1;
  }
  testsupport::Process node({"/usr/bin/env", std::string("NODE_PATH=") + QUORBEX_NODE_DIR + "/node_modules", "node",
                             QUORBEX_ECHO_JS});
  if (!node.wait_output("listening ", std::chrono::seconds(20))) {
    std::fprintf(stderr, "node echo server did not start: %s\n", node.output().c_str());
    return 1;
  }
  std::string out = node.output();
  uint16_t node_port = static_cast<uint16_t>(std::atoi(out.c_str() + out.find("listening ") + 10));

  // Client connections spread over `threads` contexts of one thread each; the heartbeat never
  // reaches the stand-in api, whose RPC side gets one thread of its own.
  wsmgr::testing::GatewayStandOptions gopt;
  gopt.io_threads = 1;
  gopt.conn_threads = threads;
  wsmgr::testing::GatewayStand g("json", {}, gopt);
  std::printf("gateway benchmark: heartbeat {} -> \"\" per connection, one in flight; gateway connection threads %d, "
              "Node ws echo (one JS thread); %.1f s per run, load average at start %s\n",
              threads, seconds, testsupport::ReadFile("/proc/loadavg").substr(0, 14).c_str());
  std::printf("%6s | %12s %9s %9s | %12s %9s %9s | %6s\n", "conns", "gateway/s", "p50 us", "p99 us", "node ws/s",
              "p50 us", "p99 us", "ratio");
  for (int conns : conn_counts) {
    LoadResult a = Load(g.port(), "/ws", conns, seconds, true);
    LoadResult b = Load(node_port, "/", conns, seconds, false);
    std::printf("%6d | %12.0f %9.1f %9.1f | %12.0f %9.1f %9.1f | %5.2fx%s\n", conns, a.per_sec, a.p50_us, a.p99_us,
                b.per_sec, b.p50_us, b.p99_us, b.per_sec > 0 ? a.per_sec / b.per_sec : 0.0,
                (a.errors || b.errors) ? " (errors)" : "");
    std::fflush(stdout);
  }
  return 0;
}
