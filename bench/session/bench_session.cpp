// The data session's cost over the bare db cycle, in one run against one db node: each cycle
// locks and reads 3 sub-keys of one ID and writes them back.
//   bare      the two calls by hand ("/GetAndLock", "/PutAndUnlock") on the api's db connection
//   session   a script-less session on a coroutine: DBOperate naming, coGetAndLock, PutSubVal,
//             coPutAndUnlock (with its push record, made and offered to no gateway)
//   threads   the same session on script threads with the blocking forms, as scripts run it
//
//   bench_session [-seconds 2] [-ids 100000] [-sessions 1,16,256]
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.h"
#include "common/rpc/iopool.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/db/newdb/newdb.h"
#include "tests/support/process.h"
#include "tests/support/sessions.h"

namespace asio = boost::asio;
namespace rpc = quorbex::rpc;
using namespace quorbex::modbridge;
using quorbex::api::db::DBOperate;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double rate = 0, p50_us = 0, p99_us = 0;
  long failures = 0;
};

const std::vector<std::string> kSubs{"a", "b", "c"};

std::string Next(const std::string& v) { return std::to_string((v.empty() ? 0 : std::atol(v.c_str())) + 1); }

Figures Summarise(std::vector<std::vector<uint32_t>>& lat, long failures, double seconds) {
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

// A cycle on a coroutine (bare, session) or on a thread (threads); true when it succeeded.
using CoCycle = std::function<asio::awaitable<bool>(const std::string& id)>;
using ThreadCycle = std::function<bool(const std::string& id)>;

struct Window {
  Clock::time_point start, end;
  explicit Window(double seconds)
      : start(Clock::now() + std::chrono::milliseconds(300)),
        end(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}
};

// Each mode draws its IDs from a range of its own ("b", "s", "t" + number), so that no mode reads
// the pairs another mode has written: every mode meets the same mix of new and stored pairs.
Figures DriveCo(rpc::IoPool& pool, const std::string& prefix, int sessions, int ids, double seconds,
                const CoCycle& cycle) {
  Window w(seconds);
  std::vector<std::vector<uint32_t>> lat(sessions);
  std::atomic<long> failures{0};
  std::atomic<int> running{sessions};
  for (int s = 0; s < sessions; ++s) {
    asio::co_spawn(
        pool.at(0),
        [&, s]() -> asio::awaitable<void> {
          std::mt19937 rng(static_cast<unsigned>(s * 7919 + 1));
          std::uniform_int_distribution<int> pick(0, ids - 1);
          for (;;) {
            auto t0 = Clock::now();
            if (t0 >= w.end) break;
            bool ok = co_await cycle(prefix + std::to_string(pick(rng)));
            if (!ok) {
              ++failures;
              continue;
            }
            if (t0 >= w.start)
              lat[s].push_back(static_cast<uint32_t>((Clock::now() - t0) / std::chrono::nanoseconds(100)));
          }
          --running;
        },
        asio::detached);
  }
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Summarise(lat, failures, seconds);
}

Figures DriveThreads(const std::string& prefix, int sessions, int ids, double seconds, const ThreadCycle& cycle) {
  Window w(seconds);
  std::vector<std::vector<uint32_t>> lat(sessions);
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 rng(static_cast<unsigned>(s * 7919 + 1));
      std::uniform_int_distribution<int> pick(0, ids - 1);
      for (;;) {
        auto t0 = Clock::now();
        if (t0 >= w.end) break;
        if (!cycle(prefix + std::to_string(pick(rng)))) {
          ++failures;
          continue;
        }
        if (t0 >= w.start)
          lat[s].push_back(static_cast<uint32_t>((Clock::now() - t0) / std::chrono::nanoseconds(100)));
      }
    });
  }
  for (auto& t : threads) t.join();
  return Summarise(lat, failures, seconds);
}

asio::awaitable<bool> BareCycle(rpc::ClientPtr c, std::string id) {
  GetAndLockRequ g;
  auto gk = std::make_shared<GetRequKey>();
  auto gs = std::make_shared<GetRequSub>();
  gs->SubVal = kSubs;
  gk->KeySub["k"] = gs;
  g.IDKey[id] = gk;
  GetAndLockResp gr;
  if (co_await c->Go("/GetAndLock", g, gr)) co_return false;
  PutAndUnlockRequ p;
  auto pk = std::make_shared<PutRequKey>();
  auto ps = std::make_shared<PutRequSub>();
  auto& got = gr.IDKey[id];
  for (const auto& s : kSubs) {
    std::string v;
    if (got && got->KeySub["k"]) v = got->KeySub["k"]->SubVal[s];
    ps->SubVal[s] = Next(v);
  }
  pk->KeySub["k"] = ps;
  p.IDKey[id] = pk;
  PutAndUnlockResp pr;
  co_return !co_await c->Go("/PutAndUnlock", p, pr);
}

