/*
 * Tracks the pages of a store that are free or waiting to become free. Free() parks pages under
 * the transaction that gave them up, Release() and ReleaseRange() later move them to the free
 * runs, and Rollback() undoes a transaction's frees. runs_ and by_length_ describe the same runs
 * and must change together, so single runs are edited through InsertRun() and EraseRun().
 * Neighbouring runs are kept merged. A page is free or pending, not both, which Count() and
 * CopyAll() rely on.
 */
#include "pagestore/freelist.h"

#include <algorithm>
#include <limits>

namespace quorbex::pagestore {

void Freelist::InsertRun(pgid_t start, uint64_t len) {
  runs_.emplace(start, len);
  by_length_[len].insert(start);
}

void Freelist::EraseRun(std::map<pgid_t, uint64_t>::iterator it) {
  auto bl = by_length_.find(it->second);
  bl->second.erase(it->first);
  // Allocate() reads the first start of a length class without a check, so an empty class must not
  // stay behind.
  if (bl->second.empty()) by_length_.erase(bl);
  runs_.erase(it);
}

bool Freelist::IsFree(pgid_t id) const {
  auto it = runs_.upper_bound(id);
  if (it == runs_.begin()) return false;
  --it;
  return id < it->first + it->second;
}

// Joins id to the run that ends just before it and the run that starts just after it; id must not
// be free already. With runs 5-6 and 8, adding 7 erases both and inserts start 5, length 1 + 2 + 1
// = 4.
void Freelist::AddFree(pgid_t id) {
  pgid_t start = id;
  uint64_t len = 1;
  auto next = runs_.find(id + 1);
  auto it = runs_.upper_bound(id);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == id) {
      start = prev->first;
      len += prev->second;
      // next stays valid here, because erasing from a std::map invalidates only iterators to the
      // erased element.
      EraseRun(prev);
    }
  }
  if (next != runs_.end()) {
    len += next->second;
    EraseRun(next);
  }
  InsertRun(start, len);
  free_count_++;
}

void Freelist::MergeSorted(std::vector<pgid_t>& ids) {
  std::sort(ids.begin(), ids.end());
  for (pgid_t id : ids) AddFree(id);
}

pgid_t Freelist::Allocate(txid_t txid, uint64_t n) {
  if (n == 0 || runs_.empty()) return 0;
  // Lowest start among the runs long enough; every length class keeps its starts sorted.
  pgid_t best = 0;
  bool found = false;
  if (n == 1) {
    best = runs_.begin()->first;
    found = true;
  } else {
    // Each class offers its lowest start, so the cost grows with the number of distinct lengths.
    // For n = 2 with runs 5-6 and 8-10, the classes offer 5 and 8, and 5 wins.
    for (auto it = by_length_.lower_bound(n); it != by_length_.end(); ++it) {
    pgid_t s = *it->second.begin();
    if (!found || s < best) best = s, found = true;
    }
  }
  if (!found) return 0;
  if (best < 2) fatal(fmt("invalid page allocation: %llu", (unsigned long long)best));
  auto run = runs_.find(best);
  // The length is read before EraseRun() makes the iterator invalid.
  uint64_t len = run->second;
  EraseRun(run);
  if (len > n) InsertRun(best + n, len - n);
  free_count_ -= n;
  allocs_[best] = txid;
  return best;
}

void Freelist::Free(txid_t txid, pgid_t id, uint32_t overflow, bool is_freelist_page) {
  if (id < 2) fatal(fmt("cannot free page 0 or 1: %llu", (unsigned long long)id));
  auto& p = pending_[txid];
  txid_t alloc = 0;
  // Only the first page of an allocation has a record, and its transaction id is applied to the
  // overflow pages too. Rollback() puts the record back.
  if (auto it = allocs_.find(id); it != allocs_.end()) {
    alloc = it->second;
    allocs_.erase(it);
  } else if (is_freelist_page) {
    alloc = txid - 1;
  }
  for (pgid_t i = id; i <= id + overflow; i++) {
    if (IsKnown(i)) fatal(fmt("page %llu already freed", (unsigned long long)i));
    p.ids.push_back(i);
    p.alloctx.push_back(alloc);
    pending_set_.insert(i);
    pending_count_++;
  }
}

void Freelist::Release(txid_t txid) {
  std::vector<pgid_t> ids;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    for (pgid_t id : it->second.ids) pending_set_.erase(id);
    pending_count_ -= it->second.ids.size();
    ids.insert(ids.end(), it->second.ids.begin(), it->second.ids.end());
    it = pending_.erase(it);
  }
  MergeSorted(ids);
}

