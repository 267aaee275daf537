// Cuts a few representative commits at every write, sync and truncate they make, then opens what
// a power cut would leave: it must hold the last or the previous commit, whole and consistent.
// The overlapped form commits each transaction unsynced and syncs the one before it afterwards,
// as the db's commit task does: a cut must leave one whole commit, no older than the last one
// synced.
#include "pagestore/faultfile.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pagestore/testutil.h"

namespace quorbex::pagestore {
namespace {

using testing::TempDir;
using State = std::map<std::string, std::string>;

void flatten(Bucket* b, const std::string& prefix, State& out) {
  auto c = b->Cursor();
  for (Entry e = c.First(); e; e = c.Next()) {
    std::string k = prefix + std::string(e.key);
    if (e.bucket) {
      out[k + "/"] = "";
      flatten(b->Child(e.key), k + "/", out);
    } else {
      out[k] = std::string(e.value);
    }
  }
}

State read_state(DB& db) {
  State s;
  Error e = db.View([&](Tx& tx) {
    flatten(tx.Root(), "", s);
    return Error();
  });
  if (e) s["!error"] = e.text();
  return s;
}

// Representative commits: a first fill with a nested bucket, overwrites and deletes with an
// overflow value, then a bucket deletion and growth of the file.
const std::vector<std::function<Error(Tx&)>>& commits() {
  static const std::vector<std::function<Error(Tx&)>> list = {
      [](Tx& tx) -> Error {
        auto a = tx.CreateBucket("a").value();
        for (int i = 0; i < 300; i++) a->Put("k" + std::to_string(i), std::string(100, char('a' + i % 26)));
        auto n = a->CreateBucket("n").value();
        for (int i = 0; i < 5; i++) n->Put("x" + std::to_string(i), "y");
        return Error();
      },
      [](Tx& tx) -> Error {
        auto a = tx.Bucket("a");
        for (int i = 0; i < 100; i++) a->Put("k" + std::to_string(i), "new");
        for (int i = 100; i < 200; i++) a->Delete("k" + std::to_string(i));
        return tx.CreateBucket("b").value()->Put("big", std::string(10000, 'B'));
      },
      [](Tx& tx) -> Error {
        tx.Bucket("a")->DeleteBucket("n");
        tx.DeleteBucket("b");
        auto c = tx.CreateBucket("c").value();
        for (int i = 0; i < 400; i++) c->Put("c" + std::to_string(i), std::string(120, 'c'));
        return Error();
      },
  };
  return list;
}

struct Outcome {
  int attempted = 0;  // commits begun (1-based index of the one cut), 0: cut during open
  int visible = 0;    // commits that returned success (their state is what the store reads)
  int synced = 0;     // commits known durable
  bool opened = false;
  bool failure_reported = true;
  State in_process;   // what the still-open store reads after the cut
};

Outcome run_scenario(const std::string& path, const std::shared_ptr<FaultState>& st, bool overlapped) {
  Outcome r;
  Options o = testing::with_page_size(4096);
  o.OpenFile = FaultOpener(st);
  auto db = DB::Open(path, 0600, o);
  if (!db.ok()) return r;
  r.opened = true;
  std::vector<txid_t> ids;
  for (auto& fn : commits()) {
    r.attempted++;
    Error e;
    if (overlapped) {
      auto id = db.value()->UpdateUnsynced(fn);
      if (id.ok()) ids.push_back(*id);
      e = id.ok() ? Error() : id.error();
    } else {
      e = db.value()->Update(fn);
    }
    if (st->failed) {
      r.failure_reported = bool(e);
      break;
    }
    r.visible = r.attempted;
    if (!overlapped) {
      r.synced = r.visible;
    } else if (ids.size() >= 2) {
      // The sync of the commit before, made while this one was written.
      e = db.value()->Sync(ids[ids.size() - 2]);
      if (st->failed) {
        r.failure_reported = bool(e);
        break;
      }
      r.synced = r.visible - 1;
    }
  }
  if (overlapped && !st->failed && !ids.empty()) {
    Error e = db.value()->Sync(ids.back());
    if (st->failed) {
      r.failure_reported = bool(e);
    } else {
      r.synced = r.visible;
    }
  }
  r.in_process = read_state(*db.value());
  return r;
}

void EveryCutLeavesOneWholeCommit(bool overlapped) {
  // The states after 0, 1, 2 and 3 commits, from a run without faults.
  std::vector<State> states;
  int64_t total_calls;
  std::string kinds;
  {
    TempDir dir;
    Options nosync = testing::with_page_size(4096);
    nosync.NoSync = true;
    auto db = testing::open_ok(dir.file("ref.db"), nosync);
    states.push_back(read_state(*db));
    for (auto& fn : commits()) {
      ASSERT_FALSE(db->Update(fn));
      states.push_back(read_state(*db));
    }
    auto st = std::make_shared<FaultState>();
    run_scenario(dir.file("count.db"), st, overlapped);
    total_calls = st->calls;
    kinds = st->kinds;
  }
  ASSERT_GT(total_calls, 20);
  std::mt19937 rng(11);
  int cuts = 0;
  // The images are checked in memory-speed mode: their durability is not the question here.
  Options fast = testing::with_page_size(4096);
  fast.NoSync = true;
  fast.NoGrowSync = true;
  const bool full = std::getenv("QUORBEX_STORE_FAULT_FULL") != nullptr;
  const int subsets = full ? 8 : 1;
  for (int64_t at = 0; at < total_calls; at++) {
    // Every sync and truncate, the write just before each sync, and a share of the other writes;
    // QUORBEX_STORE_FAULT_FULL cuts at every call.
    bool before_sync = at + 1 < total_calls && kinds[size_t(at + 1)] == 's';
    if (!full && kinds[size_t(at)] == 'w' && !before_sync && at % 5 != 0) continue;
    for (size_t short_write : {size_t(0), size_t(40), size_t(3000)}) {
      if (!full && short_write == 3000) continue;
      SCOPED_TRACE("cut at call " + std::to_string(at) + ", short write " + std::to_string(short_write));
      TempDir dir;
      auto st = std::make_shared<FaultState>();
      st->fail_at = at;
      st->short_write = short_write;
      Outcome r = run_scenario(dir.file("a.db"), st, overlapped);
      ASSERT_TRUE(st->failed);
      if (r.opened) {
        ASSERT_GE(r.attempted, 1);
        EXPECT_TRUE(r.failure_reported) << "a failed commit or sync must not report success";
        EXPECT_EQ(r.in_process, states[size_t(r.visible)]) << "a failed commit leaves the committed state";
      }
      // Power cuts: unsynced changes dropped, all kept, and random subsets kept.
      std::vector<std::vector<bool>> keeps = {{}, std::vector<bool>(st->pending.size(), true)};
      for (int k = 0; k < subsets; k++) {
        std::vector<bool> keep(st->pending.size());
        for (size_t i = 0; i < keep.size(); i++) keep[i] = rng() % 2;
        keeps.push_back(keep);
      }
      for (auto& keep : keeps) {
        std::string img = st->DurableImage(keep);
        std::string path = dir.file("cut" + std::to_string(cuts++) + ".db");
        testing::write_file(path, img);
        auto db = DB::Open(path, 0600, fast);
        if (!r.opened) {
          // Cut while the file was being created: no commit was ever acknowledged.
          if (db.ok()) {
            EXPECT_EQ(read_state(*db.value()), states[0]);
          }
          continue;
        }
        ASSERT_TRUE(db.ok()) << db.error().text();
        auto errs = testing::check(*db.value());
        ASSERT_TRUE(errs.empty()) << errs[0];
        State s = read_state(*db.value());
        // One whole commit, none older than the last one synced nor newer than the one cut.
        bool whole = false;
        for (int k = r.synced; k <= r.attempted; k++) whole = whole || s == states[size_t(k)];
        EXPECT_TRUE(whole) << "a mix of commits, or a synced one lost, after a cut in commit " << r.attempted;
        // The reopened store takes writes again.
        EXPECT_FALSE(db.value()->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("after").error(); }));
      }
    }
  }
}

