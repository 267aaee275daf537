#pragma once
// pagestore: a key/value store in one file, a B+tree of pages with nested buckets, one writer and
// any number of readers, every commit atomic and durable.
//
//   auto db = pagestore::DB::Open("x.db", 0600);            // Result<std::unique_ptr<DB>>
//   Error e = (*db)->Update([](pagestore::Tx& tx) -> Error {
//     auto b = tx.CreateBucketIfNotExists("users");          // Result<Bucket*>
//     if (!b) return b.error();
//     return (*b)->Put("alice", "42");
//   });
//   (*db)->View([](pagestore::Tx& tx) -> Error {
//     if (auto* b = tx.Bucket("users"))
//       if (auto v = b->Get("alice")) use(*v);               // view into the store's memory
//     return {};
//   });
//
// Lifetimes:
// - A DB is used from any number of threads. A Tx, its Buckets and Cursors belong to one thread
//   at a time and carry no locks of their own.
// - Bucket* pointers are owned by their Tx and stay valid until the Tx object is destroyed; after
//   Commit or Rollback their operations fail with "tx closed".
// - Every std::string_view the store returns (Get, ForEach, Cursor) points into the memory map or
//   the transaction's own memory and is valid only until the transaction ends. Copy what must
//   outlive it.
// - Put copies both key and value; the caller's buffers may change right after the call.
// - At most one write transaction runs at a time; Begin(true) waits for the running one. A thread
//   must not hold a read transaction open while it waits for its own write transaction's Begin.
// - A read transaction sees the committed state of the moment it began, until it ends. It keeps
//   the memory map it began on alive, so growth of the file never waits for readers.
//
// Damaged files: every page access is checked. A structure that cannot be right (a damaged or
// hostile file, a broken invariant) ends the operation with CorruptError; View, Update, Commit
// and Open turn it into an Error with the same text. After such an error in a write transaction,
// or a failed sync or meta write, the store refuses further writes until it is opened again.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "pagestore/file.h"
#include "pagestore/format.h"
#include "pagestore/freelist.h"

namespace quorbex::pagestore {

class DB;
class Tx;
class Bucket;
class Cursor;
class Node;
struct Mapping;

using OpenFileFunc =
    std::function<Result<std::unique_ptr<File>>(const std::string& path, int flags, mode_t mode)>;

struct Options {
  std::chrono::milliseconds Timeout{0};  // longest wait for the file lock; 0 waits without end
  bool NoGrowSync = false;               // growth only remembered, file not resized and synced
  bool NoFreelistSync = false;           // commits store no free list
  bool PreLoadFreelist = false;          // always on for a writable store
  std::string FreelistType = "array";
  bool ReadOnly = false;                 // shared lock; write transactions fail
  int MmapFlags = 0;
  uint64_t InitialMmapSize = 0;
  uint32_t PageSize = 0;                 // page size of a new file; 0: the system's
  bool NoSync = false;                   // commits skip fdatasync
  OpenFileFunc OpenFile;                 // empty: open(2)
};

Options DefaultOptions();

// One entry of a bucket as a cursor returns it. `key` is empty when the cursor found nothing;
// `value` is empty for a nested bucket (see `bucket`).
struct Entry {
  std::string_view key;
  std::string_view value;
  bool bucket = false;
  bool found = false;
  explicit operator bool() const { return found; }
};

// A page image or a materialized node, and a position in it: one level of a cursor's path.
// Trivial on purpose: a cursor's stack is not cleared on construction (every Get builds one).
struct ElemRef {
  const char* page;
  uint64_t span;
  Node* node;
  int index;
  int count() const;
  bool leaf() const;
};

class Cursor {
 public:
  explicit Cursor(pagestore::Bucket* b);
  pagestore::Bucket* Bucket() const { return bucket_; }
  Entry First();
  Entry Last();
  // After the last entry Next returns nothing, and keeps doing so. A walk that deletes entries
  // (through this cursor or its bucket) still visits every remaining key exactly once.
  Entry Next();
  Entry Prev();
  // The first entry whose key is at or after key.
  Entry Seek(std::string_view key);
  // Deletes the entry under the cursor; "incompatible value" for a nested bucket.
  Error Delete();

 private:
  friend class pagestore::Bucket;
  void seek(std::string_view key);
  void search(std::string_view key, pgid_t id);
  void push(pgid_t id);
  void first();
  void last();
  Entry next();
  Entry prev();
  Entry current();
  Entry remember(Entry e);
  bool resync();
  Node* node();
  void check_open() const;

  pagestore::Bucket* bucket_;
  ElemRef stack_[kMaxDepth];
  int depth_ = 0;
  std::string_view key_;  // key last returned; used to find the place again after a change
  bool have_key_ = false;
  uint64_t mod_ = 0;
};

class Bucket {
 public:
  using ForEachFunc = std::function<Error(std::string_view key, std::optional<std::string_view> value)>;

