#pragma once
// WebSocket clients for benchmarks, on plain sockets: blocking helpers for the handshake and
// single frames (one thread per connection), and a load driver that runs many connections on a
// few threads with epoll, one message in flight per connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/histogram.h"

namespace quorbex::bench {

// A blocking TCP connection to 127.0.0.1:port with no-delay, or -1.
int Connect(uint16_t port);
bool SendAll(int fd, std::string_view b);
bool ReadAll(int fd, char* p, size_t n);
// A masked client text frame (zero mask: the bytes stay readable, the format is the same).
std::string ClientFrame(std::string_view payload);
// Reads one server frame (unmasked, uncompressed); its payload.
bool ReadFrame(int fd, std::string& out);
// The opening handshake on `path`; true on "101".
bool Handshake(int fd, uint16_t port, const char* path);

// One connection of a load: opened (handshake and whatever login it needs) with blocking calls,
// then driven without blocking.
struct LoadOptions {
  std::vector<uint16_t> ports;  // connection i goes to ports[i % size]
  int conns = 64;
  int threads = 2;  // client threads; each drives conns/threads connections
  // Opens connection `i` on a blocking socket already connected and upgraded; false on failure.
  std::function<bool(int fd, int i)> open;
  // The message connection `i` sends each time (a whole client frame).
  std::function<std::string(int i)> frame;
  // Whether a reply payload counts as a success.
  std::function<bool(std::string_view payload)> ok;
  // Whether a frame is a push (a change of a watched value) rather than the reply; pushes are
  // counted and otherwise ignored. Null: no frame is a push.
  std::function<bool(std::string_view payload)> push;
};

// A running load: connections open at Start, messages flow until Stop; counts and latencies
// (microseconds, from the send to the whole reply) can be read at any time.
class Load {
 public:
  explicit Load(LoadOptions o);
  ~Load();  // Stop()
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Opens every connection (each bounded by socket time-outs of 30 s, all of them by two
  // minutes), then starts sending on all of them at once. Returns the number that opened.
  int Start();
  void Stop();

  struct Snapshot {
    uint64_t ok = 0;      // replies that counted as a success
    uint64_t failed = 0;  // replies that did not, and connections lost
    uint64_t pushes = 0;  // push frames received
    std::vector<uint64_t> latency;  // Histogram counts of the successful replies
  };
  // Totals since Start.
  Snapshot Take() const;

 private:
  struct Worker;
  void Run(Worker& w);
  LoadOptions o_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> stop_{false}, go_{false};
  std::atomic<int> opened_{0}, done_opening_{0};
};

// The rate, quantiles and failures between two snapshots over `seconds`.
struct Figures {
  double per_sec = 0, p50_us = 0, p99_us = 0, pushes_per_sec = 0;
  uint64_t failed = 0;
};
Figures Between(const Load::Snapshot& a, const Load::Snapshot& b, double seconds);

}  // namespace quorbex::bench
