// Echo calls of a 100-byte body over loopback, beside redis-benchmark's PING against a
// redis-server that this program starts on a free port, at the same number of calls in flight.
//
//   bench_rpc [-seconds 3] [-server-threads 2] [-client-threads 2] [-nodelay] [-wait] [-strand]
//
//   -nodelay  keep TCP no-delay on (the default connect hook switches it off)
//   -wait     waiting calls without time-out instead of timed calls
//   -strand   handlers on the connection's strand instead of anywhere on the pool
//
// The RPC server runs in a child process, as redis-server does, so neither side shares a
// process with the load generator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.h"
#include "common/rpc/client.h"
#include "common/rpc/dial.h"
#include "common/rpc/server.h"
#include "tests/support/process.h"

namespace rpc = quorbex::rpc;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  double seconds = 3;
  int server_threads = 2;
  int client_threads = 2;
  bool nodelay = false;
  bool strand = false;   // handlers on the connection's strand
  bool waiting = false;  // waiting calls (no time-out), as the api calls the db
};

using quorbex::testsupport::FreePort;
using quorbex::testsupport::WaitConnectable;

void RunThreads(asio::io_context& io, int n) {
  std::vector<std::thread> ts;
  for (int i = 1; i < n; ++i) ts.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : ts) t.join();
}

// The child: an RPC server with one echo handler, until killed.
[[noreturn]] void ServeEcho(uint16_t port, const Options& o) {
  asio::io_context io;
  auto server = rpc::Server::Create(io.get_executor());
  if (o.nodelay) server->OnConnect([](rpc::ClientPtr) -> rpc::Task<void> { co_return; });
  server->RunOnConnectionStrand(o.strand);
  server->Handle("/echo", [](rpc::Context& c) -> rpc::Task<void> { co_await c.Reply(c.body()); });
  auto a = rpc::Server::Listen(io.get_executor(), "127.0.0.1:" + std::to_string(port));
  if (!a) {
    std::fprintf(stderr, "listen: %s\n", a.error().text().c_str());
    std::_Exit(2);
  }
  asio::co_spawn(io, server->Serve(std::move(a.value())), asio::detached);
  auto work = asio::make_work_guard(io);
  RunThreads(io, o.server_threads);
  std::_Exit(0);
}

pid_t StartChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::_Exit(0);
  }
  return pid;
}

void StopChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

struct Figures {
  double rate = 0;  // calls per second
  double p50_ms = 0, p99_ms = 0;
};

// One caller: back-to-back echo calls until `end`, latencies (100 ns units) kept from `start` on.
rpc::Task<void> Caller(rpc::ClientPtr cli, std::vector<uint32_t>* out, const std::string* body, Clock::time_point start,
                       Clock::time_point end, std::atomic<int>* failures, bool waiting) {
  std::string resp;
  for (;;) {
    auto t0 = Clock::now();
    if (t0 >= end) break;
    quorbex::Error e;
    if (waiting) {
      e = co_await cli->Go("/echo", *body, resp);
    } else {
      e = co_await cli->Call("/echo", *body, resp, std::chrono::seconds(5));
    }
    auto t1 = Clock::now();
    if (e || resp.size() != body->size()) {
      ++*failures;
      continue;
    }
    if (t0 >= start) {
      out->push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 100));
    }
  }
}

