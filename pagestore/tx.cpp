#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>

#include "pagestore/mapping.h"
#include "pagestore/node.h"

namespace quorbex::pagestore {

Tx::Tx(pagestore::DB* db, bool writable) : db_(db), writable_(writable) {}

Tx::~Tx() {
  if (!Closed()) {
    try {
      Rollback();
    } catch (...) {
    }
  }
}

Tx::PageRef Tx::page(pgid_t id) const {
  if (!pages_.empty()) {
    if (auto it = pages_.find(id); it != pages_.end()) {
      const char* p = it->second;
      return {p, (uint64_t(page_overflow(p)) + 1) * db_->page_size_};
    }
  }
  uint64_t ps = db_->page_size_;
  if (id >= meta_.pgid || (id + 1) * ps > map_->size)
    fatal(fmt("page %llu: out of bounds: %llu", (unsigned long long)id, (unsigned long long)meta_.pgid));
  const char* p = map_->data + id * ps;
  if (page_id(p) != id)
    assertion(fmt("Page expected to be: %llu, but self identifies as %llu", (unsigned long long)id,
                  (unsigned long long)page_id(p)));
  uint16_t f = page_flags(p);
  if (f != kBranchPage && f != kLeafPage && f != kMetaPage && f != kFreelistPage)
    assertion(fmt("page %llu: has unexpected type/flags: %x", (unsigned long long)id, unsigned(f)));
  uint64_t last = id + uint64_t(page_overflow(p));
  if (last >= meta_.pgid || (last + 1) * ps > map_->size)
    fatal(fmt("page %llu: overflow %u runs past the high water mark (%llu)", (unsigned long long)id,
              page_overflow(p), (unsigned long long)meta_.pgid));
  return {p, (last - id + 1) * ps};
}

void Tx::prefetch_page(pgid_t id, uint16_t count_hint, uint16_t stride_hint) const {
  uint64_t ps = db_->page_size_;
  if (id >= meta_.pgid || (id + 1) * ps > map_->size) return;
  const char* p = map_->data + id * ps;
  for (int i = 0; i < 8; i++) __builtin_prefetch(p + i * 64);
  // Beyond the first 8 lines: the middle and quartile elements of a page of count_hint elements.
  if (count_hint > 31 && kPageHeaderSize + uint64_t(count_hint) * kElementSize <= ps) {
    for (uint64_t k : {uint64_t(count_hint) / 2, uint64_t(count_hint) / 4, uint64_t(count_hint) * 3 / 4})
      __builtin_prefetch(p + kPageHeaderSize + k * kElementSize);
  }
  uint64_t key_at = kPageHeaderSize + uint64_t(count_hint) * kElementSize + uint64_t(count_hint / 2) * stride_hint;
  if (stride_hint != 0 && key_at < ps) __builtin_prefetch(p + key_at);
}

std::string_view Tx::copy(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > arena_left_) {
    size_t chunk = std::max<size_t>(s.size(), kArenaChunk);
    if (chunk == kArenaChunk && !db_->arena_pool_.empty()) {
      arena_.push_back(std::move(db_->arena_pool_.back()));
      db_->arena_pool_.pop_back();
    } else {
      arena_.emplace_back(new char[chunk]);
    }
    arena_sizes_.push_back(chunk);
    arena_next_ = arena_.back().get();
    arena_left_ = chunk;
  }
  char* p = arena_next_;
  std::memcpy(p, s.data(), s.size());
  arena_next_ += s.size();
  arena_left_ -= s.size();
  return {p, s.size()};
}

Node* Tx::new_node(pagestore::Bucket* b, bool leaf, Node* parent) {
  nodes_.emplace_back(new Node);
  Node* n = nodes_.back().get();
  n->bucket = b;
  n->is_leaf = leaf;
  n->parent = parent;
  return n;
}

void Tx::free_page(pgid_t id) {
  auto ref = page(id);
  db_->freelist_.Free(meta_.txid, id, page_overflow(ref.p), page_flags(ref.p) == kFreelistPage);
}

std::pair<pgid_t, char*> Tx::allocate(uint64_t count) {
  uint64_t ps = db_->page_size_;
  char* buf;
  if (count == 1) {
    buf = db_->get_page_buffer();
  } else {
    buf = new char[count * ps]();
  }
  pgid_t id = db_->freelist_.Allocate(meta_.txid, count);
  if (id == 0) {
    id = meta_.pgid;
    if ((id + count + 1) * ps >= map_->size) {
      if (Error e = db_->map((id + count + 1) * ps)) {
        if (count == 1) {
          db_->put_page_buffer(buf);
        } else {
          delete[] buf;
        }
        throw AllocError("mmap allocate error: " + e.text());
      }
      old_maps_.push_back(map_);
      std::lock_guard<std::mutex> g(db_->meta_mu_);
      map_ = db_->map_;
    }
    meta_.pgid += count;
  }
  set_page_header(buf, id, 0, 0, uint32_t(count - 1));
  pages_[id] = buf;
  return {id, buf};
}