std::vector<std::string> Writes(const DBOperate& s, const std::string& id) {
  std::vector<std::string> pairs;
  auto& sub = s.GetResp->IDKey.at(id)->KeySub.at("k")->SubVal;
  for (const auto& k : kSubs) {
    pairs.push_back(k);
    pairs.push_back(Next(sub[k]));
  }
  return pairs;
}

asio::awaitable<bool> SessionCycle(quorbex::api::db::SessionLinks links, std::string id) {
  auto s = DBOperate::DBOperateForInflux(links);
  quorbex::api::db::SessionOwner own(s);
  try {
    s->GetSubVal(id, "k", kSubs);
    co_await s->coGetAndLock();
    s->PutSubVal(id, "k", Writes(*s, id));
    co_return co_await s->coPutAndUnlock() != nullptr;
  } catch (const std::exception&) {
    co_return false;
  }
}

bool ThreadSessionCycle(const quorbex::api::db::SessionLinks& links, const std::string& id) {
  auto s = DBOperate::DBOperateForInflux(links);
  quorbex::api::db::SessionOwner own(s);
  try {
    s->GetSubVal(id, "k", kSubs);
    s->GetAndLock();
    s->PutSubVal(id, "k", Writes(*s, id));
    return s->PutAndUnlock() != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::atoi(part.c_str()));
  return out;
}

void Row(const char* mode, int n, const Figures& f) {
  std::printf("%-8s %8d %11.0f %9.1f %9.1f %8ld\n", mode, n, f.rate, f.p50_us, f.p99_us, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int ids = 100000;
  std::vector<int> sessions{1, 16, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "-ids") ids = std::atoi(argv[i + 1]);
    else if (a == "-sessions") sessions = ParseList(argv[i + 1]);
  }
  quorbex::log::set_sink([](std::string_view) {});
  quorbex::testsupport::TempDir dir;
  std::string addr = "127.0.0.1:" + std::to_string(quorbex::testsupport::FreePort());
  std::ostringstream out;
  if (quorbex::newdb::Reshard("", addr, false, out, dir.path())) {
    std::fprintf(stderr, "reshard: %s\n", out.str().c_str());
    return 1;
  }
  quorbex::testsupport::Process::Options po;
  po.cwd = dir.path();
  quorbex::testsupport::Process node({QUORBEX_DB_BIN, "-serviceAddr", addr}, po);
  if (!node.wait_output("svr start " + addr, std::chrono::seconds(20))) {
    std::fprintf(stderr, "db did not start: %s\n", node.output().c_str());
    return 1;
  }
  // One client I/O thread, as the db benchmark's default; the session uses the api's one
  // connection per node, and the bare cycle uses that same connection.
  rpc::IoPool pool(1);
  quorbex::testsupport::Sessions api;  // the api node's fleet
  api.fleet.Dial(addr, pool.executors());
  const quorbex::api::db::SessionLinks links = api.links();
  rpc::ClientPtr db = api.fleet.Nodes()->clients.front().second;

  std::printf("one db node, 3 sub-keys of one ID per cycle, spread over %d IDs, %.1f s per run\n\n", ids, seconds);
  std::printf("%-8s %8s %11s %9s %9s %8s\n", "mode", "sessions", "cycles/s", "p50 us", "p99 us", "failed");
  struct Sum {
    int n;
    Figures bare, session, threads;
  };
  std::vector<Sum> sums;
  for (int n : sessions) {
    Sum s{n, {}, {}, {}};
    s.bare = DriveCo(pool, "b", n, ids, seconds, [db](const std::string& id) { return BareCycle(db, id); });
    Row("bare", n, s.bare);
    s.session = DriveCo(pool, "s", n, ids, seconds, [&links](const std::string& id) { return SessionCycle(links, id); });
    Row("session", n, s.session);
    s.threads = DriveThreads("t", n, ids, seconds,
                             [&links](const std::string& id) { return ThreadSessionCycle(links, id); });
    Row("threads", n, s.threads);
    sums.push_back(s);
  }
  std::printf("\n%8s %22s %22s\n", "sessions", "session time / bare", "threads time / bare");
  for (auto& s : sums) {
    auto ratio = [&](const Figures& f) { return f.rate > 0 ? s.bare.rate / f.rate : 0.0; };
    std::printf("%8d %21.2fx %21.2fx\n", s.n, ratio(s.session), ratio(s.threads));
  }
  db->Stop();
  pool.Stop();
  node.stop();
  return 0;
}
