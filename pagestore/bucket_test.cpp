/*
 * Exercises buckets, cursors and node splitting in the page store, mainly through a real database
 * file. The usual pattern is to change buckets inside one update and then look at them in a later
 * transaction, so that the committed form is tested and not only the writer's view of it.
 * GoogleTest builds a fresh fixture for each test, so no database state passes from one test to
 * the next. Where a test reshapes the tree, a closing consistency check must come back empty. The
 * split test needs no database and works on a Node filled by hand.
 */
#include <gtest/gtest.h>

#include "pagestore/node.h"
#include "pagestore/testutil.h"

namespace quorbex::pagestore {
namespace {

using testing::TempDir;
using testing::open_ok;

class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_ok(dir_.file("a.db")); }
  // An Error converts to true when it carries a failure, so ASSERT_FALSE(update(...)) demands that
  // both the callback and the commit succeed.
  Error update(const std::function<Error(Tx&)>& fn) { return db_->Update(fn); }
  // Reads in its own transaction, so it sees only what is already committed. The bucket must
  // exist, because the lookup is dereferenced unchecked. Keys are copied into strings since the
  // result outlives the transaction.
  std::vector<std::string> keys(std::string_view bucket) {
    std::vector<std::string> out;
    db_->View([&](Tx& tx) {
      auto c = tx.Bucket(bucket)->Cursor();
      for (Entry e = c.First(); e; e = c.Next()) out.emplace_back(e.key);
      return Error();
    });
    return out;
  }
  // Call it after the update under test has returned: it opens a new read transaction and reports
  // the form of the committed child. Both parent and child must exist.
  bool is_inline(std::string_view parent, std::string_view child) {
    bool r = false;
    db_->View([&](Tx& tx) {
      r = tx.Bucket(parent)->Child(child)->Inline();
      return Error();
    });
    return r;
  }
  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the database is gone before its directory
  // object is.
  std::unique_ptr<DB> db_;
};

// Zero padding makes byte order equal numeric order, which the walking tests rely on: k000009
// sorts before k000010, whereas k9 would sort after k10.
std::string key(int i) {
  char b[16];
  snprintf(b, sizeof b, "k%06d", i);
  return b;
}

TEST_F(BucketTest, OperationErrors) {
  ASSERT_FALSE(update([](Tx& tx) {
    auto b = tx.CreateBucket("b").value();
    EXPECT_FALSE(b->Put("plain", "v"));
    EXPECT_TRUE(b->CreateBucket("nested").ok());
    return Error();
  }));
  struct Case {
    const char* name;
    std::function<Error(Bucket*)> op;
    const char* error;
  };
  // One byte over the limit. The last case in the table puts a key of exactly 32768 bytes and must
  // succeed, so the two pin the boundary from both sides.
  const std::string big_key(32769, 'k');
  const Case cases[] = {
      {"create empty name", [](Bucket* b) { return b->CreateBucket("").error(); }, "bucket name required"},
      {"create existing", [](Bucket* b) { return b->CreateBucket("nested").error(); }, "bucket already exists"},
      {"create over value", [](Bucket* b) { return b->CreateBucket("plain").error(); }, "incompatible value"},
      {"delete absent bucket", [](Bucket* b) { return b->DeleteBucket("none"); }, "bucket not found"},
      {"delete bucket of value", [](Bucket* b) { return b->DeleteBucket("plain"); }, "incompatible value"},
      {"put empty key", [](Bucket* b) { return b->Put("", "v"); }, "key required"},
      {"put key too large", [&](Bucket* b) { return b->Put(big_key, "v"); }, "key too large"},
      {"put over bucket", [](Bucket* b) { return b->Put("nested", "v"); }, "incompatible value"},
      {"delete bucket key", [](Bucket* b) { return b->Delete("nested"); }, "incompatible value"},
      {"delete absent key", [](Bucket* b) { return b->Delete("none"); }, ""},
      {"put key of 32768", [](Bucket* b) { return b->Put(std::string(32768, 'k'), "v"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An operation that succeeds is turned into the error "rolled back", so no case leaves a
    // change behind and each starts from the same two entries. An empty expected text therefore
    // stands for success and is compared with "rolled back".
    EXPECT_EQ(update([&](Tx& tx) {
                Error e = c.op(tx.Bucket("b"));
                return e ? e : Error("rolled back");
              }).text(),
              c.error[0] ? c.error : "rolled back");
  }
  // Read transactions refuse every change.
  db_->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("b")->Put("x", "y").text(), "tx not writable");
    EXPECT_EQ(tx.CreateBucket("y").error().text(), "tx not writable");
    EXPECT_EQ(tx.Bucket("b")->Get("nested"), std::nullopt);  // a bucket is not a value
    EXPECT_EQ(tx.Bucket("plain"), nullptr);
    EXPECT_EQ(tx.Bucket("b")->Child("plain"), nullptr);
    return Error();
  });
}

