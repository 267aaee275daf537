// Random operations against the store and against a std::map model side by side; after every
// commit and reopen the two must agree and the file must pass the full consistency check.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pagestore/testutil.h"

namespace quorbex::pagestore {
namespace {

using testing::TempDir;

// One bucket as plain maps; a nested bucket is a Model in its own right, so == compares whole
// trees.
struct Model {
  std::map<std::string, std::string> values;
  std::map<std::string, Model> buckets;
  bool operator==(const Model& o) const { return values == o.values && buckets == o.buckets; }
};

// Recurses into nested buckets by the key the cursor reports, so it also relies on Child() finding
// what the walk shows.
Model read_bucket(Bucket* b) {
  Model m;
  auto c = b->Cursor();
  for (Entry e = c.First(); e; e = c.Next()) {
    if (e.bucket) {
      m.buckets[std::string(e.key)] = read_bucket(b->Child(e.key));
    } else {
      m.values[std::string(e.key)] = std::string(e.value);
    }
  }
  return m;
}

Model read_store(DB& db) {
  Model m;
  db.View([&](Tx& tx) {
    m = read_bucket(tx.Root());
    return Error();
  });
  return m;
}

// A variable that is set but not numeric gives 0 through atoi, and with it no rounds.
int iterations(int dflt) {
  const char* s = std::getenv("QUORBEX_STORE_ITERS");
  return s ? std::atoi(s) : dflt;
}

// Plays random steps on a store and on the model. The random choices come from rng_, so one seed
// repeats the same sequence: run() opens a transaction, step() applies a change to both sides, and
// verify() compares them after the transaction ends.
class Runner {
 public:
  Runner(uint32_t seed, const std::string& path) : rng_(seed), path_(path) {}

  std::string pick_key() {
    static const char* prefixes[] = {"a", "id", "player:", "zz", "m"};
    std::string k = prefixes[rng_() % 5];
    int len = int(rng_() % 6);
    for (int i = 0; i < len; i++) k.push_back(char('a' + rng_() % 6));
    if (rng_() % 50 == 0) k.append(2000 + rng_() % 3000, 'K');  // long keys, big branch entries
    return k;
  }
  std::string pick_value() {
    uint32_t r = rng_() % 100;
    // Of 100 draws, 0-59 give under 40 bytes, 60-94 under 400, and 95-99 give 3000 to 11999, which
    // can exceed a 4096-byte page.
    size_t n = r < 60 ? rng_() % 40 : r < 95 ? rng_() % 400 : 3000 + rng_() % 9000;
    std::string v(n, char('a' + rng_() % 26));
    // One byte may take any value, zero included; the test avoids rng_() % 0 for an empty value.
    if (n) v[rng_() % n] = char(rng_());
    return v;
  }

  // The bucket a change goes to: the root's children, or one level below.
  std::pair<Bucket*, Model*> pick_bucket(Tx& tx, Model& m) {
    // An empty model must create a bucket here, as the pick below takes the remainder by the
    // number of buckets.
    if (m.buckets.empty() || rng_() % 8 == 0) {
      std::string name = "top" + std::to_string(rng_() % 4);
      auto b = tx.CreateBucketIfNotExists(name);
      EXPECT_TRUE(b.ok());
      return {b.value(), &m.buckets[name]};
    }
    auto it = std::next(m.buckets.begin(), long(rng_() % m.buckets.size()));
    Bucket* b = tx.Bucket(it->first);
    Model* mb = &it->second;
    if (!mb->buckets.empty() && rng_() % 2) {
      auto jt = std::next(mb->buckets.begin(), long(rng_() % mb->buckets.size()));
      return {b->Child(jt->first), &jt->second};
    }
    return {b, mb};
  }