TEST(Fault, EveryCutLeavesTheLastOrThePreviousCommit) { EveryCutLeavesOneWholeCommit(false); }

TEST(Fault, EveryCutOfOverlappedCommitsLeavesOneWholeCommit) { EveryCutLeavesOneWholeCommit(true); }

TEST(Fault, FailedSyncRefusesFurtherWrites) {
  TempDir dir;
  auto st = std::make_shared<FaultState>();
  Options o = testing::with_page_size(4096);
  o.OpenFile = FaultOpener(st);
  auto db = testing::open_ok(dir.file("a.db"), o);
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("a").error(); }));
  // Let the page writes through and fail the sync after them.
  st->syncs_only = true;
  st->calls = 0;
  st->fail_at = 0;
  Error e = db->Update([](Tx& tx) { return tx.Bucket("a")->Put("k", "v"); });
  ASSERT_TRUE(e);
  st->failed = false;
  st->fail_at = -1;
  st->syncs_only = false;
  EXPECT_TRUE(db->Update([](Tx& tx) { return tx.Bucket("a")->Put("k", "v"); }))
      << "after a failed sync the store must not take writes until reopened";
  EXPECT_EQ(read_state(*db)["a/"], "");
  EXPECT_FALSE(db->View([](Tx& tx) { return tx.Bucket("a") ? Error() : Error("lost"); }));
}

}  // namespace
}  // namespace quorbex::pagestore