  // The nested bucket, or nullptr when the name is absent or names a plain value. (A member of
  // class Bucket cannot be called Bucket in C++; Tx::Bucket is the same call on the root.)
  pagestore::Bucket* Child(std::string_view name);
  Result<pagestore::Bucket*> CreateBucket(std::string_view name);
  Result<pagestore::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);
  // The value, or nothing when the key is absent or names a nested bucket.
  std::optional<std::string_view> Get(std::string_view key);
  Error Put(std::string_view key, std::string_view value);
  Error Delete(std::string_view key);  // an absent key is no error
  // fn gets every entry in key order (no value for a nested bucket); the first error it returns
  // ends the walk and is returned. fn may delete and put in this bucket.
  Error ForEach(const ForEachFunc& fn);
  pagestore::Cursor Cursor() { return pagestore::Cursor(this); }
  Tx* tx() const { return tx_; }
  uint64_t Sequence() const { return hdr_.sequence; }
  // Stored inside its parent's page rather than in pages of its own (as of its last commit,
  // or since it was created in this transaction).
  bool Inline() const { return hdr_.root == 0; }
  double FillPercent = 0.5;

  Bucket(Tx* tx, BucketHeader hdr);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

 private:
  friend class Tx;
  friend class pagestore::Cursor;
  friend class Node;
  friend class Checker;

  Error check_write() const;
  void page_node(pgid_t id, ElemRef& out);
  Node* node(pgid_t id, Node* parent);
  pagestore::Bucket* open_child(std::string_view name, std::string_view value);
  bool inlineable() const;
  void free_all();
  void free_pages(pgid_t id, int depth);
  void rebalance();
  void spill();

  Tx* tx_;
  BucketHeader hdr_;
  const char* inline_page_ = nullptr;  // image after the header of an inline bucket
  uint64_t inline_span_ = 0;
  std::map<std::string, std::unique_ptr<pagestore::Bucket>, std::less<>> buckets_;
  Node* root_node_ = nullptr;
  std::unordered_map<pgid_t, Node*> nodes_;
  // Element counts and entry sizes of the pages Get last met at each depth: pages of one level
  // are much alike, so the next descent can fetch a page's first probes before its header.
  static constexpr int kCountHints = 8;
  uint16_t count_hint_[kCountHints] = {};
  uint16_t stride_hint_[kCountHints] = {};
  uint64_t mod_ = 0;
  bool deleted_ = false;
};

class Tx {
 public:
  using WriteFunc = std::function<Error(std::string_view bytes)>;

  ~Tx();  // rolls back a transaction still open
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  pagestore::Bucket* Bucket(std::string_view name) { return root_->Child(name); }
  Result<pagestore::Bucket*> CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
  Result<pagestore::Bucket*> CreateBucketIfNotExists(std::string_view name) {
    return root_->CreateBucketIfNotExists(name);
  }
  Error DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }
  // fn(name, bucket) for every top-level bucket in name order.
  Error ForEach(const std::function<Error(std::string_view name, pagestore::Bucket* b)>& fn);
  pagestore::Bucket* Root() { return root_.get(); }

  Error Commit();
  // Commit without the sync after the meta write: returns once the commit is written and seen by
  // new transactions, so the next write transaction can begin while DB::Sync(ID()) makes this
  // one durable. Until then a crash leaves this commit or the one before it.
  Error CommitUnsynced();
  Error Rollback();
  // Streams a consistent copy of the whole store file (Size() bytes) to w.
  Result<uint64_t> WriteTo(const WriteFunc& w);
  uint64_t Size() const;
  pagestore::DB* DB() const { return db_; }
  bool Writable() const { return writable_; }
  bool Closed() const { return db_ == nullptr; }
  txid_t ID() const { return meta_.txid; }
  // Full consistency check: page bounds, types, single reference of every page, key order, and
  // every page below the high-water mark reachable, free or pending exactly once. Empty when
  // the store is sound.
  std::vector<std::string> Check();

 private:
  friend class pagestore::DB;
  friend class pagestore::Bucket;
  friend class pagestore::Cursor;
  friend class Node;
  friend class Checker;
  Tx(pagestore::DB* db, bool writable);

  struct PageRef {
    const char* p;
    uint64_t span;
  };
  PageRef page(pgid_t id) const;
  // Starts loading the header and first elements of a mapped page that is about to be read,
  // and, given the element count and entry size its neighbours had (0: unknown), the elements
  // and the key its search probes first.
  void prefetch_page(pgid_t id, uint16_t count_hint = 0, uint16_t stride_hint = 0) const;
  std::pair<pgid_t, char*> allocate(uint64_t count);
  void free_page(pgid_t id);
  std::string_view copy(std::string_view s);
  Node* new_node(pagestore::Bucket* b, bool leaf, Node* parent);
  void end();
  void rollback_failed();
  Error checked_commit(bool sync_meta);  // the checks and failure handling of both commits
  Error commit(bool sync_meta);
  Error write_pages();
  Error write_meta(bool sync);

  pagestore::DB* db_;
  bool writable_;
  bool managed_ = false;
  Meta meta_;
  std::unique_ptr<pagestore::Bucket> root_;
  std::shared_ptr<Mapping> map_;
  std::vector<std::shared_ptr<Mapping>> old_maps_;
  std::unordered_map<pgid_t, char*> pages_;
  static constexpr size_t kArenaChunk = 64 * 1024;
  static constexpr size_t kArenaPoolMax = 256;
  std::vector<std::unique_ptr<char[]>> arena_;
  std::vector<size_t> arena_sizes_;
  size_t arena_left_ = 0;
  char* arena_next_ = nullptr;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<pagestore::Bucket>> graveyard_;  // deleted buckets; a reader's opened ones
};

