// Lock, read, modify and write one value per cycle, over loopback, from N client coroutines:
// the db node (get-and-lock then put-and-unlock; a put is answered once its change is synced),
// Redis (SET NX lock, HGET, HSET, DEL) and PostgreSQL (SELECT ... FOR UPDATE and UPDATE in one
// transaction), on spread IDs and on one hot ID, at 1, 16 and 256 sessions. Each peer runs in
// two modes: durable (Redis appendfsync always, PostgreSQL synchronous_commit on: a write is on
// disk when it is answered, as the node's is) and not (appendfsync everysec, synchronous_commit
// off: up to a second of acknowledged writes lost on a crash). Every peer runs in its own
// process, started and stopped here.
//
//   bench_db [-seconds 2] [-ids 100000] [-sessions 1,16,256] [-threads 1] [-peers db,redis,postgresql]
//            [-modes durable,lazy] [-dbbin PATH]
//
// -threads: client I/O threads, shared by all peers (one, like redis-benchmark, by default).
// -peers: which of the three to run. -modes: which peer modes to run. -dbbin: another build of
// the db program (to compare two builds in one sitting).
// The summary also shows the db's cycles per loopback round trip (a plain blocking TCP ping-pong
// of one byte, measured before the runs). One session needs two round trips per cycle.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.h"
#include "common/rpc/client.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "modbridge/api/api.h"
#include "tests/support/process.h"

namespace rpc = quorbex::rpc;
namespace asio = boost::asio;
using namespace quorbex::modbridge;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

namespace {

struct Options {
  double seconds = 2;
  int ids = 100000;
  std::vector<int> sessions{1, 16, 256};
  int threads = 1;  // client I/O threads
  std::string peers = "db,redis,postgresql";
  std::string modes = "durable,lazy";
  std::string dbbin = QUORBEX_DB_BIN;
  static bool In(const std::string& list, std::string_view p) {
    return ("," + list + ",").find("," + std::string(p) + ",") != std::string::npos;
  }
  bool Runs(std::string_view p) const { return In(peers, p); }
  bool RunsMode(bool durable) const { return In(modes, durable ? "durable" : "lazy"); }
};

using quorbex::testsupport::FreePort;
using quorbex::testsupport::WaitConnectable;

// Runs argv in `cwd` with output to `log`; returns the child's pid. `user` (when not empty) is
// the account the child runs as (PostgreSQL refuses to run as root).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log,
            const std::string& user = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) std::_Exit(126);
    FILE* f = std::fopen(log.c_str(), "a");
    if (f) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    if (!user.empty()) {
      passwd* pw = ::getpwnam(user.c_str());
      if (!pw || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) std::_Exit(125);
    }
    // A benchmark that dies leaves no peer running (set after the change of user, which clears
    // it). PostgreSQL takes SIGQUIT as its immediate stop.
    ::prctl(PR_SET_PDEATHSIG, user.empty() ? SIGKILL : SIGQUIT);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void StopChild(pid_t pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  WaitChild(pid);
}

struct Figures {
  double rate = 0;  // cycles per second
  double p50_us = 0, p99_us = 0;
  long failures = 0;
};

// Drives `sessions` coroutines, each looping `cycle(session, id)` until the end; latencies are
// kept after a warm-up.
using Cycle = std::function<asio::awaitable<bool>(int session, int id)>;

// The client side: I/O contexts run by one thread each (no polling). Connection i lives on context
// i (modulo their number), and a session runs on the context of the connection it uses, so that
// no peer's replies cross threads on the client side. Session s uses connection s % conns.
Figures Drive(rpc::IoPool& pool, int conns, int sessions, int ids, bool hot, double seconds, const Cycle& cycle) {
  const auto start = Clock::now() + std::chrono::milliseconds(300);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::vector<uint32_t>> lat(sessions);
  std::atomic<long> failures{0};
  std::atomic<int> running{sessions};
  for (int s = 0; s < sessions; ++s) {
    asio::co_spawn(
        pool.at(static_cast<size_t>(s % conns)),
        [&, s]() -> asio::awaitable<void> {
          std::mt19937 rng(static_cast<unsigned>(s * 7919 + 1));
          std::uniform_int_distribution<int> pick(0, ids - 1);
          for (;;) {
            auto t0 = Clock::now();
            if (t0 >= end) break;
            int id = hot ? -1 : pick(rng);
            bool ok = co_await cycle(s, id);
            auto t1 = Clock::now();
            if (!ok) {
              ++failures;
              continue;
            }
            if (t0 >= start) {
              lat[s].push_back(static_cast<uint32_t>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 100));
            }
          }
          --running;
        },
        asio::detached);
  }
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rate = static_cast<double>(all.size()) / seconds;
  f.p50_us = all[all.size() / 2] / 10.0;
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 10.0;
  return f;
}