Error Tx::ForEach(const std::function<Error(std::string_view, pagestore::Bucket*)>& fn) {
  return root_->ForEach([&](std::string_view k, std::optional<std::string_view>) -> Error {
    return fn(k, root_->Child(k));
  });
}

uint64_t Tx::Size() const { return meta_.pgid * uint64_t(db_ ? db_->page_size_ : 0); }

void Tx::end() {
  pagestore::DB* db = db_;
  if (!db) return;
  for (auto& [id, p] : pages_) {
    if (page_overflow(p) == 0) {
      db->put_page_buffer(p);
    } else {
      delete[] p;
    }
  }
  pages_.clear();
  nodes_.clear();
  // The writer's chunks go back to the store: freeing them would hand the memory back to the
  // system at every commit, only to fault it in again at the next one.
  for (size_t i = 0; i < arena_.size(); i++) {
    if (writable_ && arena_sizes_[i] == kArenaChunk && db->arena_pool_.size() < kArenaPoolMax)
      db->arena_pool_.push_back(std::move(arena_[i]));
  }
  arena_.clear();
  arena_sizes_.clear();
  arena_left_ = 0;
  arena_next_ = nullptr;
  for (auto& [name, b] : root_->buckets_) (void)b;
  db_ = nullptr;
  map_.reset();
  old_maps_.clear();
  if (writable_) {
    db->end_write();
  } else {
    db->end_read(this);
  }
}

Error Tx::Rollback() {
  if (Closed()) return errs::tx_closed();
  if (managed_) assertion("managed tx rollback not allowed");
  if (writable_) db_->freelist_.Rollback(meta_.txid);
  end();
  return {};
}

void Tx::rollback_failed() {
  if (Closed()) return;
  if (writable_) {
    db_->freelist_.Rollback(meta_.txid);
    // Pages this transaction took from the free list are free again: reload the list as the
    // committed state stores it.
    try {
      Meta m;
      {
        std::lock_guard<std::mutex> g(db_->meta_mu_);
        m = db_->meta_;
      }
      if (m.freelist == kNoFreelist) {
        db_->freelist_.Reload(db_->rebuild_freelist(), m.pgid);
      } else {
        Tx probe(db_, false);
        probe.meta_ = m;
        probe.map_ = map_;
        auto ref = probe.page(m.freelist);
        probe.db_ = nullptr;
        auto ids = Freelist::ReadPage(ref.p, ref.span, m.freelist);
        if (ids.ok()) db_->freelist_.Reload(std::move(ids.value()), m.pgid);
      }
    } catch (const CorruptError&) {
      db_->mark_failed();
    }
  }
  end();
}

