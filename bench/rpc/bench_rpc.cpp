// Echo calls of a 100-byte body over loopback, beside redis-benchmark's PING against a
// redis-server that this program starts on a free port: unpipelined with as many clients as
// there are calls in flight, and pipelined at the same connections and calls in flight.
//
//   bench_rpc [-seconds 3] [-server-threads 2] [-client-threads 2] [-nodelay] [-wait] [-strand]
//             [-shared] [-nospin] [-only N] [-noredis] [-coroutine] [-threads 8] [-thread-inflight 64]
//
//   default   both sides on rpc::IoPool, one thread per I/O context, accepted connections spread
//             over the server's contexts and dialled ones over the client's, as the programs do
//   -shared   one io_context run by several threads on each side (connections on strands)
//   -nospin   pool threads sleep at once when out of work (default: rpc::SpareCoreSpin)
//   -nodelay  keep TCP no-delay on (the default connect hook switches it off)
//   -wait     waiting calls without time-out instead of timed calls
//   -strand   handlers on the connection's strand instead of anywhere on the pool (-shared)
//   -only N   run only shape N (0: 1x64, 1: 16x16, 2: 8 caller threads on one client)
//   -noredis  leave Redis out (for profiling the RPC side alone)
//   -coroutine  the echo handler as a coroutine (Handle) instead of an immediate one (HandleNow)
//   -threads N, -thread-inflight M  the third shape's caller threads and calls in flight in all
//
// The third shape is the api's: blocking script threads (8 here) calling through one shared
// client with rpc::Start, 8 calls in flight each (-threads 64 -thread-inflight 64: one each, as
// scripts waiting on one db call).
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
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.h"
#include "common/rpc/blocking.h"
#include "common/rpc/client.h"
#include "common/rpc/iopool.h"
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
  bool shared = false;   // one multi-threaded io_context a side instead of the I/O pool
  bool spin = true;      // pool threads poll a while before sleeping (rpc::SpareCoreSpin)
  int only = -1;
  bool redis = true;
  bool coroutine = false;  // the echo handler as a coroutine instead of an immediate handler
  int threads = 8;          // the third shape's caller threads
  int thread_inflight = 64;  // and its calls in flight, shared evenly among them
};

using quorbex::testsupport::FreePort;
using quorbex::testsupport::WaitConnectable;

std::chrono::microseconds Spin(const Options& o, int threads) {
  return o.spin ? rpc::SpareCoreSpin(static_cast<size_t>(threads)) : std::chrono::microseconds(0);
}

// The I/O threads of one side: a pool of single-threaded contexts, or one shared context.
class Side {
 public:
  Side(const Options& o, int threads) : shared_(o.shared) {
    if (shared_) {
      work_.emplace(io_.get_executor());
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    } else {
      pool_ = std::make_unique<rpc::IoPool>(static_cast<size_t>(threads), Spin(o, threads));
    }
  }
  ~Side() {
    if (pool_) pool_->Stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Where the i-th connection lives.
  rpc::Executor at(size_t i) { return shared_ ? io_.get_executor() : pool_->at(i).get_executor(); }
  bool one_thread() const { return !shared_; }
  rpc::IoPool* pool() { return pool_.get(); }

 private:
  bool shared_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<rpc::IoPool> pool_;
};

// The child: an RPC server with one echo handler, until killed.
[[noreturn]] void ServeEcho(uint16_t port, const Options& o) {
  Side side(o, o.server_threads);
  // As the programs do: the accept loop on a context of its own, connections spread over the pool;
  // with -shared everything on the one shared context.
  asio::io_context accept_io;
  rpc::Executor server_ex = side.pool() ? accept_io.get_executor() : side.at(0);
  auto server = rpc::Server::Create(server_ex);
  if (side.pool()) server->SpreadConnections(side.pool()->executors());
  if (o.nodelay) server->OnConnect([](rpc::ClientPtr) -> rpc::Task<void> { co_return; });
  server->RunOnConnectionStrand(o.strand);
  if (o.coroutine) {
    server->Handle("/echo", [](rpc::Context& c) -> rpc::Task<void> { co_await c.Reply(c.body()); });
  } else {
    server->HandleNow("/echo", [](rpc::Context& c) { c.ReplyNow(c.body()); });
  }
  auto a = rpc::Server::Listen(server_ex, "127.0.0.1:" + std::to_string(port));
  if (!a) {
    std::fprintf(stderr, "listen: %s\n", a.error().text().c_str());
    std::_Exit(2);
  }
  asio::co_spawn(server_ex, server->Serve(std::move(a.value())), asio::detached);
  auto work = asio::make_work_guard(accept_io);
  accept_io.run();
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

// Latencies in 100 ns units.
Figures Summarise(std::vector<std::vector<uint32_t>>& lat, double seconds) {
  std::vector<uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figures f;
  if (all.empty()) return f;
  f.rate = static_cast<double>(all.size()) / seconds;
  auto pct = [&](double p) {
    size_t i = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    std::nth_element(all.begin(), all.begin() + static_cast<long>(i), all.end());
    return all[i] / 10000.0;  // 100 ns units to ms
  };
  f.p50_ms = pct(0.50);
  f.p99_ms = pct(0.99);
  return f;
}

uint32_t Units(Clock::duration d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
}

// One caller: back-to-back echo calls until `end`, latencies kept from `start` on.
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
    if (t0 >= start) out->push_back(Units(t1 - t0));
  }
}

