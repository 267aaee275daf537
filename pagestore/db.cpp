#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pagestore/check.h"
#include "pagestore/mapping.h"
#include "pagestore/node.h"

namespace quorbex::pagestore {

namespace {
constexpr uint64_t kMaxMmapStep = 1ull << 30;
constexpr uint64_t kMaxMapSize = 0xFFFFFFFFFFFFull;
constexpr auto kLockRetry = std::chrono::milliseconds(50);
constexpr size_t kProbeRead = 4096;
}  // namespace

Options DefaultOptions() { return Options{}; }

Result<uint64_t> MmapSize(uint64_t size, uint32_t page_size) {
  for (int i = 15; i <= 30; i++)
    if (size <= (1ull << i)) return 1ull << i;
  if (size > kMaxMapSize) return errs::mmap_too_large();
  uint64_t sz = size;
  if (uint64_t r = sz % kMaxMmapStep) sz += kMaxMmapStep - r;
  if (page_size && sz % page_size) sz = (sz / page_size + 1) * page_size;
  if (sz > kMaxMapSize) sz = kMaxMapSize;
  return sz;
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, mode_t mode, const Options& options) {
  std::unique_ptr<DB> db(new DB);
  Error e;
  try {
    e = db->open(path, mode, options);
  } catch (const CorruptError& c) {
    e = Error(c.text());
  }
  if (e) {
    db->close_locked();
    return e;
  }
  return db;
}

Error DB::open(const std::string& path, mode_t mode, const Options& o) {
  opts_ = o;
  opened_ = true;
  int flags;
  if (o.ReadOnly) {
    flags = O_RDONLY;
    read_only_ = true;
  } else {
    flags = O_RDWR;
    opts_.PreLoadFreelist = true;
  }
  OpenFileFunc open = opts_.OpenFile ? opts_.OpenFile : OpenFileFunc(OpenOsFile);
  auto f = open(path, flags | O_CREAT, mode);
  if (!f.ok()) return f.error();
  file_ = std::move(f.value());
  path_ = file_->Name();
  if (Error e = lock_file()) return e;
  page_size_ = opts_.PageSize ? opts_.PageSize : uint32_t(::sysconf(_SC_PAGESIZE));
  auto sz = file_->Size();
  if (!sz.ok()) return sz.error();
  if (sz.value() == 0) {
    if (read_only_) return errs::file_too_small();
    uint32_t ps = page_size_;
    if ((ps & (ps - 1)) != 0 || ps < kMinPageSize || ps > kMaxPageSize) return Error("invalid page size");
    if (Error e = init_file()) return e;
  } else if (Error e = probe_page_size(sz.value())) {
    return e;
  }
  if (Error e = map(opts_.InitialMmapSize)) return e;
  meta_written_ = meta_durable_ = meta_.txid;
  if (opts_.PreLoadFreelist) {
    if (Error e = load_freelist()) return e;
  }
  if (!read_only_ && !opts_.NoFreelistSync && meta_.freelist == kNoFreelist) {
    auto tx = Begin(true);
    if (!tx.ok()) return tx.error();
    if (Error e = tx.value()->Commit()) return e;
  }
  return {};
}

Error DB::lock_file() {
  int how = (read_only_ ? LOCK_SH : LOCK_EX) | LOCK_NB;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(file_->Fd(), how) == 0) {
      locked_ = true;
      return {};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Error(errno_text(errno));
    if (opts_.Timeout.count() != 0 &&
        std::chrono::steady_clock::now() - start > opts_.Timeout - kLockRetry)
      return errs::timeout();
    std::this_thread::sleep_for(kLockRetry);
  }
}

Error DB::init_file() {
  uint64_t ps = page_size_;
  std::vector<char> buf(4 * ps, 0);
  for (int i = 0; i < 2; i++) {
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.page_size = page_size_;
    m.freelist = 2;
    m.root = {3, 0};
    m.pgid = 4;
    m.txid = txid_t(i);
    char* p = buf.data() + i * ps;
    set_page_header(p, pgid_t(i), kMetaPage, 0, 0);
    m.checksum = m.Sum64();
    m.Encode(p + kMetaOffset);
  }
  set_page_header(buf.data() + 2 * ps, 2, kFreelistPage, 0, 0);
  set_page_header(buf.data() + 3 * ps, 3, kLeafPage, 0, 0);
  if (Error e = file_->WriteAt(buf.data(), buf.size(), 0)) return e;
  if (Error e = file_->DataSync()) return e;
  filesz_ = 4 * ps;
  // The new file's name must survive a crash too, not only its content.
  return SyncParentDir(path_);
}

