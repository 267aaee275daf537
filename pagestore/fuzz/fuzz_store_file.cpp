// Opens a mutated store file and walks every bucket. A file may be refused, and reading or
// writing it may fail with an error, but nothing may crash, read outside the map or hang. A file
// that passes the consistency check must take a commit and pass the check again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pagestore/pagestore.h"

namespace ps = quorbex::pagestore;

namespace {

const std::string& path() {
  static const std::string p = "/tmp/fuzz_store_file." + std::to_string(::getpid()) + ".db";
  return p;
}

size_t walk(ps::Bucket* b, int depth) {
  size_t n = 0;
  auto c = b->Cursor();
  for (ps::Entry e = c.First(); e; e = c.Next()) {
    n += e.key.size() + e.value.size();
    // A point lookup must find what the walk found.
    auto v = b->Get(e.key);
    if (e.bucket ? v.has_value() : (!v || *v != e.value)) {
      std::fprintf(stderr, "Get disagrees with the cursor\n");
      __builtin_trap();
    }
    if (e.bucket && depth < 300) {
      if (ps::Bucket* child = b->Child(e.key)) n += walk(child, depth + 1);
    }
  }
  for (ps::Entry e = c.Last(); e; e = c.Prev()) n += e.key.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path().c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  ps::Options o = ps::DefaultOptions();
  o.NoSync = true;
  o.NoGrowSync = true;
  o.PageSize = 1024;
  o.Timeout = std::chrono::milliseconds(100);
  auto db = ps::DB::Open(path(), 0600, o);
  if (!db.ok()) return 0;
  bool sound = false;
  db.value()->View([&](ps::Tx& tx) {
    sound = tx.Check().empty();
    if (sound) walk(tx.Root(), 0);
    return quorbex::Error();
  });
  if (!sound) return 0;
  quorbex::Error e = db.value()->Update([&](ps::Tx& tx) -> quorbex::Error {
    auto b = tx.CreateBucketIfNotExists("fuzz");
    if (!b.ok()) return b.error();
    for (int i = 0; i < 40; i++) b.value()->Put("k" + std::to_string(i * 7 % 23), std::string(size_t(i * 13), 'v'));
    b.value()->Delete("k3");
    // Delete the first plain entry of every top-level bucket as well.
    return tx.ForEach([&](std::string_view, ps::Bucket* top) -> quorbex::Error {
      if (!top) return {};
      auto c = top->Cursor();
      for (ps::Entry x = c.First(); x; x = c.Next())
        if (!x.bucket) return c.Delete();
      return {};
    });
  });
  if (e) return 0;
  db.value()->View([&](ps::Tx& tx) {
    auto errs = tx.Check();
    if (!errs.empty()) {
      std::fprintf(stderr, "sound file unsound after a commit: %s\n", errs[0].c_str());
      __builtin_trap();
    }
    walk(tx.Root(), 0);
    return quorbex::Error();
  });
  return 0;
}