std::vector<rpc::ClientPtr> DialAll(Side& side, uint16_t port, int conns) {
  std::vector<rpc::ClientPtr> clients;
  for (int i = 0; i < conns; ++i) {
    clients.push_back(rpc::ARPCDial(side.at(static_cast<size_t>(i)), "127.0.0.1:" + std::to_string(port),
                                    side.one_thread()));
  }
  return clients;
}

void SetDefaults(const Options& o) {
  if (o.nodelay) rpc::DefaultHandlers().OnConnect([](rpc::ClientPtr) -> rpc::Task<void> { co_return; });
  rpc::DefaultHandlers().RunOnConnectionStrand(o.strand);
}

Figures RpcEcho(uint16_t port, int conns, int inflight, const Options& o) {
  SetDefaults(o);
  Side side(o, o.client_threads);
  std::vector<rpc::ClientPtr> clients = DialAll(side, port, conns);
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
      rpc::ClientPtr cli = clients[static_cast<size_t>(c)];
      done.push_back(asio::co_spawn(cli->executor(), Caller(cli, out, &body, start, end, &failures, o.waiting),
                                    asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  for (auto& c : clients) c->Stop();
  if (failures) std::fprintf(stderr, "rpc: %d failed calls\n", failures.load());
  return Summarise(lat, o.seconds);
}

// Blocking caller threads sharing one client, each keeping `per_thread` calls in flight through
// rpc::Start, as script threads do.
Figures RpcThreads(uint16_t port, int threads, int per_thread, const Options& o) {
  SetDefaults(o);
  Side side(o, o.client_threads);
  rpc::ClientPtr cli = DialAll(side, port, 1).front();
  const std::string body(100, 'x');
  const auto start = Clock::now() + std::chrono::milliseconds(300);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(threads));
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      auto& out = lat[static_cast<size_t>(t)];
      out.reserve(1 << 18);
      struct Slot {
        std::string resp;
        rpc::Pending f;
        Clock::time_point t0;
      };
      std::vector<Slot> slots(static_cast<size_t>(per_thread));
      auto launch = [&](Slot& s) {
        s.t0 = Clock::now();
        s.f = rpc::Start(cli, "/echo", body, &s.resp, o.waiting ? std::nullopt
                                                                    : std::optional<rpc::Duration>(std::chrono::seconds(5)));
      };
      for (auto& s : slots) launch(s);
      for (size_t i = 0;; i = (i + 1) % slots.size()) {
        Slot& s = slots[i];
        quorbex::Error e = s.f.Wait();
        auto t1 = Clock::now();
        if (e || s.resp.size() != body.size()) ++failures;
        else if (s.t0 >= start) out.push_back(Units(t1 - s.t0));
        if (t1 >= end) {
          for (size_t k = 1; k < slots.size(); ++k) slots[(i + k) % slots.size()].f.Wait();
          break;
        }
        launch(s);
      }
    });
  }
  for (auto& t : ts) t.join();
  cli->Stop();
  if (failures) std::fprintf(stderr, "rpc: %d failed calls\n", failures.load());
  return Summarise(lat, o.seconds);
}