TEST_F(BucketTest, EmptyValueIsPresentAndCreateIfNotExistsKeepsContent) {
  ASSERT_FALSE(update([](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b").value();
    return b->Put("e", "");
  }));
  ASSERT_FALSE(update([](Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("b");
    EXPECT_TRUE(b.ok());
    // A stored empty value must give an optional that holds a view of size 0; nullopt is kept for
    // keys that have no value. Finding it here also shows that the second CreateBucketIfNotExists
    // returned the existing bucket.
    auto v = b.value()->Get("e");
    EXPECT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), 0u);
    return Error();
  }));
}

TEST_F(BucketTest, InlineFormFollowsSizeAndNesting) {
  // Page size 4096: an inline image may take 1024 bytes: 16 + 16 + key + value.
  ASSERT_FALSE(update([](Tx& tx) {
    auto p = tx.CreateBucket("p").value();
    auto c = p->CreateBucket("c").value();
    return c->Put("k", std::string(991, 'v'));
  }));
  EXPECT_TRUE(is_inline("p", "c"));
  // 991 value bytes gave 16 + 16 + 1 + 991 = 1024, just inside the limit; 992 gives 1025, so the
  // bucket must move to a page of its own. The next put shrinks it and must bring it back inline.
  ASSERT_FALSE(update([](Tx& tx) { return tx.Bucket("p")->Child("c")->Put("k", std::string(992, 'v')); }));
  EXPECT_FALSE(is_inline("p", "c"));
  ASSERT_FALSE(update([](Tx& tx) { return tx.Bucket("p")->Child("c")->Put("k", "small"); }));
  EXPECT_TRUE(is_inline("p", "c"));
  // The content is still tiny here, so only the nested bucket can force the child out of its
  // inline form; deleting that bucket must undo it.
  ASSERT_FALSE(update([](Tx& tx) { return tx.Bucket("p")->Child("c")->CreateBucket("g").error(); }));
  EXPECT_FALSE(is_inline("p", "c")) << "a bucket holding a bucket is never inline";
  ASSERT_FALSE(update([](Tx& tx) { return tx.Bucket("p")->Child("c")->DeleteBucket("g"); }));
  EXPECT_TRUE(is_inline("p", "c"));
  db_->View([](Tx& tx) {
    EXPECT_EQ(*tx.Bucket("p")->Child("c")->Get("k"), "small");
    return Error();
  });
  EXPECT_TRUE(testing::check(*db_).empty());
}

TEST_F(BucketTest, CursorWalksBothWaysAcrossPages) {
  const int n = 2000;
  ASSERT_FALSE(update([&](Tx& tx) {
    auto b = tx.CreateBucket("b").value();
    // Only even numbers are stored, which leaves gaps for the Seek checks below. The 1000 entries
    // hold 57 bytes of key and value each, far more than one page of 4096 bytes can take.
    for (int i = 0; i < n; i += 2) {
      if (Error e = b->Put(key(i), std::string(50, 'x'))) return e;
    }
    return Error();
  }));
  db_->View([&](Tx& tx) {
    auto c = tx.Bucket("b")->Cursor();
    EXPECT_FALSE(c.Next()) << "not positioned yet";
    int i = 0;
    for (Entry e = c.First(); e; e = c.Next(), i += 2) EXPECT_EQ(e.key, key(i));
    EXPECT_EQ(i, n);
    EXPECT_FALSE(c.Next()) << "stays at the end";
    i = n - 2;
    for (Entry e = c.Last(); e; e = c.Prev(), i -= 2) EXPECT_EQ(e.key, key(i));
    EXPECT_EQ(i, -2);
    // Seek lands on the first key not below its argument: 501 is absent and gives 502, while 502
    // gives itself. "a" sorts before the whole range and "z" after it, hence the first key and no
    // entry.
    EXPECT_EQ(c.Seek(key(501)).key, key(502));
    EXPECT_EQ(c.Seek(key(502)).key, key(502));
    EXPECT_EQ(c.Seek("a").key, key(0));
    EXPECT_FALSE(c.Seek("z"));
    return Error();
  });
  EXPECT_TRUE(testing::check(*db_).empty());
}