Error DB::probe_page_size(uint64_t size) {
  std::vector<char> buf(kProbeRead);
  bool saw_meta = false;
  auto try_at = [&](uint64_t pos, bool first) -> bool {
    auto r = file_->ReadAt(buf.data(), buf.size(), pos);
    if (!r.ok()) return false;
    bool counted = r.value() == buf.size() || (!first && r.value() == size - pos);
    if (!counted || r.value() < kMetaOffset + kMetaSize) return false;
    Meta m = Meta::Read(buf.data() + kMetaOffset);
    if (m.Validate().ok()) {
      page_size_ = m.page_size;
      return true;
    }
    if (page_flags(buf.data()) == kMetaPage || m.magic == kMagic) saw_meta = true;
    return false;
  };
  if (try_at(0, true)) return {};
  for (int i = 0; i <= 14; i++) {
    uint64_t pos = 1024ull << i;
    if (size < 1024 || pos >= size - 1024) break;
    if (try_at(pos, false)) return {};
  }
  if (saw_meta) {
    page_size_ = opts_.PageSize ? opts_.PageSize : uint32_t(::sysconf(_SC_PAGESIZE));
    return {};
  }
  return errs::invalid_database();
}

Result<Meta> DB::choose_meta(const Mapping& m, uint64_t file_size) const {
  uint64_t ps = page_size_;
  Meta m0 = Meta::Read(m.data + kMetaOffset);
  Meta m1 = Meta::Read(m.data + ps + kMetaOffset);
  auto check = [&](const Meta& x) -> Error {
    if (Error e = x.Validate()) return e;
    if (x.page_size != page_size_ || x.pgid > file_size / ps) return errs::invalid_database();
    return {};
  };
  Error e0 = check(m0), e1 = check(m1);
  const Meta* a = &m0;
  const Meta* b = &m1;
  Error* ea = &e0;
  Error* eb = &e1;
  if (m1.txid > m0.txid) std::swap(a, b), std::swap(ea, eb);
  if (ea->ok()) return *a;
  if (eb->ok()) return *b;
  return e0;
}

Error DB::map(uint64_t min_size) {
  auto fs = file_->Size();
  if (!fs.ok()) return Error("mmap stat error: " + fs.error().text());
  uint64_t size = fs.value();
  if (size < 2ull * page_size_) return errs::file_too_small();
  auto want = MmapSize(std::max(size, min_size), page_size_);
  if (!want.ok()) return want.error();
  void* p = ::mmap(nullptr, want.value(), PROT_READ, MAP_SHARED | opts_.MmapFlags, file_->Fd(), 0);
  if (p == MAP_FAILED) return Error("mmap: " + errno_text(errno));
  auto mapping = std::make_shared<Mapping>(static_cast<char*>(p), want.value());
  if (::madvise(p, want.value(), MADV_RANDOM) != 0 && errno != ENOSYS)
    return Error("madvise: " + errno_text(errno));
  auto meta = choose_meta(*mapping, size);
  if (!meta.ok()) return meta.error();
  std::lock_guard<std::mutex> g(meta_mu_);
  if (!map_) meta_ = meta.value();
  map_ = std::move(mapping);
  return {};
}

Error DB::load_freelist() {
  if (freelist_loaded_) return {};
  freelist_loaded_ = true;
  if (meta_.freelist == kNoFreelist) return freelist_.Reload(rebuild_freelist(), meta_.pgid);
  auto tx = Begin(false);
  if (!tx.ok()) return tx.error();
  auto ref = tx.value()->page(meta_.freelist);
  auto ids = Freelist::ReadPage(ref.p, ref.span, meta_.freelist);
  if (!ids.ok()) return ids.error();
  return freelist_.Reload(std::move(ids.value()), meta_.pgid);
}

std::vector<pgid_t> DB::rebuild_freelist() {
  auto tx = Begin(false);
  if (!tx.ok()) fatal("freepages: failed to open read only tx");
  Checker c(tx.value().get());
  c.Walk();
  if (!c.errors().empty()) fatal("freepages: failed to get all reachable pages (" + c.errors()[0] + ")");
  return c.Unreached();
}