  // Weights out of 100: 50 puts, 25 deletes, 10 bucket creations, 5 bucket deletions, 10 walks.
  // The model tells what the store should answer and is then changed the same way.
  void step(Tx& tx, Model& m) {
    auto [b, mb] = pick_bucket(tx, m);
    ASSERT_NE(b, nullptr);
    uint32_t op = rng_() % 100;
    if (op < 50) {
      std::string k = pick_key(), v = pick_value();
      Error e = b->Put(k, v);
      if (mb->buckets.count(k)) {
        EXPECT_EQ(e.text(), "incompatible value");
      } else {
        EXPECT_FALSE(e) << e.text();
        mb->values[k] = v;
      }
    } else if (op < 75) {
      std::string k = pick_key();
      // A random key can easily miss, so about half the deletes aim at one that exists.
      if (!mb->values.empty() && rng_() % 2) k = std::next(mb->values.begin(), long(rng_() % mb->values.size()))->first;
      Error e = b->Delete(k);
      if (mb->buckets.count(k)) {
        EXPECT_EQ(e.text(), "incompatible value");
      } else {
        EXPECT_FALSE(e);
        mb->values.erase(k);
      }
    } else if (op < 85) {
      if (b == tx.Root()) return;
      std::string k = "sub" + std::to_string(rng_() % 5);
      auto r = b->CreateBucketIfNotExists(k);
      if (mb->values.count(k)) {
        EXPECT_EQ(r.error().text(), "incompatible value");
      } else {
        EXPECT_TRUE(r.ok());
        mb->buckets[k];
      }
    } else if (op < 90) {
      if (mb->buckets.empty()) return;
      std::string k = mb->buckets.begin()->first;
      EXPECT_FALSE(b->DeleteBucket(k));
      mb->buckets.erase(k);
    } else {
      // Walk and delete a share of what is visited, values and buckets alike.
      auto c = b->Cursor();
      size_t visited = 0, expected = mb->values.size() + mb->buckets.size();
      // 1 deletes every visited entry, 2 about half, 3 about a third.
      uint32_t mod = 1 + rng_() % 3;
      for (Entry e = c.First(); e; e = c.Next()) {
        visited++;
        if (rng_() % mod) continue;
        std::string k(e.key);
        if (e.bucket) {
          EXPECT_FALSE(b->DeleteBucket(k));
          mb->buckets.erase(k);
        } else {
          // The walk must keep its place whether the entry is deleted through the cursor or
          // through the bucket.
          EXPECT_FALSE(rng_() % 2 ? c.Delete() : b->Delete(k));
          mb->values.erase(k);
        }
      }
      EXPECT_EQ(visited, expected);
    }
  }

  void verify(DB& db, const Model& m) {
    ASSERT_TRUE(read_store(db) == m);
    auto errs = testing::check(db);
    ASSERT_TRUE(errs.empty()) << errs[0];
  }

  void run(int rounds) {
    Model committed;
    // Durability is the crash test's subject; syncing here would only slow the walk down.
    Options o = testing::with_page_size(4096);
    o.NoSync = true;
    auto db = testing::open_ok(path_, o);
    for (int r = 0; r < rounds; r++) {
      Model work = committed;
      auto tx = db->Begin(true);
      ASSERT_TRUE(tx.ok());
      int ops = 1 + int(rng_() % 60);
      for (int i = 0; i < ops; i++) {
        step(*tx.value(), work);
        // A fatal assertion only leaves the function it stands in, so the caller has to stop by
        // itself.
        if (::testing::Test::HasFatalFailure()) return;
      }
      uint32_t end = rng_() % 10;
      // About one round in ten rolls back, and committed then stays as it was.
      if (end == 0) {
        ASSERT_FALSE(tx.value()->Rollback());
      } else {
        ASSERT_FALSE(tx.value()->Commit());
        committed = work;
      }
      verify(*db, committed);
      if (::testing::Test::HasFatalFailure()) return;
      if (rng_() % 15 == 0) {
        // Closed before the reopen, so the model is checked against what the file holds.
        db.reset();
        db = testing::open_ok(path_, o);
        verify(*db, committed);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }

 private:
  std::mt19937 rng_;
  std::string path_;
};

TEST(Model, RandomOperationsMatchTheModel) {
  const int rounds = iterations(150);
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // Each seed gets a fresh directory, so no store carries over to the next.
    TempDir dir;
    Runner(seed, dir.file("m.db")).run(rounds);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quorbex::pagestore