std::string IdText(int id) { return id < 0 ? std::string("hot") : "id" + std::to_string(id); }

long NextValue(std::string_view v) { return v.empty() ? 1 : std::atol(std::string(v).c_str()) + 1; }

// ---- the db node ---------------------------------------------------------------------------

struct DbPeer {
  std::vector<rpc::ClientPtr> conns;
  Cycle cycle() {
    return [this](int s, int id) -> asio::awaitable<bool> {
      auto& c = conns[static_cast<size_t>(s) % conns.size()];
      std::string ids = IdText(id);
      GetAndLockRequ g;
      auto gk = std::make_shared<GetRequKey>();
      auto gs = std::make_shared<GetRequSub>();
      gs->SubVal = {"f"};
      gk->KeySub["k"] = gs;
      g.IDKey[ids] = gk;
      GetAndLockResp gr;
      if (quorbex::Error e = co_await c->Go("/GetAndLock", g, gr)) co_return false;
      std::string v;
      if (auto it = gr.IDKey.find(ids); it != gr.IDKey.end() && it->second) {
        if (auto ks = it->second->KeySub.find("k"); ks != it->second->KeySub.end() && ks->second) {
          v = ks->second->SubVal["f"];
        }
      }
      PutAndUnlockRequ p;
      auto pk = std::make_shared<PutRequKey>();
      auto ps = std::make_shared<PutRequSub>();
      ps->SubVal["f"] = std::to_string(NextValue(v));
      pk->KeySub["k"] = ps;
      p.IDKey[ids] = pk;
      PutAndUnlockResp pr;
      if (quorbex::Error e = co_await c->Go("/PutAndUnlock", p, pr)) co_return false;
      co_return true;
    };
  }
};

// ---- Redis ----------------------------------------------------------------------------------

struct RedisConn {
  explicit RedisConn(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  asio::streambuf buf;

  template <class... A>
  static std::string Command(const A&... args) {
    std::string out = "*" + std::to_string(sizeof...(args)) + "\r\n";
    auto one = [&](std::string_view a) {
      out += "$" + std::to_string(a.size()) + "\r\n";
      out.append(a);
      out += "\r\n";
    };
    (one(args), ...);
    return out;
  }
  // A blocking command before the runs (the I/O threads do not use the socket yet).
  std::string CallNow(const std::string& cmd) {
    asio::write(sock, asio::buffer(cmd));
    size_t n = asio::read_until(sock, buf, "\r\n");
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 2);
    buf.consume(n);
    return line;
  }
  // Sends one command and reads one reply: its first line, and the bulk text if any.
  asio::awaitable<std::pair<std::string, std::string>> Call(std::string cmd) {
    co_await asio::async_write(sock, asio::buffer(cmd), asio::use_awaitable);
    size_t n = co_await asio::async_read_until(sock, buf, "\r\n", asio::use_awaitable);
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 2);
    buf.consume(n);
    std::string bulk;
    if (!line.empty() && line[0] == '$') {
      long len = std::atol(line.c_str() + 1);
      if (len >= 0) {
        size_t need = static_cast<size_t>(len) + 2;
        while (buf.size() < need) {
          auto more = buf.prepare(need - buf.size());
          size_t got = co_await sock.async_read_some(more, asio::use_awaitable);
          buf.commit(got);
        }
        bulk.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + len);
        buf.consume(need);
      }
    }
    co_return std::make_pair(std::move(line), std::move(bulk));
  }
};