TEST_F(BucketTest, EmptyBucketCursor) {
  ASSERT_FALSE(update([](Tx& tx) { return tx.CreateBucket("b").error(); }));
  db_->View([](Tx& tx) {
    auto c = tx.Bucket("b")->Cursor();
    EXPECT_FALSE(c.First());
    EXPECT_FALSE(c.Next());
    EXPECT_FALSE(c.Last());
    return Error();
  });
}

// A walk that deletes must visit every key: the db's clear deletes every sub-key of an ID while
// walking, and resharding deletes ID buckets while walking their key bucket.
TEST_F(BucketTest, DeletingWhileWalkingVisitsEverything) {
  const int n = 3000;
  enum Way { kCursorDelete, kBucketDelete, kForEachDelete, kDeleteBucket };
  for (Way way : {kCursorDelete, kBucketDelete, kForEachDelete, kDeleteBucket}) {
    SCOPED_TRACE(way);
    ASSERT_FALSE(update([&](Tx& tx) {
      // The four rounds share one database, so the bucket of the previous round is dropped first.
      // In the first round there is none, and the error is ignored on purpose.
      tx.DeleteBucket("w");
      auto b = tx.CreateBucket("w").value();
      for (int i = 0; i < n; i++) {
        if (way == kDeleteBucket) {
          auto c = b->CreateBucket(key(i));
          if (!c.ok()) return c.error();
          if (Error e = c.value()->Put("sub", "v")) return e;
        } else if (Error e = b->Put(key(i), std::string(40, 'v'))) {
          return e;
        }
      }
      return Error();
    }));
    int visited = 0;
    ASSERT_FALSE(update([&](Tx& tx) {
      Bucket* b = tx.Bucket("w");
      // ForEach drives its own walk, so the deletion happens inside the callback; the other three
      // ways share the cursor loop below. In both, comparing with key(visited) catches a skipped
      // or repeated key at the place where it happens.
      if (way == kForEachDelete) {
        return b->ForEach([&](std::string_view k, std::optional<std::string_view>) {
          EXPECT_EQ(k, key(visited));
          visited++;
          return b->Delete(std::string(k));
        });
      }
      auto c = b->Cursor();
      for (Entry e = c.First(); e; e = c.Next()) {
        EXPECT_EQ(e.key, key(visited));
        visited++;
        // The name is copied before anything is deleted, so the argument does not depend on the
        // entry the cursor handed out.
        std::string k(e.key);
        Error err = way == kCursorDelete   ? c.Delete()
                    : way == kBucketDelete ? b->Delete(k)
                                           : b->DeleteBucket(k);
        if (err) return err;
      }
      return Error();
    }));
    EXPECT_EQ(visited, n);
    EXPECT_TRUE(keys("w").empty());
    EXPECT_TRUE(testing::check(*db_).empty());
  }
}

TEST_F(BucketTest, DeletingEveryOtherKeyWhileWalking) {
  ASSERT_FALSE(update([&](Tx& tx) {
    auto b = tx.CreateBucket("w").value();
    for (int i = 0; i < 1000; i++) b->Put(key(i), "v");
    return Error();
  }));
  ASSERT_FALSE(update([&](Tx& tx) {
    auto c = tx.Bucket("w")->Cursor();
    int i = 0;
    for (Entry e = c.First(); e; e = c.Next(), i++) {
      EXPECT_EQ(e.key, key(i));
      // After a Delete, Next must move to the direct successor: once key 0 is gone, it has to
      // return key 1 and not key 2. The count of 1000 shows that all keys were met, and the odd
      // ones remain.
      if (i % 2 == 0) c.Delete();
    }
    EXPECT_EQ(i, 1000);
    return Error();
  }));
  auto left = keys("w");
  ASSERT_EQ(left.size(), 500u);
  EXPECT_EQ(left[0], key(1));
  EXPECT_EQ(left[499], key(999));
}