Error DB::grow(uint64_t size) {
  if (size <= filesz_) return {};
  uint64_t mapsz;
  {
    std::lock_guard<std::mutex> g(meta_mu_);
    mapsz = map_ ? map_->size : 0;
  }
  uint64_t n = mapsz <= alloc_size_ ? mapsz : size + alloc_size_;
  if (n < size) n = size;
  if (!opts_.NoGrowSync && !read_only_) {
    if (Error e = file_->Truncate(n)) return Error("file resize error: " + e.text());
    if (Error e = file_->Sync()) {
      mark_failed();
      return Error("file sync error: " + e.text());
    }
  }
  filesz_ = n;
  return {};
}

void DB::release_pages() {
  // Pages freed by a commit are still reachable from the meta before it, which a crash leaves
  // while that commit's own meta is not durable.
  txid_t limit;
  {
    std::lock_guard<std::mutex> g(sync_mu_);
    limit = meta_durable_;
  }
  txid_t minid = readers_.empty() ? ~txid_t{0} : *readers_.begin();
  if (minid > 0) freelist_.Release(std::min(minid - 1, limit));
  for (txid_t t : readers_) {
    if (t > 0) freelist_.ReleaseRange(minid, std::min(t - 1, limit));
    minid = t + 1;
  }
  freelist_.ReleaseRange(minid, limit);
}

void DB::meta_written(txid_t id) {
  std::lock_guard<std::mutex> g(sync_mu_);
  meta_written_ = id;
  if (opts_.NoSync) meta_durable_ = id;
}

Error DB::sync_file() {
  txid_t covers;
  {
    std::lock_guard<std::mutex> g(sync_mu_);
    covers = meta_written_;
  }
  if (Error e = file_->DataSync()) {
    mark_failed();
    return e;
  }
  std::lock_guard<std::mutex> g(sync_mu_);
  meta_durable_ = std::max(meta_durable_, covers);
  return {};
}

Error DB::Sync(txid_t id) {
  {
    std::lock_guard<std::mutex> g(sync_mu_);
    if (meta_durable_ >= id) return {};
  }
  if (failed_) return errs::store_failed();
  return sync_file();
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  if (writable) {
    if (read_only_) return errs::read_only();
    {
      std::unique_lock<std::mutex> l(rw_mu_);
      rw_cv_.wait(l, [&] { return !rw_held_; });
      rw_held_ = true;
    }
    std::lock_guard<std::mutex> g(meta_mu_);
    Error err;
    if (!opened_ || closing_) {
      err = errs::database_not_open();
    } else if (!map_) {
      err = errs::not_mapped();
    } else if (failed_) {
      err = errs::store_failed();
    }
    if (err) {
      std::lock_guard<std::mutex> l(rw_mu_);
      rw_held_ = false;
      rw_cv_.notify_one();
      return err;
    }
    std::unique_ptr<Tx> tx(new Tx(this, true));
    tx->meta_ = meta_;
    tx->meta_.txid++;
    tx->map_ = map_;
    tx->root_ = std::make_unique<pagestore::Bucket>(tx.get(), meta_.root);
    rwtx_ = tx.get();
    release_pages();
    return tx;
  }
  std::lock_guard<std::mutex> g(meta_mu_);
  if (!opened_ || closing_) return errs::database_not_open();
  if (!map_) return errs::not_mapped();
  std::unique_ptr<Tx> tx(new Tx(this, false));
  tx->meta_ = meta_;
  tx->map_ = map_;
  tx->root_ = std::make_unique<pagestore::Bucket>(tx.get(), meta_.root);
  readers_.insert(meta_.txid);
  return tx;
}

void DB::end_read(Tx* tx) {
  std::lock_guard<std::mutex> g(meta_mu_);
  auto it = readers_.find(tx->meta_.txid);
  if (it != readers_.end()) readers_.erase(it);
  if (readers_.empty()) readers_done_.notify_all();
}