struct RedisPeer {
  std::vector<std::unique_ptr<RedisConn>> conns;
  Cycle cycle() {
    return [this](int s, int id) -> asio::awaitable<bool> {
      RedisConn& c = *conns[static_cast<size_t>(s)];
      std::string ids = IdText(id), lock = "lock:" + ids, h = "h:" + ids, token = std::to_string(s);
      asio::steady_timer backoff(c.sock.get_executor());
      for (;;) {
        auto r = co_await c.Call(RedisConn::Command("SET", lock, token, "NX", "PX", "30000"));
        if (r.first == "+OK") break;
        if (r.first[0] == '-') co_return false;
        backoff.expires_after(std::chrono::microseconds(50));
        co_await backoff.async_wait(asio::use_awaitable);
      }
      auto v = co_await c.Call(RedisConn::Command("HGET", h, "f"));
      co_await c.Call(RedisConn::Command("HSET", h, "f", std::to_string(NextValue(v.second))));
      co_await c.Call(RedisConn::Command("DEL", lock));
      co_return true;
    };
  }
};

// ---- PostgreSQL ------------------------------------------------------------------------------

struct PgConn {
  PgConn(asio::io_context& io, PGconn* c) : conn(c), sd(io, ::dup(PQsocket(c))) {}
  ~PgConn() { PQfinish(conn); }
  PGconn* conn;
  asio::posix::stream_descriptor sd;

  // One simple-protocol query string (it may hold several statements); the value of the first
  // row's first column of the last result that has rows.
  asio::awaitable<bool> Exec(const std::string& sql, std::string* first = nullptr) {
    if (!PQsendQuery(conn, sql.c_str())) co_return false;
    while (PQflush(conn) == 1) co_await sd.async_wait(asio::posix::descriptor_base::wait_write, asio::use_awaitable);
    bool ok = true;
    for (;;) {
      while (PQisBusy(conn)) {
        co_await sd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        if (!PQconsumeInput(conn)) co_return false;
      }
      PGresult* r = PQgetResult(conn);
      if (!r) break;
      auto st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) ok = false;
      if (first && st == PGRES_TUPLES_OK && PQntuples(r) > 0) *first = PQgetvalue(r, 0, 0);
      if (!ok && std::getenv("BENCH_DB_DEBUG")) std::fprintf(stderr, "pg: %s\n", PQresultErrorMessage(r));
      PQclear(r);
    }
    co_return ok;
  }
};

struct PgPeer {
  std::vector<std::unique_ptr<PgConn>> conns;
  Cycle cycle() {
    return [this](int s, int id) -> asio::awaitable<bool> {
      PgConn& c = *conns[static_cast<size_t>(s)];
      int key = id < 0 ? -1 : id;  // the hot row is -1
      std::string v;
      // Two round trips, as the db node needs: lock and read, then write and commit.
      if (!co_await c.Exec("BEGIN; SELECT v FROM kv WHERE id=" + std::to_string(key) + " FOR UPDATE", &v)) {
        co_await c.Exec("ROLLBACK");
        co_return false;
      }
      co_return co_await c.Exec("UPDATE kv SET v='" + std::to_string(NextValue(v)) + "' WHERE id=" +
                                std::to_string(key) + "; COMMIT");
    };
  }
};

// ---- loopback round trip --------------------------------------------------------------------

