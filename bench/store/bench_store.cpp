// The same workloads on our store, on LMDB and on SQLite (WITHOUT ROWID table, WAL mode), measured
// in one run. Prints ops/s per engine and our time relative to each peer.
//
//   bench_store [N ...]            key counts (default 100000 1000000)
//   --only=WORD[,WORD...]          only the workloads whose name holds one of the words
//                                  ("random reads", "fill seq", "single", "reader", ...)
//   --engines=NAME[,NAME...]       only these engines (pagestore, lmdb, sqlite)
//   --sync=on|off                  only the runs with (or without) syncs
//   QUORBEX_BENCH_DIR=/path        where the files go (default: a folder under /tmp)
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pagestore/pagestore.h"

namespace ps = quorbex::pagestore;
using Clock = std::chrono::steady_clock;

namespace {

// Exits with status 1 without unwinding the stack, so the clean-up at the end of main does not run
// and the files stay on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_store: %s\n", what.c_str());
  std::exit(1);
}

// Sums allocated disk blocks, not lengths: st_blocks counts units of 512 bytes, so 8 blocks add
// 4096. A sparse file therefore counts only for what was really written. The side files are
// SQLite's log and shared memory and LMDB's lock file; one that does not exist adds nothing.
uint64_t file_size(const std::string& path) {
  struct stat st;
  uint64_t n = 0;
  if (::stat(path.c_str(), &st) == 0) n += uint64_t(st.st_blocks) * 512;
  for (const char* ext : {"-wal", "-shm", "-lock"})
    if (::stat((path + ext).c_str(), &st) == 0) n += uint64_t(st.st_blocks) * 512;
  return n;
}

struct KV {
  std::string k, v;
};

// One store under test. The order is open, then workloads, then close; the same object is opened
// again on another path for the next workload. Engines that differ inside must return comparable
// counts, because run_engine checks them against the number of keys it asked for.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual void open(const std::string& path, bool sync) = 0;
  virtual void close() = 0;
  virtual void put_batch(const KV* kv, size_t n) = 0;  // one transaction
  virtual size_t get_batch(const std::string* keys, size_t n) = 0;  // one read transaction
  virtual size_t scan() = 0;
  // db layout: ID buckets of sub-keys (ours) or "id\0sub" keys (peers).
  virtual void id_batch(const std::string* ids, size_t n, int subs, const std::string& value) = 0;
  virtual size_t id_read(const std::string* ids, size_t n) = 0;  // all sub-keys of each id
  std::string path;
};

