// Readers beside a committing writer: each read transaction sees one committed state, whole and
// unchanged while it lasts. Run under ThreadSanitizer in the sanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pagestore/testutil.h"

namespace quorbex::pagestore {
namespace {

TEST(Concurrency, ReadersSeeStableSnapshotsWhileAWriterCommits) {
  testing::TempDir dir;
  Options o = testing::with_page_size(4096);
  o.NoSync = true;
  auto db = testing::open_ok(dir.file("c.db"), o);
  // Invariant of every committed state: "n" holds the number of entries in "items", and every
  // entry's value is "v" followed by n.
  auto fill = [](Tx& tx, int n) -> Error {
    auto b = tx.CreateBucketIfNotExists("items");
    if (!b.ok()) return b.error();
    std::string v = "v" + std::to_string(n);
    for (int i = 0; i < n; i++) {
      if (Error e = b.value()->Put("i" + std::to_string(i), v + std::string(size_t(i % 200), '.'))) return e;
    }
    return b.value()->Put("n", std::to_string(n));
  };
  ASSERT_FALSE(db->Update([&](Tx& tx) { return fill(tx, 1); }));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&] {
      while (!stop) {
        Error e = db->View([&](Tx& tx) -> Error {
          Bucket* b = tx.Bucket("items");
          std::string n(*b->Get("n"));
          std::string v = "v" + n;
          int count = 0;
          auto c = b->Cursor();
          for (Entry e = c.First(); e; e = c.Next()) {
            if (e.key == "n") continue;
            if (e.value.substr(0, v.size()) != v) return Error("mixed state");
            count++;
          }
          if (std::to_string(count) != n) return Error("count differs");
          if (*b->Get("n") != n) return Error("snapshot changed");
          return Error();
        });
        if (e) bad++;
        reads++;
      }
    });
  }
  for (int n = 2; n < 400; n += 3) {
    ASSERT_FALSE(db->Update([&](Tx& tx) { return fill(tx, n); }));
  }
  while (reads < 20) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(testing::check(*db).empty());
}

}  // namespace
}  // namespace quorbex::pagestore
