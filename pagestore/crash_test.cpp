// A child process commits batches and acknowledges each commit on a pipe; the parent kills it
// with SIGKILL at random moments. Every reopen must pass the full consistency check and hold at
// least the last acknowledged commit, exactly as that commit left it. In the overlapped form the
// child commits unsynced and acknowledges a commit once the sync after the next one returns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <thread>

#include "pagestore/testutil.h"

namespace quorbex::pagestore {
namespace {

using testing::TempDir;

// The changes of commit i: puts over a sliding key range, deletes behind it, and "last" = i.
void apply(uint64_t i, const std::function<void(const std::string&, const std::string*)>& f) {
  for (int j = 0; j < 150; j++) {
    std::string k = "k" + std::to_string((i * 37 + uint64_t(j)) % 4000);
    std::string v = "v" + std::to_string(i) + "-" + std::to_string(j) + std::string((i + uint64_t(j)) % 300, 'x');
    f(k, &v);
  }
  for (int j = 0; j < 40; j++) f("k" + std::to_string((i * 53 + uint64_t(j)) % 4000), nullptr);
  std::string last = std::to_string(i);
  f("last", &last);
}

std::map<std::string, std::string> expected_after(uint64_t last) {
  std::map<std::string, std::string> m;
  for (uint64_t i = 1; i <= last; i++)
    apply(i, [&](const std::string& k, const std::string* v) {
      if (v) {
        m[k] = *v;
      } else {
        m.erase(k);
      }
    });
  return m;
}

uint64_t stored_last(DB& db) {
  uint64_t last = 0;
  db.View([&](Tx& tx) {
    if (Bucket* b = tx.Bucket("data"))
      if (auto v = b->Get("last")) last = std::stoull(std::string(*v));
    return Error();
  });
  return last;
}

[[noreturn]] void child(const std::string& path, int ack_fd, bool overlapped) {
  auto r = DB::Open(path, 0600, testing::with_page_size(4096));
  if (!r.ok()) _exit(3);
  DB& db = *r.value();
  uint64_t prev = 0;  // the overlapped commit not yet acknowledged
  txid_t prev_id = 0;
  for (uint64_t i = stored_last(db) + 1;; i++) {
    auto fn = [&](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("data");
      if (!b.ok()) return b.error();
      Error err;
      apply(i, [&](const std::string& k, const std::string* v) {
        if (err) return;
        err = v ? b.value()->Put(k, *v) : b.value()->Delete(k);
      });
      return err;
    };
    if (!overlapped) {
      if (db.Update(fn)) _exit(4);
      if (::write(ack_fd, &i, sizeof i) != sizeof i) _exit(5);
      continue;
    }
    auto id = db.UpdateUnsynced(fn);
    if (!id.ok()) _exit(4);
    if (prev != 0) {
      if (db.Sync(prev_id)) _exit(4);
      if (::write(ack_fd, &prev, sizeof prev) != sizeof prev) _exit(5);
    }
    prev = i;
    prev_id = *id;
  }
}

void KilledWriterLeavesTheLastAcknowledgedCommit(bool overlapped) {
  const char* env = std::getenv("QUORBEX_STORE_CRASHES");
  const int runs = env ? std::atoi(env) : 12;
  TempDir dir;
  std::string path = dir.file("crash.db");
  std::mt19937 rng(7);
  uint64_t acked = 0;
  for (int run = 0; run < runs; run++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(path, fds[1], overlapped);
    }
    ::close(fds[1]);
    // Wait for the child's first commit of this run (slow starts under sanitizers), then kill it
    // at a random moment among the following ones.
    uint64_t i;
    if (::read(fds[0], &i, sizeof i) == sizeof i) acked = i;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &i, sizeof i) == sizeof i) acked = i;
    ::close(fds[0]);

    auto db = testing::open_ok(path);
    ASSERT_TRUE(db);
    auto errs = testing::check(*db);
    ASSERT_TRUE(errs.empty()) << errs[0];
    uint64_t last = stored_last(*db);
    ASSERT_GE(last, acked);
    std::map<std::string, std::string> got;
    db->View([&](Tx& tx) {
      Bucket* b = tx.Bucket("data");
      if (!b) return Error();  // killed before its first commit
      b->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
        got[std::string(k)] = std::string(*v);
        return Error();
      });
      return Error();
    });
    ASSERT_TRUE(got == expected_after(last)) << "state of commit " << last << " is not exact";
    acked = last;
  }
  EXPECT_GT(acked, 0u);
}

TEST(Crash, KilledWriterLeavesTheLastAcknowledgedCommit) { KilledWriterLeavesTheLastAcknowledgedCommit(false); }

TEST(Crash, KilledOverlappedWriterLeavesTheLastAcknowledgedCommit) {
  KilledWriterLeavesTheLastAcknowledgedCommit(true);
}

}  // namespace
}  // namespace quorbex::pagestore
