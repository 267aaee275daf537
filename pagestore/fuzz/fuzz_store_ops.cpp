// Applies a mutated sequence of operations to a store and to a std::map model; after every
// commit, rollback and reopen the two must agree and the file must pass the consistency check.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "pagestore/pagestore.h"

namespace ps = quorbex::pagestore;

namespace {

// Mirror of one bucket, with plain values and nested buckets kept apart and compared recursively
// by ==.
struct Model {
  std::map<std::string, std::string> values;
  std::map<std::string, Model> buckets;
  bool operator==(const Model& o) const { return values == o.values && buckets == o.buckets; }
};

// The process id keeps parallel fuzzing processes off each other's file, and the static string
// makes a reopen find the same one.
const std::string& path() {
  static const std::string p = "/tmp/fuzz_store_ops." + std::to_string(::getpid()) + ".db";
  return p;
}

// The trap ends the process, so that the fuzzer records the input as a crash.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_store_ops: %s\n", what);
  __builtin_trap();
}

Model read_bucket(ps::Bucket* b) {
  Model m;
  auto c = b->Cursor();
  for (ps::Entry e = c.First(); e; e = c.Next()) {
    if (e.bucket) {
      m.buckets[std::string(e.key)] = read_bucket(b->Child(e.key));
    } else {
      m.values[std::string(e.key)] = std::string(e.value);
    }
  }
  return m;
}

void verify(ps::DB& db, const Model& want) {
  quorbex::Error e = db.View([&](ps::Tx& tx) -> quorbex::Error {
    if (!(read_bucket(tx.Root()) == want)) fail("store differs from the model");
    if (!tx.Check().empty()) fail("consistency check failed");
    return {};
  });
  if (e) fail(e.text().c_str());
}

// The provider hands out fewer bytes than asked for once the input runs short, possibly none, so
// an empty key becomes "x".
std::string small_key(FuzzedDataProvider& in) {
  std::string k = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 12));
  if (k.empty()) k = "x";
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // All inputs of a process share one path, so the previous input's store must go first.
  std::remove(path().c_str());
  ps::Options o = ps::DefaultOptions();
  o.NoSync = true;
  o.NoGrowSync = true;
  // Small pages let short inputs reach page splits and overflow pages.
  o.PageSize = 1024;
  auto opened = ps::DB::Open(path(), 0600, o);
  if (!opened.ok()) fail(opened.error().text().c_str());
  std::unique_ptr<ps::DB> db = std::move(opened.value());
  Model committed;
  const char* names[] = {"a", "b", "c"};
  while (in.remaining_bytes() > 0) {
    auto tx = db->Begin(true);
    if (!tx.ok()) fail(tx.error().text().c_str());
    // Operations change this copy, which replaces committed only after a commit.
    Model work = committed;
    int ops = in.ConsumeIntegralInRange<int>(1, 40);
    for (int i = 0; i < ops && in.remaining_bytes() > 0; i++) {
      // Target: a top-level bucket, or a nested bucket "n" + digit inside it.
      std::string top = names[in.ConsumeIntegralInRange<int>(0, 2)];
      auto tb = tx.value()->CreateBucketIfNotExists(top);
      if (!tb.ok()) fail("create top bucket");
      ps::Bucket* b = tb.value();
      Model* m = &work.buckets[top];
      // Descends at most one level, into the nested bucket with the lowest key.
      if (in.ConsumeBool() && !m->buckets.empty()) {
        auto it = m->buckets.begin();
        b = b->Child(it->first);
        m = &it->second;
        if (!b) fail("nested bucket missing");
      }
      switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1: {
          std::string k = small_key(in);
          // One value of the flag allows up to 2500 bytes, more than two 1024-byte pages; the
          // other stops at 60.
          std::string v(in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? 2500 : 60), char('a' + i % 26));
          quorbex::Error e = b->Put(k, v);
          // A key that names a nested bucket must be refused, and the model then stays as it is.
          if (m->buckets.count(k)) {
            if (e.text() != "incompatible value") fail("put over a bucket");
          } else {
            if (e) fail("put failed");
            m->values[k] = v;
          }
          break;
        }
        case 2: {
          std::string k = small_key(in);
          quorbex::Error e = b->Delete(k);
          if (m->buckets.count(k)) {
            if (e.text() != "incompatible value") fail("delete of a bucket key");
          } else {
            if (e) fail("delete failed");
            m->values.erase(k);
          }
          break;
        }
        case 3: {
          std::string k = "n" + std::to_string(in.ConsumeIntegralInRange<int>(0, 3));
          auto r = b->CreateBucketIfNotExists(k);
          if (m->values.count(k)) {
            if (r.ok()) fail("bucket over a value");
          } else {
            if (!r.ok()) fail("create bucket failed");
            m->buckets[k];
          }
          break;
        }
        case 4: {
          std::string k = "n" + std::to_string(in.ConsumeIntegralInRange<int>(0, 3));
          quorbex::Error e = b->DeleteBucket(k);
          // The result is checked only when the model holds the bucket; for other names the call
          // must simply leave the store unchanged, which verify() would show.
          if (m->buckets.count(k)) {
            if (e) fail("delete bucket failed");
            m->buckets.erase(k);
          }
          break;
        }
        case 5: {
          // Walk, deleting the entries the input picks; every entry must be visited once.
          auto c = b->Cursor();
          // Counted before the walk, because the model shrinks as entries are deleted.
          size_t seen = 0, want = m->values.size() + m->buckets.size();
          for (ps::Entry e = c.First(); e; e = c.Next()) {
            seen++;
            if (!in.ConsumeBool()) continue;
            // Copied first, so that the name is still at hand for the model after the delete.
            std::string k(e.key);
            if (e.bucket) {
              if (b->DeleteBucket(k)) fail("delete bucket while walking");
              m->buckets.erase(k);
            } else {
              if (c.Delete()) fail("cursor delete");
              m->values.erase(k);
            }
          }
          if (seen != want) fail("walk skipped or repeated entries");
          break;
        }
      }
    }
    // One value in six rolls back. Once the input is used up the provider returns the range
    // minimum, so such a round takes case 0 here and then the reopen below.
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        tx.value()->Rollback();
        break;
      default:
        if (tx.value()->Commit()) fail("commit failed");
        committed = work;
    }
    verify(*db, committed);
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      // The old store is closed before the same file is opened again, so verify() sees what
      // reached the file.
      db.reset();
      auto again = ps::DB::Open(path(), 0600, o);
      if (!again.ok()) fail(again.error().text().c_str());
      db = std::move(again.value());
      verify(*db, committed);
    }
  }
  return 0;
}