TEST_F(BucketTest, ForEachPassesNoValueForBucketsAndStopsOnError) {
  ASSERT_FALSE(update([](Tx& tx) {
    auto b = tx.CreateBucket("b").value();
    b->Put("a", "1");
    b->CreateBucket("b");
    b->Put("c", "3");
    return Error();
  }));
  db_->View([](Tx& tx) {
    std::vector<std::string> seen;
    Error e = tx.Bucket("b")->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
      // Entries without a value, meaning nested buckets, are written as "name/" and the others as
      // "key=value". The error returned at the second entry must end the walk, so "c" is missing
      // from the list, and must reach the caller unchanged.
      seen.push_back(std::string(k) + (v ? "=" + std::string(*v) : "/"));
      return seen.size() == 2 ? Error("stop") : Error();
    });
    EXPECT_EQ(e.text(), "stop");
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b/"}));
    int top = 0;
    tx.ForEach([&](std::string_view name, Bucket* b) {
      EXPECT_EQ(name, "b");
      EXPECT_NE(b, nullptr);
      top++;
      return Error();
    });
    EXPECT_EQ(top, 1);
    return Error();
  });
}

TEST_F(BucketTest, DeleteBucketFreesEveryNestedPage) {
  ASSERT_FALSE(update([](Tx& tx) {
    auto b = tx.CreateBucket("b").value();
    for (int i = 0; i < 20; i++) {
      auto c = b->CreateBucket(key(i)).value();
      // Each child gets 200 entries of 37 bytes, 7400 in all, which is too much for the inline
      // form, so deleting the parent has to free pages in separate subtrees.
      for (int j = 0; j < 200; j++) c->Put(key(j), std::string(30, 'x'));
    }
    return Error();
  }));
  uint64_t size = 0;
  db_->View([&](Tx& tx) {
    size = tx.Size();
    return Error();
  });
  ASSERT_FALSE(update([](Tx& tx) { return tx.DeleteBucket("b"); }));
  ASSERT_FALSE(update([](Tx& tx) { return Error(); }));  // releases the pending pages
  Stats s = db_->GetStats();
  // Nearly the whole file must be free or pending; the 8 is an allowance for the few pages still
  // in use. A nested tree left behind would take the sum well below this.
  EXPECT_GT(s.free_pages + s.pending_pages, size / 4096 - 8);
  EXPECT_TRUE(testing::check(*db_).empty());
  db_->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("b"), nullptr);
    return Error();
  });
}

TEST_F(BucketTest, LargeValuesUseOverflowPages) {
  std::string big(3 * 4096 + 17, 'q');
  // The odd byte lies beyond the first 4096 bytes of the 12305-byte value, so content misplaced
  // across pages would show in the comparison.
  big[5000] = 'z';
  ASSERT_FALSE(update([&](Tx& tx) {
    auto b = tx.CreateBucket("b").value();
    b->Put("big", big);
    return b->Put("small", "s");
  }));
  db_->View([&](Tx& tx) {
    EXPECT_EQ(*tx.Bucket("b")->Get("big"), big);
    return Error();
  });
  EXPECT_TRUE(testing::check(*db_).empty());
}

TEST(NodeSplit, SplitIndexFollowsFillThreshold) {
  // Ten entries of 1000 bytes (key + value), page size 4096, fill 0.5: threshold 2048, and the
  // running size passes it at index 2.
  Node n;
  n.is_leaf = true;
  std::string k = "kk", v(998, 'v');
  for (int i = 0; i < 10; i++) n.inodes.push_back(Inode{0, 0, k, v});
  EXPECT_EQ(n.split_index(2048), 2u);
  // No index qualifies: the last part keeps three entries.
  EXPECT_EQ(n.split_index(1u << 30), 7u);
}

}  // namespace
}  // namespace quorbex::pagestore