class Ours : public Engine {
 public:
  const char* name() const override { return "pagestore"; }
  void open(const std::string& p, bool sync) override {
    path = p;
    ps::Options o = ps::DefaultOptions();
    o.NoSync = !sync;
    auto r = ps::DB::Open(p, 0600, o);
    if (!r.ok()) die(r.error().text());
    db_ = std::move(r.value());
    // Both buckets are created before any workload, since the methods below use tx.Bucket("b") and
    // tx.Bucket("ids") without a null test.
    check(db_->Update([](ps::Tx& tx) {
      tx.CreateBucketIfNotExists("b");
      return tx.CreateBucketIfNotExists("ids").error();
    }));
  }
  // Destroying the DB object is what closes the store. db_ stays null until the next open, so no
  // workload may run in between.
  void close() override { db_.reset(); }
  static void check(const quorbex::Error& e) {
    if (e) die(e.text());
  }
  void put_batch(const KV* kv, size_t n) override {
    check(db_->Update([&](ps::Tx& tx) {
      ps::Bucket* b = tx.Bucket("b");
      for (size_t i = 0; i < n; i++) {
        // The first failed Put ends the loop; its error becomes the lambda's result, and check
        // ends the program if Update reports it.
        if (auto e = b->Put(kv[i].k, kv[i].v)) return e;
      }
      return quorbex::Error();
    }));
  }
  size_t get_batch(const std::string* keys, size_t n) override {
    size_t found = 0;
    check(db_->View([&](ps::Tx& tx) {
      ps::Bucket* b = tx.Bucket("b");
      for (size_t i = 0; i < n; i++) found += b->Get(keys[i]).has_value();
      return quorbex::Error();
    }));
    return found;
  }
  size_t scan() override {
    size_t n = 0, bytes = 0;
    check(db_->View([&](ps::Tx& tx) {
      auto c = tx.Bucket("b")->Cursor();
      for (ps::Entry e = c.First(); e; e = c.Next()) n++, bytes += e.value.size();
      return quorbex::Error();
    }));
    // Summing the value sizes makes the scan look at each value, and using the sum in the result
    // keeps that work from being optimized away. With the 100-byte values of this benchmark the
    // added term is 0.
    return n + (bytes == 0);
  }
  void id_batch(const std::string* ids, size_t n, int subs, const std::string& value) override {
    check(db_->Update([&](ps::Tx& tx) {
      ps::Bucket* root = tx.Bucket("ids");
      for (size_t i = 0; i < n; i++) {
        // An ID that already has a bucket gets its sub-keys written into that one, so repeated IDs
        // do not fail.
        auto b = root->CreateBucketIfNotExists(ids[i]);
        if (!b.ok()) return b.error();
        for (int s = 0; s < subs; s++) {
          if (auto e = b.value()->Put("sub" + std::to_string(s), value)) return e;
        }
      }
      return quorbex::Error();
    }));
  }
  size_t id_read(const std::string* ids, size_t n) override {
    size_t found = 0;
    check(db_->View([&](ps::Tx& tx) {
      ps::Bucket* root = tx.Bucket("ids");
      for (size_t i = 0; i < n; i++) {
        ps::Bucket* b = root->Child(ids[i]);
        // An ID without a bucket adds nothing to the count; run_engine then sees a total below ten
        // per ID and stops.
        if (!b) continue;
        auto c = b->Cursor();
        for (ps::Entry e = c.First(); e; e = c.Next()) found++;
      }
      return quorbex::Error();
    }));
    return found;
  }

 private:
  std::unique_ptr<ps::DB> db_;
};