Error Tx::write_pages() {
  uint64_t ps = db_->page_size_;
  // Ascending order, and consecutive pages handed over as one positioned write: a commit that
  // reuses a run of free pages costs one system call for the run, not one per page.
  std::vector<pgid_t> ids;
  ids.reserve(pages_.size());
  for (auto& [id, p] : pages_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<File::Piece> run;
  uint64_t run_off = 0, run_len = 0;
  auto flush = [&]() -> Error {
    Error e = db_->file_->WriteRunAt(run.data(), run.size(), run_off);
    run.clear();
    run_len = 0;
    return e;
  };
  constexpr uint64_t kRunLimit = 64u << 20;
  for (pgid_t id : ids) {
    const char* p = pages_[id];
    uint64_t len = (uint64_t(page_overflow(p)) + 1) * ps;
    uint64_t off = id * ps;
    if (!run.empty() && (run_off + run_len != off || run_len + len > kRunLimit)) {
      if (Error e = flush()) return e;
    }
    if (run.empty()) run_off = off;
    // Pieces of at most 0x7FFFFFFE bytes each.
    for (uint64_t done = 0; done < len;) {
      uint64_t n = std::min<uint64_t>(len - done, kMaxValueSize);
      run.push_back({p + done, size_t(n)});
      done += n;
    }
    run_len += len;
  }
  if (!run.empty()) {
    if (Error e = flush()) return e;
  }
  if (!db_->opts_.NoSync) {
    if (Error e = db_->sync_file()) return e;
  }
  for (auto& [id, p] : pages_) {
    if (page_overflow(p) == 0) {
      db_->put_page_buffer(p);
    } else {
      delete[] p;
    }
  }
  pages_.clear();
  return {};
}

Error Tx::write_meta(bool sync) {
  uint64_t ps = db_->page_size_;
  char* buf = db_->get_page_buffer();
  meta_.WritePage(buf);
  Error e = db_->file_->WriteAt(buf, ps, (meta_.txid % 2) * ps);
  db_->put_page_buffer(buf);
  if (e) {
    db_->mark_failed();
    return e;
  }
  db_->meta_written(meta_.txid);
  if (sync && !db_->opts_.NoSync) return db_->sync_file();
  return {};
}

Error Tx::commit(bool sync_meta) {
  uint64_t ps = db_->page_size_;
  root_->rebalance();
  pgid_t old_hwm = meta_.pgid;
  try {
    root_->spill();
  } catch (const AllocError& e) {
    rollback_failed();
    return Error(e.text());
  }
  meta_.root.root = root_->hdr_.root;
  if (meta_.freelist != kNoFreelist) free_page(meta_.freelist);
  if (db_->opts_.NoFreelistSync) {
    meta_.freelist = kNoFreelist;
  } else {
    uint64_t count = db_->freelist_.Size() / ps + 1;
    std::pair<pgid_t, char*> fl;
    try {
      fl = allocate(count);
    } catch (const AllocError& e) {
      rollback_failed();
      return Error(e.text());
    }
    db_->freelist_.Write(fl.second);
    meta_.freelist = fl.first;
  }
  if (meta_.pgid > old_hwm) {
    if (Error e = db_->grow((meta_.pgid + 1) * ps)) {
      rollback_failed();
      return e;
    }
  }
  if (Error e = write_pages()) {
    rollback_failed();
    return e;
  }
  if (Error e = write_meta(sync_meta)) {
    rollback_failed();
    return e;
  }
  {
    std::lock_guard<std::mutex> g(db_->meta_mu_);
    db_->meta_ = meta_;
  }
  end();
  return {};
}

Error Tx::Commit() { return checked_commit(true); }

Error Tx::CommitUnsynced() { return checked_commit(false); }

Error Tx::checked_commit(bool sync_meta) {
  if (Closed()) return errs::tx_closed();
  if (managed_) assertion("managed tx commit not allowed");
  if (!writable_) return errs::tx_not_writable();
  try {
    return commit(sync_meta);
  } catch (const CorruptError& e) {
    db_->mark_failed();
    rollback_failed();
    return Error(e.text());
  } catch (...) {
    rollback_failed();
    throw;
  }
}

Result<uint64_t> Tx::WriteTo(const WriteFunc& w) {
  if (Closed()) return errs::tx_closed();
  uint64_t ps = db_->page_size_;
  OpenFileFunc open = db_->opts_.OpenFile ? db_->opts_.OpenFile : OpenFileFunc(OpenOsFile);
  auto f = open(db_->path_, O_RDONLY, 0);
  if (!f.ok()) return f.error();
  std::unique_ptr<File> file = std::move(f.value());
  uint64_t written = 0;
  std::vector<char> buf(ps);
  Meta m = meta_;
  for (int i = 0; i < 2; i++) {
    std::fill(buf.begin(), buf.end(), 0);
    set_page_header(buf.data(), pgid_t(i), kMetaPage, 0, 0);
    m.checksum = m.Sum64();
    m.Encode(buf.data() + kMetaOffset);
    if (Error e = w({buf.data(), buf.size()})) {
      file->Close();
      return Error(fmt("meta %d copy: %s", i, e.text().c_str()));
    }
    written += ps;
    m.txid--;
  }
  uint64_t left = meta_.pgid > 2 ? (meta_.pgid - 2) * ps : 0;
  uint64_t off = 2 * ps;
  std::vector<char> chunk(std::min<uint64_t>(left, 1u << 20));
  while (left > 0) {
    size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
    auto r = file->ReadAt(chunk.data(), n, off);
    if (!r.ok()) {
      file->Close();
      return r.error();
    }
    if (r.value() < n) {
      file->Close();
      return Error("unexpected EOF");
    }
    if (Error e = w({chunk.data(), n})) {
      file->Close();
      return e;
    }
    written += n;
    off += n;
    left -= n;
  }
  if (Error e = file->Close()) return e;
  return written;
}

}  // namespace quorbex::pagestore