double LoopbackRttUs() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 1);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([ls] {
    int s = ::accept(ls, nullptr, nullptr);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b;
    while (::recv(s, &b, 1, 0) == 1) ::send(s, &b, 1, 0);
    ::close(s);
  });
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> us;
  char b = 'x';
  for (int i = 0; i < 20000; ++i) {
    auto t0 = Clock::now();
    ::send(c, &b, 1, 0);
    ::recv(c, &b, 1, 0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(c);
  echo.join();
  ::close(ls);
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void Row(const char* workload, int sessions, const std::string& peer, const Figures& f) {
  std::printf("%-6s %8d  %-18s %11.0f %9.1f %9.1f %8ld\n", workload, sessions, peer.c_str(), f.rate, f.p50_us,
              f.p99_us, f.failures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-seconds") o.seconds = std::atof(v.c_str());
    if (k == "-ids") o.ids = std::atoi(v.c_str());
    if (k == "-peers") o.peers = v;
    if (k == "-modes") o.modes = v;
    if (k == "-dbbin") o.dbbin = v;
    if (k == "-threads") o.threads = std::max(1, std::atoi(v.c_str()));
    if (k == "-sessions") {
      o.sessions.clear();
      for (size_t p = 0; p < v.size();) {
        size_t q = v.find(',', p);
        o.sessions.push_back(std::atoi(v.substr(p, q - p).c_str()));
        p = q == std::string::npos ? v.size() : q + 1;
      }
    }
  }
  quorbex::log::set_sink([](std::string_view) {});
  const int max_sessions = *std::max_element(o.sessions.begin(), o.sessions.end());
  char tmpl[] = "/tmp/bench_db_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  const std::string log = dir + "/peers.log";

  // The db node, with its store file made by the resharding mode.
  const uint16_t db_port = FreePort();
  const std::string db_addr = "127.0.0.1:" + std::to_string(db_port);
  WaitChild(Spawn({o.dbbin, "-dbn", db_addr}, dir, log));
  pid_t db_pid = Spawn({o.dbbin, "-serviceAddr", db_addr}, dir, log);

  // Redis, persisting with the append-only file; each run sets how often it is synced.
  const uint16_t redis_port = FreePort();
  pid_t redis_pid = Spawn({"/usr/bin/redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
                           "--save", "", "--appendonly", "yes", "--appendfsync", "everysec", "--dir", dir,
                           "--maxclients", "10000"},
                          dir, log);

  // PostgreSQL 15 in a fresh cluster.
  const std::string pgbin = "/usr/lib/postgresql/15/bin/";
  const std::string pgdata = dir + "/pg";
  const std::string pguser = ::geteuid() == 0 ? "postgres" : "";
  ::mkdir(pgdata.c_str(), 0700);
  if (!pguser.empty()) {
    passwd* pw = ::getpwnam(pguser.c_str());
    if (pw) {
      ::chown(pgdata.c_str(), pw->pw_uid, pw->pw_gid);
      ::chown(log.c_str(), pw->pw_uid, pw->pw_gid);
    }
  }
  const uint16_t pg_port = FreePort();
  pid_t pg_pid = -1;
  if (WaitChild(Spawn({pgbin + "initdb", "-D", pgdata, "-U", "bench", "--auth=trust", "-E", "UTF8"}, "/", log,
                      pguser)) == 0) {
    pg_pid = Spawn({pgbin + "postgres", "-D", pgdata, "-p", std::to_string(pg_port), "-k", pgdata, "-c",
                    "listen_addresses=127.0.0.1", "-c",
                    "max_connections=" + std::to_string(max_sessions + 20), "-c", "shared_buffers=256MB"},
                   "/", log, pguser);
  }

  bool ok = WaitConnectable(db_port, std::chrono::seconds(10)) &&
            WaitConnectable(redis_port, std::chrono::seconds(10)) &&
            (pg_pid > 0 && WaitConnectable(pg_port, std::chrono::seconds(20)));
  if (!ok) {
    std::fprintf(stderr, "a peer did not start; see %s\n", log.c_str());
    StopChild(db_pid), StopChild(redis_pid), StopChild(pg_pid, SIGINT);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  rpc::IoPool pool(o.threads);
  // The client ends keep TCP no-delay on, as every Redis and PostgreSQL client does.
  if (!std::getenv("BENCH_DB_NAGLE")) {
    rpc::DefaultHandlers().OnConnect([](rpc::ClientPtr) -> rpc::Task<void> { co_return; });
  }

  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(pg_port) + " user=bench dbname=postgres";
  {
    PGconn* setup = PQconnectdb(conninfo.c_str());
    for (const std::string& sql :
         {std::string("CREATE TABLE kv (id int PRIMARY KEY, v text)"),
          "INSERT INTO kv SELECT g, '0' FROM generate_series(-1, " + std::to_string(o.ids) + ") g",
          std::string("VACUUM ANALYZE kv")}) {
      PGresult* r = PQexec(setup, sql.c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "pg setup: %s\n", PQresultErrorMessage(r));
      PQclear(r);
    }
    PQfinish(setup);
  }

  const double rtt = LoopbackRttUs();
  std::printf("loopback round trip (TCP ping-pong, p50): %.1f us\n\n", rtt);
  std::printf("%-6s %8s  %-18s %11s %9s %9s %8s\n", "ids", "sessions", "peer", "cycles/s", "p50 us", "p99 us",
              "failed");

  // Peer figures by mode: [0] not durable, [1] durable.
  struct Summary {
    const char* workload;
    int sessions;
    Figures db, redis[2], pg[2];
  };
  std::vector<Summary> sums;
  // Every run starts on a quiet disk: what an earlier run left to write (PostgreSQL's dirty
  // buffers, any engine's page cache) is written out first, not during the next engine's run.
  auto quiet = [&] {
    if (pg_pid > 0) {
      PGconn* c = PQconnectdb(conninfo.c_str());
      PQclear(PQexec(c, "CHECKPOINT"));
      PQfinish(c);
    }
    ::sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  for (bool hot : {false, true}) {
    for (int n : o.sessions) {
      Summary s{hot ? "hot" : "spread", n, {}, {}, {}};
      std::vector<bool> modes;
      for (bool durable : {true, false}) {
        if (o.RunsMode(durable)) modes.push_back(durable);
      }
      if (o.Runs("db")) {
        DbPeer peer;
        int conns = std::min(n, 16);
        for (int i = 0; i < conns; ++i) peer.conns.push_back(rpc::ARPCDial(pool.at(i).get_executor(), db_addr));
        quiet();
        s.db = Drive(pool, conns, n, o.ids, hot, o.seconds, peer.cycle());
        for (auto& c : peer.conns) c->Stop();
        Row(s.workload, n, "db", s.db);
      }
      for (bool durable : modes) {
        if (!o.Runs("redis")) break;
        RedisPeer peer;
        for (int i = 0; i < n; ++i) {
          auto c = std::make_unique<RedisConn>(pool.at(i));
          c->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), redis_port));
          c->sock.set_option(tcp::no_delay(true));
          peer.conns.push_back(std::move(c));
        }
        const char* every = durable ? "always" : "everysec";
        std::string r = peer.conns[0]->CallNow(RedisConn::Command("CONFIG", "SET", "appendfsync", every));
        if (r != "+OK") std::fprintf(stderr, "redis config: %s\n", r.c_str());
        quiet();
        s.redis[durable] = Drive(pool, n, n, o.ids, hot, o.seconds, peer.cycle());
        Row(s.workload, n, std::string("redis ") + every, s.redis[durable]);
      }
      for (bool durable : modes) {
        if (!o.Runs("postgresql")) break;
        PgPeer peer;
        const std::string set = std::string("SET synchronous_commit TO ") + (durable ? "on" : "off");
        for (int i = 0; i < n; ++i) {
          PGconn* c = PQconnectdb(conninfo.c_str());
          PGresult* r = PQexec(c, set.c_str());
          if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "pg: %s\n", PQresultErrorMessage(r));
          PQclear(r);
          PQsetnonblocking(c, 1);
          peer.conns.push_back(std::make_unique<PgConn>(pool.at(i), c));
        }
        quiet();
        s.pg[durable] = Drive(pool, n, n, o.ids, hot, o.seconds, peer.cycle());
        Row(s.workload, n, std::string("postgresql sc=") + (durable ? "on" : "off"), s.pg[durable]);
      }
      sums.push_back(s);
    }
  }

  auto ratio = [](const Figures& a, const Figures& b) { return b.rate > 0 ? a.rate / b.rate : 0; };
  for (bool durable : {true, false}) {
    if (!o.RunsMode(durable)) continue;
    std::printf("\n%s\n", durable ? "against durable peers (like for like: every peer syncs a write before answering it)"
                                   : "against peers that are not durable (appendfsync everysec, synchronous_commit off)");
    std::printf("%-6s %8s %14s %14s %16s\n", "ids", "sessions", "db/redis", "db/postgresql", "db cycles per RTT");
    for (auto& s : sums) {
      std::printf("%-6s %8d %13.2fx %13.2fx %16.2f\n", s.workload, s.sessions, ratio(s.db, s.redis[durable]),
                  ratio(s.db, s.pg[durable]), s.db.rate * rtt / 1e6);
    }
  }

  StopChild(db_pid);
  StopChild(redis_pid);
  StopChild(pg_pid, SIGINT);
  std::filesystem::remove_all(dir);
  return 0;
}