class Lmdb : public Engine {
 public:
  const char* name() const override { return "lmdb"; }
  static void check(int rc) {
    if (rc != 0) die(std::string("lmdb: ") + mdb_strerror(rc));
  }
  void open(const std::string& p, bool sync) override {
    path = p;
    check(mdb_env_create(&env_));
    // The map size is the upper limit of the database, here 64 GiB; puts beyond it fail. The
    // size_t cast matters, because 64 << 30 does not fit in an int.
    check(mdb_env_set_mapsize(env_, size_t(64) << 30));
    // MDB_NOSUBDIR makes the path the data file itself, with its lock file beside it under the
    // suffix "-lock", which file_size and the clean-up code rely on.
    check(mdb_env_open(env_, p.c_str(), MDB_NOSUBDIR | (sync ? 0 : MDB_NOSYNC), 0600));
    MDB_txn* t;
    check(mdb_txn_begin(env_, nullptr, 0, &t));
    // The null name selects the unnamed main database. Its handle becomes usable by later
    // transactions only once this one commits, so the commit is needed although nothing was
    // written.
    check(mdb_dbi_open(t, nullptr, 0, &dbi_));
    check(mdb_txn_commit(t));
  }
  void close() override {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  // Borrows the string's bytes without a copy, so the string must outlive the LMDB call. The
  // const_cast is there only because MDB_val has a non-const pointer.
  static MDB_val val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
  void put_batch(const KV* kv, size_t n) override {
    MDB_txn* t;
    check(mdb_txn_begin(env_, nullptr, 0, &t));
    for (size_t i = 0; i < n; i++) {
      MDB_val k = val(kv[i].k), v = val(kv[i].v);
      check(mdb_put(t, dbi_, &k, &v, 0));
    }
    check(mdb_txn_commit(t));
  }
  size_t get_batch(const std::string* keys, size_t n) override {
    MDB_txn* t;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t));
    size_t found = 0;
    for (size_t i = 0; i < n; i++) {
      MDB_val k = val(keys[i]), v;
      // Only the return code counts: 0 adds one, and any other code, not just "not found", counts
      // as a missing key.
      found += mdb_get(t, dbi_, &k, &v) == 0;
    }
    mdb_txn_abort(t);
    return found;
  }
  size_t scan() override {
    MDB_txn* t;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t));
    MDB_cursor* c;
    check(mdb_cursor_open(t, dbi_, &c));
    MDB_val k, v;
    size_t n = 0, bytes = 0;
    // The walk ends at the first nonzero code, which is MDB_NOTFOUND after the last key.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
      n++, bytes += v.mv_size;
    mdb_cursor_close(c);
    mdb_txn_abort(t);
    return n + (bytes == 0);
  }
  void id_batch(const std::string* ids, size_t n, int subs, const std::string& value) override {
    MDB_txn* t;
    check(mdb_txn_begin(env_, nullptr, 0, &t));
    for (size_t i = 0; i < n; i++) {
      for (int s = 0; s < subs; s++) {
        // The separator is built as a one-character string because appending the literal "\0"
        // would add nothing. The key is a named variable since val only points into it.
        std::string key = ids[i] + std::string(1, '\0') + "sub" + std::to_string(s);
        MDB_val k = val(key), v = val(value);
        check(mdb_put(t, dbi_, &k, &v, 0));
      }
    }
    check(mdb_txn_commit(t));
  }
  size_t id_read(const std::string* ids, size_t n) override {
    MDB_txn* t;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t));
    MDB_cursor* c;
    check(mdb_cursor_open(t, dbi_, &c));
    size_t found = 0;
    for (size_t i = 0; i < n; i++) {
      std::string prefix = ids[i] + std::string(1, '\0');
      MDB_val k = val(prefix), v;
      // MDB_SET_RANGE moves to the first key not below the prefix and overwrites k with the key
      // found. The walk stops at the first key outside the prefix: for "player:1" the zero byte in
      // ninth place differs from the '0' in "player:10", so that ID's sub-keys are not counted.
      // The length test comes first to keep memcmp inside the key.
      for (int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        if (k.mv_size < prefix.size() || std::memcmp(k.mv_data, prefix.data(), prefix.size()) != 0) break;
        found++;
      }
    }
    // Ending a read-only transaction does not close its cursors, so this one is closed by hand.
    mdb_cursor_close(c);
    mdb_txn_abort(t);
    return found;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class Sqlite : public Engine {
 public:
  const char* name() const override { return "sqlite"; }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite: ") + (err ? err : sql));
  }
  // The caller owns the statement. The four made in open live as long as the connection, so
  // parsing SQL is not part of the timed reads and puts.
  sqlite3_stmt* prep(const char* sql) {
    sqlite3_stmt* s;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    return s;
  }
  void open(const std::string& p, bool sync) override {
    path = p;
    if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) die("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log at each commit, which is what the sync runs compare; NORMAL
    // would leave the sync to checkpoints.
    exec(sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    // The table must exist before the statements below are prepared, since preparing them looks it
    // up.
    exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    put_ = prep("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)");
    get_ = prep("SELECT v FROM kv WHERE k = ?");
    scan_ = prep("SELECT k, v FROM kv ORDER BY k");
    range_ = prep("SELECT k, v FROM kv WHERE k >= ? AND k < ? ORDER BY k");
  }
  void close() override {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto* s : {put_, get_, scan_, range_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void put(const std::string& k, const std::string& v) {
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so both strings must live
    // until the step is done. The temporary key that id_batch passes lives until this call
    // returns, which is enough.
    sqlite3_bind_blob(put_, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, v.data(), int(v.size()), SQLITE_STATIC);
    if (sqlite3_step(put_) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    // A statement must be reset after its step before new values can be bound to it.
    sqlite3_reset(put_);
  }
  void put_batch(const KV* kv, size_t n) override {
    // Without an explicit transaction each insert would commit by itself, and the batch size would
    // mean nothing.
    exec("BEGIN");
    for (size_t i = 0; i < n; i++) put(kv[i].k, kv[i].v);
    exec("COMMIT");
  }
  size_t get_batch(const std::string* keys, size_t n) override {
    exec("BEGIN");
    size_t found = 0;
    for (size_t i = 0; i < n; i++) {
      sqlite3_bind_blob(get_, 1, keys[i].data(), int(keys[i].size()), SQLITE_STATIC);
      // Asking for the size makes SQLite produce the value as well as find the row. A value of
      // length zero would not be counted.
      if (sqlite3_step(get_) == SQLITE_ROW) found += sqlite3_column_bytes(get_, 0) > 0;
      sqlite3_reset(get_);
    }
    exec("COMMIT");
    return found;
  }
  // No BEGIN is needed: a single SELECT holds its own read transaction until it ends or is reset.
  size_t scan() override {
    size_t n = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW) n += sqlite3_column_bytes(scan_, 1) > 0;
    sqlite3_reset(scan_);
    return n;
  }
  void id_batch(const std::string* ids, size_t n, int subs, const std::string& value) override {
    exec("BEGIN");
    for (size_t i = 0; i < n; i++)
      for (int s = 0; s < subs; s++) put(ids[i] + std::string(1, '\0') + "sub" + std::to_string(s), value);
    exec("COMMIT");
  }
  size_t id_read(const std::string* ids, size_t n) override {
    exec("BEGIN");
    size_t found = 0;
    for (size_t i = 0; i < n; i++) {
      // The range is half open. The sub-keys of "player:7" begin with "player:7" and a zero byte,
      // so they lie at or above lo and below hi, which ends in byte 1; "player:70" sorts after hi
      // because '0' is larger than 1.
      std::string lo = ids[i] + std::string(1, '\0'), hi = ids[i] + std::string(1, '\1');
      // lo and hi are bound without a copy, so they must stay alive until the stepping below is
      // over.
      sqlite3_bind_blob(range_, 1, lo.data(), int(lo.size()), SQLITE_STATIC);
      sqlite3_bind_blob(range_, 2, hi.data(), int(hi.size()), SQLITE_STATIC);
      while (sqlite3_step(range_) == SQLITE_ROW) found++;
      sqlite3_reset(range_);
    }
    exec("COMMIT");
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt *put_ = nullptr, *get_ = nullptr, *scan_ = nullptr, *range_ = nullptr;
};

// Zero padding makes byte order equal numeric order, so a sequential fill really appends: 42
// becomes "key0000000000042", 16 bytes. The buffer also fits the longest uint64_t: 3 letters, 20
// digits and the terminator make 24.
std::string key_of(uint64_t i) {
  char b[24];
  std::snprintf(b, sizeof b, "key%013llu", (unsigned long long)i);
  return b;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The machine is shared: workloads without syncs are timed by the CPU time of the thread that
// runs them (system time of its writes included), which other processes disturb far less than
// the wall clock. Workloads with syncs are timed by the wall clock, since waiting for the disk
// is what they measure.
double thread_seconds() {
  // This clock covers the calling thread only, so two readings can be subtracted only if the same
  // thread took both.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
// Starts when it is constructed, because both start points are default member values; assigning a
// new Timer restarts it. With cpu set, seconds must be called on the thread that made it.
struct Timer {
  bool cpu;
  Clock::time_point wall = Clock::now();
  double start_cpu = thread_seconds();
  double seconds() const { return cpu ? thread_seconds() - start_cpu : seconds_since(wall); }
};

struct Row {
  std::string name;
  double ops[3] = {0, 0, 0};  // ours, lmdb, sqlite
  bool bytes = false;         // a size row: lower is better
};

// One row per workload, filled in by the engines in turn. Rows print in the order in which they
// were first recorded.
std::vector<Row> rows;
std::vector<std::string> only;  // --only: empty runs everything

// A word matches anywhere in the full row name, tag included, so "n=100000 " with its trailing
// space picks one size where "n=100000" also matches n=1000000.
bool wanted(const std::string& name) {
  if (only.empty()) return true;
  for (auto& w : only)
    if (name.find(w) != std::string::npos) return true;
  return false;
}

// Empty pieces are kept: "a,,b" gives three entries, and the result always has at least one.
std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Rows are found by name, so engines share a row only if they build exactly the same name. A
// second value for the same engine replaces the first, and bytes counts only when the row is
// created.
void record(const std::string& name, int engine, double v, bool bytes = false) {
  for (auto& r : rows) {
    if (r.name == name) {
      r.ops[engine] = v;
      return;
    }
  }
  Row r;
  r.name = name;
  r.bytes = bytes;
  r.ops[engine] = v;
  rows.push_back(r);
}

void run_engine(int idx, Engine& e, const std::string& dir, size_t n, bool sync) {
  const std::string tag = " n=" + std::to_string(n) + (sync ? " sync" : " nosync");
  std::string value(100, 'v');
  // The fixed seed gives each engine the same shuffle and the same probe keys, so the figures
  // compare like with like.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  std::vector<uint64_t> shuffled = order;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  auto kvs = [&](const std::vector<uint64_t>& ids) {
    std::vector<KV> out(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      out[i].k = key_of(ids[i]);
      out[i].v = value;
      // Stamps the ID into the first 8 bytes so that the values differ; value must therefore be at
      // least 8 bytes long.
      std::memcpy(out[i].v.data(), &ids[i], 8);
    }
    return out;
  };
  std::vector<KV> seq = kvs(order), rnd = kvs(shuffled);
  std::string base = dir + "/" + e.name();

  // Removes the side files along with the data file, so that a log or lock left from an earlier
  // store is not applied to the new one. The engine must be closed before this is called.
  auto fresh = [&](const std::string& name) {
    std::string p = base + "-" + name;
    for (const char* ext : {"", "-wal", "-shm", "-lock"}) std::filesystem::remove(p + ext);
    e.open(p, sync);
    return p;
  };
  for (size_t batch : {size_t(1000), size_t(10000)}) {
    for (int random = 0; random < 2; random++) {
      if (sync && batch == 10000) continue;  // sync cost is per commit; the 1000 batch shows it
      const auto& data = random ? rnd : seq;
      const std::string fill_name = std::string(random ? "fill random" : "fill seq") + " b" + std::to_string(batch) + tag;
      // The random fill in batches of 1000 is also the store that the size, read and scan rows
      // use, so it has to run when one of those is wanted even if its own row is not.
      const bool after_fill = random && batch == 1000;  // size, reads and scan use this fill
      if (!wanted(fill_name) &&
          !(after_fill && (wanted("file size after random fill" + tag) || (!sync && (wanted("random reads" + tag) ||
                                                                                       wanted("ordered scan" + tag))))))
        continue;
      std::string p = fresh("fill");
      // Starts after open and is read before close, so neither is part of the figure.
      Timer t{!sync};
      // The last batch takes what is left: 2500 keys in batches of 1000 go in as 1000, 1000 and
      // 500.
      for (size_t i = 0; i < n; i += batch) e.put_batch(&data[i], std::min(batch, n - i));
      double s = t.seconds();
      if (wanted(fill_name)) record(fill_name, idx, double(n) / s);
      if (after_fill && wanted("file size after random fill" + tag))
        record("file size after random fill" + tag, idx, double(file_size(p)), true);
      if (after_fill && !sync && wanted("random reads" + tag)) {
        // Reads on the randomly filled store.
        std::vector<std::string> keys(n);
        // The fill wrote all the keys from 0 to n-1, so each key drawn here exists, repeats
        // included. That is why fewer than n hits below means lost data.
        for (size_t i = 0; i < n; i++) keys[i] = key_of(rng() % n);
        // Reads: best of three passes, so that a burst of load elsewhere on the machine does
        // not decide the figure.
        double best = 0;
        for (int pass = 0; pass < 3; pass++) {
          t = Timer{!sync};
          size_t found = 0;
          for (size_t i = 0; i < n; i += 1000) found += e.get_batch(&keys[i], std::min<size_t>(1000, n - i));
          s = t.seconds();
          if (found != n) die(std::string(e.name()) + ": lost keys");
          best = std::max(best, double(n) / s);
        }
        record("random reads" + tag, idx, best);
      }
      if (after_fill && !sync && wanted("ordered scan" + tag)) {
        double best = 0;
        for (int pass = 0; pass < 3; pass++) {
          Timer t{!sync};
          size_t scanned = e.scan();
          best = std::max(best, double(scanned) / t.seconds());
        }
        record("ordered scan" + tag, idx, best);
      }
      e.close();
    }
  }
  // Single-key commits.
  if (wanted("single-key commits" + tag)) {
    fresh("single");
    size_t count = sync ? 300 : 3000;
    Timer t{!sync};
    // The index wraps when n is smaller than count: with n=1000 and 3000 commits each key is
    // written three times, the later ones as overwrites.
    for (size_t i = 0; i < count; i++) e.put_batch(&rnd[i % n], 1);
    record("single-key commits" + tag, idx, double(count) / t.seconds());
    e.close();
  }
  // db layout: ID buckets of 10 sub-keys, filled 1000 IDs per commit, then random ID reads.
  if (!sync && (wanted("db layout fill (sub-keys/s)" + tag) || wanted("db layout read (IDs/s)" + tag))) {
    fresh("ids");
    // A tenth as many IDs with ten sub-keys each gives about n entries, in line with the other
    // workloads.
    size_t ids = n / 10;
    std::vector<std::string> names(ids);
    for (size_t i = 0; i < ids; i++) names[i] = "player:" + std::to_string(shuffled[i]);
    Timer t{!sync};
    for (size_t i = 0; i < ids; i += 1000) e.id_batch(&names[i], std::min<size_t>(1000, ids - i), 10, value);
    record("db layout fill (sub-keys/s)" + tag, idx, double(ids * 10) / t.seconds());
    std::vector<std::string> probe(ids);
    // Draws with repetition, so some IDs are read more than once and others not at all. Each read
    // still returns ten sub-keys, which keeps the ids * 10 check below exact.
    for (size_t i = 0; i < ids; i++) probe[i] = names[rng() % ids];
    double best = 0;
    for (int pass = 0; pass < 3; pass++) {
      t = Timer{!sync};
      size_t found = 0;
      for (size_t i = 0; i < ids; i += 1000) found += e.id_read(&probe[i], std::min<size_t>(1000, ids - i));
      double s = t.seconds();
      if (found != ids * 10) die(std::string(e.name()) + ": db layout lost sub-keys");
      best = std::max(best, double(ids) / s);
    }
    record("db layout read (IDs/s)" + tag, idx, best);
    e.close();
  }
}

// Random reads of one reader thread, alone and while a writer commits batches of 1000 puts.
void readers_beside_writer(int idx, Engine& e, const std::string& dir, size_t n) {
  std::string p = dir + "/" + e.name() + "-rw";
  for (const char* ext : {"", "-wal", "-shm", "-lock"}) std::filesystem::remove(p + ext);
  e.open(p, false);
  std::vector<KV> kv(n);
  for (size_t i = 0; i < n; i++) kv[i] = {key_of(i), std::string(100, 'v')};
  // The store is filled before either reading, so the writer later only overwrites existing keys
  // and the data set keeps its size.
  for (size_t i = 0; i < n; i += 1000) e.put_batch(&kv[i], std::min<size_t>(1000, n - i));
  std::vector<std::string> keys(200000);
  std::mt19937_64 rng(5);
  for (auto& k : keys) k = key_of(rng() % n);
  // Reads per second of the reader's own CPU time: what the writer costs the reader through
  // locks and shared memory, not through a busy machine's scheduler.
  auto read_rate = [&] {
    // The wall clock decides when to stop, after about one second, while the rate divides by CPU
    // time. Both are taken on this thread.
    auto t = Clock::now();
    double c0 = thread_seconds();
    size_t done = 0;
    while (seconds_since(t) < 1.0) {
      // The modulus keeps the window of 1000 inside the array: with 200000 keys it starts at 0,
      // 1000 and so on up to 198000, then wraps to 0.
      e.get_batch(&keys[(done * 1000) % (keys.size() - 1000)], 1000);
      done++;
    }
    return double(done * 1000) / (thread_seconds() - c0);
  };
  // The solo rate must be taken before the writer thread starts, since it is the base of the
  // percentage.
  double solo = read_rate();
  std::atomic<bool> stop{false};
  std::thread w([&] {
    size_t i = 0;
    while (!stop) {
      // The same wrap as in the reader; n must be above 1000, or the modulus would be zero. kv is
      // only read here.
      e.put_batch(&kv[(i * 1000) % (n - 1000)], 1000);
      i++;
    }
  });
  double busy = read_rate();
  stop = true;
  // The writer uses e and kv, so it must have ended before the engine is closed.
  w.join();
  e.close();
  // 800000 reads per second beside the writer against 1000000 alone gives 80. print picks this row
  // out by its name before it looks at the bytes flag.
  record("reader with writer / solo (%)", idx, 100.0 * busy / solo, true);
}

void print() {
  std::printf("\n%-44s %14s %14s %14s %10s %10s\n", "workload", "pagestore", "lmdb", "sqlite", "t/lmdb", "sqlite/us");
  for (auto& r : rows) {
    // An engine that did not run leaves 0 here, and the ratios below then print 0.00x instead of
    // dividing by zero. Time is the inverse of rate, so t/lmdb is LMDB's rate over ours: 500
    // against 1000 ops/s prints 2.00x, twice the time.
    double us = r.ops[0], lm = r.ops[1], sq = r.ops[2];
    if (r.name.rfind("reader with writer", 0) == 0) {
      std::printf("%-44s %13.0f%% %13.0f%% %14s\n", r.name.c_str(), us, lm, "-");
    } else if (r.bytes) {
      // Size: our size over the peer's (lower is better).
      std::printf("%-44s %14.0f %14.0f %14.0f %9.2fx %9.2fx\n", r.name.c_str(), us, lm, sq, lm ? us / lm : 0,
                  sq ? us / sq : 0);
    } else {
      // t/lmdb: our time over LMDB's (target <= bound); sqlite/us: how many times faster than SQLite.
      std::printf("%-44s %14.0f %14.0f %14.0f %9.2fx %9.2fx\n", r.name.c_str(), us, lm, sq, us ? lm / us : 0,
                  sq ? us / sq : 0);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  std::vector<std::string> engine_names;
  std::vector<bool> syncs = {false, true};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0) {
      only = split_list(a.substr(7));
    } else if (a.rfind("--engines=", 0) == 0) {
      engine_names = split_list(a.substr(10));
    } else if (a == "--sync=on" || a == "--sync=off") {
      syncs = {a == "--sync=on"};
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
      sizes.push_back(size_t(std::stoull(a)));
    } else {
      die("usage: bench_store [N ...] [--only=WORD,...] [--engines=NAME,...] [--sync=on|off]");
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  std::string dir;
  if (const char* d = std::getenv("QUORBEX_BENCH_DIR")) {
    dir = d;
  } else {
    // mkdtemp writes the final name into the template, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/bench-store-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp");
    dir = tmpl;
  }
  std::filesystem::create_directories(dir);
  Ours ours;
  Lmdb lmdb;
  Sqlite sqlite;
  // The order is fixed: the index selects the slot in Row::ops and thereby the printed column.
  Engine* engines[3] = {&ours, &lmdb, &sqlite};
  auto engine_wanted = [&](int i) {
    return engine_names.empty() ||
           std::find(engine_names.begin(), engine_names.end(), engines[i]->name()) != engine_names.end();
  };
  for (size_t n : sizes) {
    for (bool sync : syncs) {
      for (int i = 0; i < 3; i++) {
        if (!engine_wanted(i)) continue;
        // Progress goes to stderr, so stdout holds only the table.
        std::fprintf(stderr, "bench_store: %s n=%zu %s\n", engines[i]->name(), n, sync ? "sync" : "nosync");
        run_engine(i, *engines[i], dir, n, sync);
      }
    }
  }
  // Stops at index 1, so SQLite has no figure and print shows a dash. A Sqlite object has a single
  // connection, on which a second BEGIN fails while a transaction is open, so reader and writer
  // could not share it as they share the other two.
  if (wanted("reader with writer"))
    for (int i = 0; i < 2; i++)
      if (engine_wanted(i)) readers_beside_writer(i, *engines[i], dir, 100000);
  print();
  // Deletes the whole folder with all it holds, including one named by QUORBEX_BENCH_DIR.
  std::filesystem::remove_all(dir);
  return 0;
}
