/*
 * Exercises the store's transactions against files in a temporary directory: errors after a
 * transaction ends, undo on failure, snapshots that outlive later commits, the single writer,
 * copying a live store, the file lock, and a free list rebuilt at open. Each test makes its own
 * TempDir, so none depends on what another left behind. The helpers split the work: put writes
 * inside the caller's transaction, while get opens a read transaction of its own and so sees
 * committed data. An Error is true when it holds a failure, so EXPECT_FALSE around a call that
 * returns one means the call succeeded.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "pagestore/testutil.h"

namespace quorbex::pagestore {
namespace {

using testing::TempDir;
using testing::open_ok;
using testing::read_file;

// Creates the bucket on first use, so tests need no setup step. A bucket error returns before Put
// is tried, and nothing is committed here: the caller's transaction decides that.
Error put(Tx& tx, std::string_view b, std::string_view k, std::string_view v) {
  auto r = tx.CreateBucketIfNotExists(b);
  return r.ok() ? r.value()->Put(k, v) : r.error();
}

std::optional<std::string> get(DB& db, std::string_view b, std::string_view k) {
  // Holds a copy of the value, so the result does not depend on the read transaction that View
  // ends. A missing bucket and a missing key both leave it nullopt.
  std::optional<std::string> out;
  db.View([&](Tx& tx) {
    if (Bucket* bk = tx.Bucket(b))
      if (auto v = bk->Get(k)) out = std::string(*v);
    return Error();
  });
  return out;
}

TEST(Tx, LifecycleErrors) {
  TempDir dir;
  auto db = open_ok(dir.file("a.db"));
  auto rtx = db->Begin(false);
  ASSERT_TRUE(rtx.ok());
  EXPECT_EQ(rtx.value()->Commit().text(), "tx not writable");
  EXPECT_FALSE(rtx.value()->Closed()) << "a read transaction stays open";
  EXPECT_FALSE(rtx.value()->Rollback());
  EXPECT_EQ(rtx.value()->Rollback().text(), "tx closed");

  auto wtx = db->Begin(true);
  ASSERT_TRUE(wtx.ok());
  Bucket* b = wtx.value()->CreateBucket("b").value();
  ASSERT_FALSE(wtx.value()->Commit());
  // The bucket pointer from before the commit is used on purpose: a stale handle has to answer
  // with an error.
  EXPECT_EQ(b->Put("k", "v").text(), "tx closed");
  EXPECT_EQ(wtx.value()->Commit().text(), "tx closed");
  EXPECT_EQ(b->ForEach([](auto, auto) { return Error(); }).text(), "tx closed");

  // Update and View end the transaction themselves, so a callback that tries to do it gets an
  // error back.
  EXPECT_EQ(db->Update([](Tx& tx) { return tx.Commit(); }).text(), "assertion failed: managed tx commit not allowed");
  EXPECT_EQ(db->View([](Tx& tx) { return tx.Rollback(); }).text(), "assertion failed: managed tx rollback not allowed");

  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close()) << "closing twice is fine";
  EXPECT_EQ(db->Begin(false).error().text(), "database not open");
  EXPECT_EQ(db->Begin(true).error().text(), "database not open");
}

TEST(Tx, UpdateErrorLeavesStoreUnchanged) {
  TempDir dir;
  auto db = open_ok(dir.file("a.db"));
  ASSERT_FALSE(db->Update([](Tx& tx) { return put(tx, "b", "k", "old"); }));
  // Both puts change the transaction before the error is returned, so the overwritten key and the
  // new bucket "c" must both be undone.
  EXPECT_EQ(db->Update([](Tx& tx) {
              put(tx, "b", "k", "new");
              put(tx, "c", "k", "x");
              return Error("nope");
            }).text(),
            "nope");
  EXPECT_EQ(get(*db, "b", "k"), "old");
  EXPECT_EQ(get(*db, "c", "k"), std::nullopt);
  // An exception has to pass through Update to the caller and still undo the write.
  EXPECT_THROW(db->Update([](Tx& tx) -> Error {
    put(tx, "b", "k", "thrown");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(get(*db, "b", "k"), "old");
  EXPECT_FALSE(db->Update([](Tx& tx) { return put(tx, "b", "k2", "v2"); })) << "writer lock released";
}

TEST(Tx, ReaderKeepsItsSnapshotAcrossCommitsAndGrowth) {
  TempDir dir;
  auto db = open_ok(dir.file("a.db"));
  ASSERT_FALSE(db->Update([](Tx& tx) { return put(tx, "b", "k", "v1"); }));
  auto rtx = db->Begin(false);
  ASSERT_TRUE(rtx.ok());
  // Only a view is kept here, not a copy; reading it again after the commits below shows that the
  // reader's memory is still in place.
  std::string_view seen = *rtx.value()->Bucket("b")->Get("k");
  // Commits that grow the file well past the reader's map must not wait for the reader.
  for (int round = 0; round < 5; round++) {
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("big").value();
      // Keys differ between rounds (round 1 writes 10000 to 11999), so the values add up to 5 *
      // 2000 * 200 = 2,000,000 bytes, past the 1,048,576 checked below. The last round, 4, writes
      // "v6".
      for (int i = 0; i < 2000; i++) {
        if (Error e = b->Put(std::to_string(round * 10000 + i), std::string(200, 'x'))) return e;
      }
      return put(tx, "b", "k", "v" + std::to_string(round + 2));
    }));
  }
  EXPECT_GT(db->GetStats().map_size, 1u << 20);
  EXPECT_EQ(seen, "v1");
  EXPECT_EQ(*rtx.value()->Bucket("b")->Get("k"), "v1");
  EXPECT_EQ(rtx.value()->Bucket("big"), nullptr);
  rtx.value()->Rollback();
  EXPECT_EQ(get(*db, "b", "k"), "v6");
  EXPECT_TRUE(testing::check(*db).empty());
}

TEST(Tx, SecondWriterWaits) {
  TempDir dir;
  auto db = open_ok(dir.file("a.db"));
  auto w1 = db->Begin(true);
  ASSERT_TRUE(w1.ok());
  std::atomic<bool> began{false};
  std::thread t([&] {
    auto w2 = db->Begin(true);
    began = true;
    EXPECT_TRUE(w2.ok());
    EXPECT_EQ(w2.value()->Bucket("b") != nullptr, true) << "sees the first writer's commit";
  });
  // A thread that starts late leaves began false, so a slow machine cannot make the next check
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(began);
  ASSERT_FALSE(put(*w1.value(), "b", "k", "v"));
  ASSERT_FALSE(w1.value()->Commit());
  t.join();
  EXPECT_TRUE(began);
}

TEST(Tx, WriteToCopiesAConsistentStore) {
  TempDir dir;
  auto db = open_ok(dir.file("a.db"));
  for (int i = 0; i < 5; i++)
    ASSERT_FALSE(db->Update([&](Tx& tx) { return put(tx, "b", "k" + std::to_string(i), "v"); }));
  std::string copy;
  uint64_t size = 0, written = 0;
  txid_t txid = 0;
  ASSERT_FALSE(db->View([&](Tx& tx) {
    size = tx.Size();
    txid = tx.ID();
    auto r = tx.WriteTo([&](std::string_view b) {
      copy.append(b);
      return Error();
    });
    if (!r.ok()) return r.error();
    written = r.value();
    return Error();
  }));
  EXPECT_EQ(written, size);
  ASSERT_EQ(copy.size(), size);
  uint64_t t0, t1;
  // Page 0 of the copy carries the copied transaction's id and page 1 the id before it, both read
  // at byte 64 of their 4096-byte page.
  std::memcpy(&t0, &copy[64], 8);
  std::memcpy(&t1, &copy[4096 + 64], 8);
  EXPECT_EQ(t0, txid);
  EXPECT_EQ(t1, txid - 1);
  // The first two pages are left out because their ids are checked above; the rest must match the
  // file byte for byte, up to the size the transaction saw.
  EXPECT_EQ(copy.substr(2 * 4096), read_file(dir.file("a.db")).substr(2 * 4096, size - 2 * 4096));
  testing::write_file(dir.file("copy.db"), copy);
  auto c = open_ok(dir.file("copy.db"));
  EXPECT_EQ(get(*c, "b", "k4"), "v");
  EXPECT_TRUE(testing::check(*c).empty());
  db->View([](Tx& tx) {
    EXPECT_EQ(tx.WriteTo([](std::string_view) { return Error("full"); }).error().text(), "meta 0 copy: full");
    return Error();
  });
}

TEST(Tx, FileLockTimeoutAndReadOnly) {
  TempDir dir;
  std::string path = dir.file("a.db");
  auto db = open_ok(path);
  Options o = testing::with_page_size(4096);
  o.Timeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto r = DB::Open(path, 0600, o);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "timeout");
  // Slightly less than the one second Timeout, to allow for clock and scheduling slack.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  ASSERT_FALSE(db->Close());

  auto ro = DB::Open(path, 0600, [] {
    Options x = DefaultOptions();
    x.ReadOnly = true;
    return x;
  }());
  ASSERT_TRUE(ro.ok()) << ro.error().text();
  EXPECT_EQ(ro.value()->Begin(true).error().text(), "database is in read-only mode");
  EXPECT_FALSE(ro.value()->View([](Tx&) { return Error(); }));
}

TEST(Tx, OpenerThatNeverCreates) {
  TempDir dir;
  Options o = DefaultOptions();
  // Strips O_CREAT, so a missing file must surface as an open error instead of becoming a new
  // store.
  o.OpenFile = [](const std::string& p, int flags, mode_t mode) -> Result<std::unique_ptr<File>> {
    return OpenOsFile(p, (flags & ~O_CREAT) | O_RDWR, mode);
  };
  EXPECT_FALSE(DB::Open(dir.file("missing.db"), 0600, o).ok());
}

TEST(Tx, NoFreelistSyncRebuildsTheListOnOpen) {
  TempDir dir;
  std::string path = dir.file("a.db");
  Options o = testing::with_page_size(4096);
  o.NoFreelistSync = true;
  {
    // The inner scope closes the store before the same path is opened again.
    auto db = open_ok(path, o);
    for (int i = 0; i < 20; i++)
      ASSERT_FALSE(db->Update([&](Tx& tx) { return put(tx, "b", std::to_string(i), std::string(500, 'x')); }));
  }
  auto db = open_ok(path, o);
  EXPECT_GT(db->GetStats().free_pages, 0u);
  EXPECT_TRUE(testing::check(*db).empty());
  EXPECT_FALSE(db->Update([&](Tx& tx) { return put(tx, "b", "more", "x"); }));
  // Releases the file first; otherwise the next open would wait on the lock this store holds.
  db.reset();
  auto normal = open_ok(path);  // stores the list again at open
  EXPECT_EQ(get(*normal, "b", "more"), "x");
  EXPECT_TRUE(testing::check(*normal).empty());
}

}  // namespace
}  // namespace quorbex::pagestore