void DB::end_write() {
  rwtx_ = nullptr;
  std::lock_guard<std::mutex> l(rw_mu_);
  rw_held_ = false;
  rw_cv_.notify_one();
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  auto r = Begin(false);
  if (!r.ok()) return r.error();
  Tx& tx = *r.value();
  tx.managed_ = true;
  Error e;
  try {
    e = fn(tx);
  } catch (const CorruptError& c) {
    tx.managed_ = false;
    tx.rollback_failed();
    return Error(c.text());
  } catch (...) {
    tx.managed_ = false;
    tx.rollback_failed();
    throw;
  }
  tx.managed_ = false;
  Error rb = tx.Rollback();
  return e ? e : rb;
}

Error DB::Update(const std::function<Error(Tx&)>& fn) { return update(fn, true, nullptr); }

Result<txid_t> DB::UpdateUnsynced(const std::function<Error(Tx&)>& fn) {
  txid_t id = 0;
  if (Error e = update(fn, false, &id)) return e;
  return id;
}

Error DB::update(const std::function<Error(Tx&)>& fn, bool sync_meta, txid_t* id) {
  auto r = Begin(true);
  if (!r.ok()) return r.error();
  Tx& tx = *r.value();
  tx.managed_ = true;
  Error e;
  try {
    e = fn(tx);
  } catch (const CorruptError& c) {
    tx.managed_ = false;
    mark_failed();
    tx.rollback_failed();
    return Error(c.text());
  } catch (...) {
    tx.managed_ = false;
    tx.rollback_failed();
    throw;
  }
  tx.managed_ = false;
  if (e) {
    tx.Rollback();
    return e;
  }
  if (id) *id = tx.ID();
  return sync_meta ? tx.Commit() : tx.CommitUnsynced();
}

char* DB::get_page_buffer() {
  if (!page_pool_.empty()) {
    char* p = page_pool_.back();
    page_pool_.pop_back();
    return p;
  }
  return new char[page_size_]();
}

void DB::put_page_buffer(char* p) {
  std::memset(p, 0, page_size_);
  if (page_pool_.size() < 1024) {
    page_pool_.push_back(p);
  } else {
    delete[] p;
  }
}

Stats DB::GetStats() {
  Stats s;
  // The free list belongs to the writer: take the writer's turn to read it.
  {
    std::unique_lock<std::mutex> l(rw_mu_);
    rw_cv_.wait(l, [&] { return !rw_held_; });
    rw_held_ = true;
  }
  s.free_pages = freelist_.FreeCount();
  s.pending_pages = freelist_.PendingCount();
  {
    std::lock_guard<std::mutex> g(meta_mu_);
    s.open_readers = readers_.size();
    s.map_size = map_ ? map_->size : 0;
    s.page_size = page_size_;
    s.file_size = filesz_;
    if (file_) {
      if (auto fs = file_->Size(); fs.ok()) s.file_size = fs.value();
    }
  }
  std::lock_guard<std::mutex> l(rw_mu_);
  rw_held_ = false;
  rw_cv_.notify_one();
  return s;
}

Error DB::close_locked() {
  Error first;
  {
    std::lock_guard<std::mutex> g(meta_mu_);
    if (!opened_) return {};
    opened_ = false;
    map_.reset();
  }
  freelist_ = Freelist();
  if (file_) {
    if (!read_only_ && locked_) {
      if (::flock(file_->Fd(), LOCK_UN) != 0 && !first)
        first = Error("pagedb.Close(): funlock error: " + errno_text(errno));
    }
    if (Error e = file_->Close(); e && !first) first = Error("db file close: " + e.text());
    file_.reset();
  }
  path_.clear();
  for (char* p : page_pool_) delete[] p;
  page_pool_.clear();
  return first;
}

Error DB::Close() {
  {
    std::unique_lock<std::mutex> l(rw_mu_);
    rw_cv_.wait(l, [&] { return !rw_held_; });
    rw_held_ = true;
  }
  {
    std::unique_lock<std::mutex> l(meta_mu_);
    closing_ = true;
    readers_done_.wait(l, [&] { return readers_.empty(); });
  }
  Error e0;
  if (file_ && !failed_ && !read_only_) {
    bool unsynced;
    {
      std::lock_guard<std::mutex> g(sync_mu_);
      unsynced = meta_written_ > meta_durable_;
    }
    if (unsynced) e0 = sync_file();
  }
  Error e = close_locked();
  if (e0 && !e) e = e0;
  std::lock_guard<std::mutex> l(rw_mu_);
  rw_held_ = false;
  rw_cv_.notify_all();
  return e;
}

DB::~DB() { Close(); }

}  // namespace quorbex::pagestore