// Runs redis-benchmark's PING_MBULK test (the RESP form of PING) for `requests` requests and
// returns its figures; all zero when it failed or ran past `limit_s` seconds (then it is killed).
Figures RedisPingN(uint16_t port, int clients, int pipeline, long requests, long limit_s) {
  std::string cmd = "timeout -s KILL " + std::to_string(limit_s) + " redis-benchmark -h 127.0.0.1 -p " +
                    std::to_string(port) + " -t ping_mbulk -c " + std::to_string(clients) + " -P " +
                    std::to_string(pipeline) + " -n " + std::to_string(requests) + " --csv 2>/dev/null";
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

// About `seconds` of redis-benchmark at the given shape. The request count comes from Redis's own
// rate in a short first run, not from the RPC side's: unpipelined, redis-benchmark's one thread
// costs it some 20 us per request on this virtual machine, so a count sized from the RPC rate of
// a quiet machine (a million calls a second and more) kept that step going for many minutes.
Figures RedisPing(uint16_t port, int clients, int pipeline, double seconds) {
  const long batch = static_cast<long>(clients) * pipeline;
  Figures probe = RedisPingN(port, clients, pipeline, std::max<long>(20000, 20 * batch), 60);
  if (probe.rate <= 0) return probe;
  long n = std::max<long>(static_cast<long>(probe.rate * seconds), 4 * batch);
  return RedisPingN(port, clients, pipeline, n, static_cast<long>(10 * seconds) + 60);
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
    else if (a == "-shared") o.shared = true;
    else if (a == "-nospin") o.spin = false;
    else if (a == "-only") o.only = std::atoi(next().c_str());
    else if (a == "-noredis") o.redis = false;
    else if (a == "-coroutine") o.coroutine = true;
    else if (a == "-threads") o.threads = std::max(1, std::atoi(next().c_str()));
    else if (a == "-thread-inflight") o.thread_inflight = std::max(1, std::atoi(next().c_str()));
    else {
      std::fprintf(stderr, "usage: bench_rpc [-seconds S] [-server-threads N] [-client-threads N] [-nodelay] [-wait] "
                           "[-strand] [-shared] [-nospin] [-only N] [-noredis] [-coroutine] [-threads N] "
                           "[-thread-inflight M]\n");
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

  std::printf("rpc echo (100-byte body, %s, handlers %s) vs redis PING_MBULK; rpc server %d threads, client %d threads, %s, %s\n",
              o.waiting ? "waiting calls" : "timed calls", o.strand ? "on the connection's strand" : "on the pool",
              o.server_threads, o.client_threads,
              o.shared ? "one shared io_context a side" : o.spin ? "I/O pools (polling as SpareCoreSpin says)" : "I/O pools (no polling)",
              o.nodelay ? "no-delay on" : "default connect hook (no-delay off)");
  struct Shape {
    int conns, inflight, threads;  // threads > 0: that many caller threads on one client
  } shapes[] = {{1, 64, 0}, {16, 16, 0}, {1, std::max(o.thread_inflight, o.threads) / o.threads * o.threads, o.threads}};
  for (int si = 0; si < 3; ++si) {
    if (o.only >= 0 && o.only != si) continue;
    const Shape& s = shapes[si];
    int total = s.conns * s.inflight;
    Figures r;
    if (s.threads > 0) {
      std::printf("%d caller threads sharing 1 connection, %d calls in flight each (%d in flight):\n", s.threads,
                  s.inflight / s.threads, total);
      r = RpcThreads(rpc_port, s.threads, s.inflight / s.threads, o);
    } else {
      std::printf("%d connection(s) x %d calls in flight (%d in flight):\n", s.conns, s.inflight, total);
      r = RpcEcho(rpc_port, s.conns, s.inflight, o);
    }
    Print("rpc echo", r);
    if (!o.redis) continue;
    Figures plain = RedisPing(redis_port, total, 1, o.seconds);
    Figures piped = RedisPing(redis_port, s.conns, s.inflight, o.seconds);
    char name[96];
    std::snprintf(name, sizeof name, "redis PING, %d clients", total);
    Print(name, plain);
    std::snprintf(name, sizeof name, "redis PING, %d clients x pipeline %d", s.conns, s.inflight);
    Print(name, piped);
    std::printf("  ratio rpc/redis: %.2f (unpipelined, same calls in flight), %.2f (pipelined, same connections and calls in flight)\n",
                plain.rate > 0 ? r.rate / plain.rate : 0, piped.rate > 0 ? r.rate / piped.rate : 0);
    std::fflush(stdout);
  }
  StopChild(rpc_pid);
  StopChild(redis_pid);
  return 0;
}