// Frees pages that were both allocated and freed within begin..end. With begin 8, a page allocated
// by 9 and freed by 10 goes free, while one freed by 8 with no allocation record (0) stays
// pending.
void Freelist::ReleaseRange(txid_t begin, txid_t end) {
  if (begin > end) return;
  std::vector<pgid_t> ids;
  for (auto it = pending_.lower_bound(begin); it != pending_.end() && it->first <= end;) {
    Pending& p = it->second;
    if (p.last_release_begin == begin) {
      ++it;
      continue;
    }
    for (size_t i = 0; i < p.ids.size();) {
      txid_t atx = p.alloctx[i];
      if (atx >= begin && atx <= end) {
        ids.push_back(p.ids[i]);
        pending_set_.erase(p.ids[i]);
        pending_count_--;
        // The last element fills the hole and i stays put, so the moved element is tested next.
        // The ids lose their order, which CopyAll() restores by sorting.
        p.ids[i] = p.ids.back();
        p.alloctx[i] = p.alloctx.back();
        p.ids.pop_back();
        p.alloctx.pop_back();
      } else {
        i++;
      }
    }
    p.last_release_begin = begin;
    if (p.ids.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  MergeSorted(ids);
}

void Freelist::Rollback(txid_t txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  std::vector<pgid_t> ids;
  Pending& p = it->second;
  for (size_t i = 0; i < p.ids.size(); i++) {
    pgid_t id = p.ids[i];
    pending_set_.erase(id);
    pending_count_--;
    txid_t atx = p.alloctx[i];
    // No allocation record: the page goes back to being in use, neither free nor pending.
    if (atx == 0) continue;
    if (atx == txid) {
      ids.push_back(id);
    } else {
      allocs_[id] = atx;
    }
  }
  pending_.erase(it);
  MergeSorted(ids);
}

// Checks the whole list before clearing anything, so a refused list leaves the old state in place.
Error Freelist::Reload(std::vector<pgid_t> ids, pgid_t hwm) {
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); i++) {
    if (ids[i] < 2 || ids[i] >= hwm || (i > 0 && ids[i] == ids[i - 1])) return errs::invalid_database();
  }
  runs_.clear();
  by_length_.clear();
  free_count_ = 0;
  // Built run by run rather than id by id: loading a long list is then linear.
  size_t i = 0;
  while (i < ids.size()) {
    if (pending_set_.count(ids[i])) {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < ids.size() && ids[j] == ids[j - 1] + 1 && !pending_set_.count(ids[j])) j++;
    InsertRun(ids[i], j - i);
    free_count_ += j - i;
    i = j;
  }
  return {};
}

uint64_t Freelist::Size() const {
  uint64_t n = Count();
  // A count of 65535 or more takes one extra 8-byte slot, so 65535 ids need 65536 slots.
  if (n >= 0xFFFF) n++;
  return kPageHeaderSize + 8 * n;
}

std::vector<pgid_t> Freelist::FreeIds() const {
  std::vector<pgid_t> out;
  out.reserve(free_count_);
  for (auto& [s, len] : runs_)
    for (uint64_t i = 0; i < len; i++) out.push_back(s + i);
  return out;
}

std::vector<pgid_t> Freelist::CopyAll() const {
  std::vector<pgid_t> pend;
  pend.reserve(pending_count_);
  for (auto& [tx, p] : pending_) pend.insert(pend.end(), p.ids.begin(), p.ids.end());
  std::sort(pend.begin(), pend.end());
  std::vector<pgid_t> out;
  out.reserve(free_count_ + pend.size());
  auto pi = pend.begin();
  for (auto& [s, len] : runs_) {
    for (uint64_t i = 0; i < len; i++) {
      pgid_t id = s + i;
      while (pi != pend.end() && *pi < id) out.push_back(*pi++);
      out.push_back(id);
    }
  }
  out.insert(out.end(), pi, pend.end());
  return out;
}

void Freelist::Write(char* page) const {
  std::vector<pgid_t> ids = CopyAll();
  uint64_t n = ids.size();
  char* data = page + kPageHeaderSize;
  store<uint16_t>(page + 8, uint16_t(load<uint16_t>(page + 8) | kFreelistPage));
  if (n < 0xFFFF) {
    store<uint16_t>(page + 10, uint16_t(n));
  } else {
    store<uint16_t>(page + 10, 0xFFFF);
    store<uint64_t>(data, n);
    data += 8;
  }
  if (n) std::memcpy(data, ids.data(), n * 8);
}

Result<std::vector<pgid_t>> Freelist::ReadPage(const char* page, uint64_t span, pgid_t id) {
  if (page_flags(page) != kFreelistPage)
    fatal(fmt("invalid freelist page: %llu, page type is %s", (unsigned long long)id,
              page_type_name(page_flags(page)).c_str()));
  uint64_t n = page_count(page);
  const char* data = page + kPageHeaderSize;
  uint64_t off = kPageHeaderSize;
  if (n == 0xFFFF) {
    if (span < kPageHeaderSize + 8) return errs::invalid_database();
    n = load<uint64_t>(data);
    if (n > uint64_t(std::numeric_limits<int64_t>::max()))
      fatal(fmt("leading element count %llu overflows int", (unsigned long long)n));
    data += 8;
    off += 8;
  }
  // Dividing the room left avoids n * 8, which could wrap for a large stored count.
  if (n > (span - off) / 8) return errs::invalid_database();
  std::vector<pgid_t> ids(n);
  if (n) std::memcpy(ids.data(), data, n * 8);
  for (size_t i = 1; i < ids.size(); i++)
    if (ids[i] <= ids[i - 1]) return errs::invalid_database();
  return ids;
}

}  // namespace quorbex::pagestore