struct Stats {
  uint64_t free_pages = 0;
  uint64_t pending_pages = 0;
  uint64_t open_readers = 0;
  uint64_t map_size = 0;
  uint64_t file_size = 0;
  uint32_t page_size = 0;
};

class DB {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode = 0600,
                                          const Options& options = DefaultOptions());
  ~DB();  // closes
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // fn runs in a read transaction that is rolled back afterwards.
  Error View(const std::function<Error(Tx&)>& fn);
  // fn runs in a write transaction, committed when fn returns no error, else rolled back.
  Error Update(const std::function<Error(Tx&)>& fn);
  // As Update, committed with Tx::CommitUnsynced: the number of the commit, for Sync.
  Result<txid_t> UpdateUnsynced(const std::function<Error(Tx&)>& fn);
  // Returns once the commit numbered id, and every one before it, is durable (at once when a
  // later sync covered it). A failed sync fails the store as a failed commit does.
  Error Sync(txid_t id);
  // Waits for the running write transaction and every read transaction to end, so a thread must
  // end (or destroy) its own transactions first. Closing twice is fine; ~DB closes.
  Error Close();

  const std::string& Path() const { return path_; }
  uint32_t PageSize() const { return page_size_; }
  bool ReadOnly() const { return read_only_; }
  // Waits for the running write transaction, whose free list it reads.
  Stats GetStats();

 private:
  friend class Tx;
  friend class Node;
  friend class pagestore::Bucket;
  friend class pagestore::Cursor;
  friend class Checker;
  DB() = default;

  Error open(const std::string& path, mode_t mode, const Options& o);
  Error lock_file();
  Error init_file();
  Error probe_page_size(uint64_t size);
  Error map(uint64_t min_size);
  Result<Meta> choose_meta(const Mapping& m, uint64_t file_size) const;
  Error load_freelist();
  std::vector<pgid_t> rebuild_freelist();
  Error grow(uint64_t size);
  void release_pages();
  Error update(const std::function<Error(Tx&)>& fn, bool sync_meta, txid_t* id);
  // fdatasync of the file; afterwards every meta written before it began is durable.
  Error sync_file();
  void meta_written(txid_t id);
  void end_read(Tx* tx);
  void end_write();
  char* get_page_buffer();
  void put_page_buffer(char* p);
  void mark_failed() { failed_ = true; }
  Error close_locked();

  Options opts_;
  std::string path_;
  std::unique_ptr<File> file_;
  uint32_t page_size_ = 0;
  bool read_only_ = false;
  bool opened_ = false;
  bool closing_ = false;
  std::atomic<bool> failed_{false};  // set by a failed commit or Sync, on any thread
  bool locked_ = false;
  uint64_t filesz_ = 0;
  uint64_t alloc_size_ = 16u << 20;
  Freelist freelist_;
  bool freelist_loaded_ = false;
  std::shared_ptr<Mapping> map_;  // guarded by meta_mu_
  Meta meta_;                     // the committed meta; guarded by meta_mu_
  std::multiset<txid_t> readers_;  // guarded by meta_mu_
  std::mutex meta_mu_;
  std::condition_variable readers_done_;
  // The writer lock is a flag, not a std::mutex, so that a write transaction may end on another
  // thread than the one that began it.
  std::mutex rw_mu_;
  std::condition_variable rw_cv_;
  bool rw_held_ = false;
  Tx* rwtx_ = nullptr;
  // Newest meta written to the file, and newest one known durable. A write transaction begins
  // while the meta before it may still be unsynced (CommitUnsynced); the pages freed by a commit
  // whose meta is not durable stay pending, since a crash may leave the commit before it.
  std::mutex sync_mu_;
  txid_t meta_written_ = 0;  // guarded by sync_mu_
  txid_t meta_durable_ = 0;  // guarded by sync_mu_
  std::vector<char*> page_pool_;
  std::vector<std::unique_ptr<char[]>> arena_pool_;  // the writer's spare arena chunks
};

// Lower bound of the memory map for a store of size bytes, or "mmap too large".
Result<uint64_t> MmapSize(uint64_t size, uint32_t page_size);

}  // namespace quorbex::pagestore