Figures RpcEcho(uint16_t port, int conns, int inflight, const Options& o) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.client_threads; ++i) threads.emplace_back([&] { io.run(); });
  if (o.nodelay) rpc::DefaultHandlers().OnConnect([](rpc::ClientPtr) -> rpc::Task<void> { co_return; });
  rpc::DefaultHandlers().RunOnConnectionStrand(o.strand);

  std::vector<rpc::ClientPtr> clients;
  for (int i = 0; i < conns; ++i) {
    clients.push_back(rpc::ARPCDial(io.get_executor(), "127.0.0.1:" + std::to_string(port)));
  }
  const std::string body(100, 'x');
  const auto warm = std::chrono::milliseconds(300);
  const auto start = Clock::now() + warm;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns * inflight));
  std::atomic<int> failures{0};
  std::vector<std::future<void>> done;
  for (int c = 0; c < conns; ++c) {
    for (int k = 0; k < inflight; ++k) {
      auto* out = &lat[static_cast<size_t>(c * inflight + k)];
      out->reserve(1 << 16);
      done.push_back(asio::co_spawn(io, Caller(clients[static_cast<size_t>(c)], out, &body, start, end, &failures, o.waiting),
                                    asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  for (auto& c : clients) c->Stop();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (failures) std::fprintf(stderr, "rpc: %d failed calls\n", failures.load());

  std::vector<uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figures f;
  if (all.empty()) return f;
  f.rate = static_cast<double>(all.size()) / o.seconds;
  auto pct = [&](double p) {
    size_t i = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    std::nth_element(all.begin(), all.begin() + static_cast<long>(i), all.end());
    return all[i] / 10000.0;  // 100 ns units to ms
  };
  f.p50_ms = pct(0.50);
  f.p99_ms = pct(0.99);
  return f;
}

// Runs redis-benchmark and returns its PING_MBULK figures (the RESP form of PING).
Figures RedisPing(uint16_t port, int clients, int pipeline, long requests) {
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -t ping -c " +
                    std::to_string(clients) + " -P " + std::to_string(pipeline) + " -n " + std::to_string(requests) +
                    " --csv 2>/dev/null";
  Figures f;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return f;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    if (std::strncmp(line, "\"PING_MBULK\"", 12) != 0) continue;
    double rps, avg, mn, p50, p95, p99;
    if (std::sscanf(line, "\"PING_MBULK\",\"%lf\",\"%lf\",\"%lf\",\"%lf\",\"%lf\",\"%lf\"", &rps, &avg, &mn, &p50, &p95, &p99) == 6) {
      f.rate = rps;
      f.p50_ms = p50;
      f.p99_ms = p99;
    }
  }
  ::pclose(p);
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("  %-44s %12.0f calls/s   p50 %6.3f ms   p99 %6.3f ms\n", name, f.rate, f.p50_ms, f.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "-seconds") o.seconds = std::atof(next().c_str());
    else if (a == "-server-threads") o.server_threads = std::atoi(next().c_str());
    else if (a == "-client-threads") o.client_threads = std::atoi(next().c_str());
    else if (a == "-nodelay") o.nodelay = true;
    else if (a == "-wait") o.waiting = true;
    else if (a == "-strand") o.strand = true;
    else {
      std::fprintf(stderr, "usage: bench_rpc [-seconds S] [-server-threads N] [-client-threads N] [-nodelay] [-wait] [-strand]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  quorbex::log::set_sink([](std::string_view) {});  // connection chatter is not the point here

  uint16_t rpc_port = FreePort();
  pid_t rpc_pid = StartChild([&] { ServeEcho(rpc_port, o); });
  uint16_t redis_port = FreePort();
  pid_t redis_pid = StartChild([&] {
    std::string port = std::to_string(redis_port);
    ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--logfile", "/dev/null", static_cast<char*>(nullptr));
    std::perror("redis-server");
    std::_Exit(127);
  });
  if (!WaitConnectable(rpc_port, std::chrono::seconds(5)) || !WaitConnectable(redis_port, std::chrono::seconds(5))) {
    std::fprintf(stderr, "bench_rpc: a server did not come up\n");
    StopChild(rpc_pid);
    StopChild(redis_pid);
    return 1;
  }

  std::printf("rpc echo (100-byte body, %s, handlers %s) vs redis PING_MBULK; rpc server %d threads, client %d threads, %s\n",
              o.waiting ? "waiting calls" : "timed calls", o.strand ? "on the connection's strand" : "on the pool",
              o.server_threads, o.client_threads, o.nodelay ? "no-delay on" : "default connect hook (no-delay off)");
  struct Shape {
    int conns, inflight;
  } shapes[] = {{1, 64}, {16, 16}};
  for (const auto& s : shapes) {
    int total = s.conns * s.inflight;
    std::printf("%d connection(s) x %d calls in flight (%d in flight):\n", s.conns, s.inflight, total);
    Figures r = RpcEcho(rpc_port, s.conns, s.inflight, o);
    Figures plain = RedisPing(redis_port, total, 1, std::max<long>(100000, static_cast<long>(r.rate * o.seconds)));
    Figures piped = RedisPing(redis_port, s.conns, s.inflight, std::max<long>(1000000, static_cast<long>(r.rate * o.seconds * 4)));
    Print("rpc echo", r);
    char name[96];
    std::snprintf(name, sizeof name, "redis PING, %d clients", total);
    Print(name, plain);
    std::snprintf(name, sizeof name, "redis PING, %d clients x pipeline %d", s.conns, s.inflight);
    Print(name, piped);
    std::printf("  ratio rpc/redis: %.2f (same calls in flight), %.2f (same connections and pipeline)\n",
                plain.rate > 0 ? r.rate / plain.rate : 0, piped.rate > 0 ? r.rate / piped.rate : 0);
  }
  StopChild(rpc_pid);
  StopChild(redis_pid);
  return 0;
}
