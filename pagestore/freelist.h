#pragma once
// The free-page list of an open store: free pages (allocatable now) and pages freed by a
// transaction that some reader may still see (pending). Free pages are kept as runs of
// consecutive ids, indexed by start and by length, so that taking the lowest run of n pages
// costs a few tree look-ups instead of a scan of the whole list.
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pagestore/format.h"

namespace quorbex::pagestore {

class Freelist {
 public:
  struct Pending {
    std::vector<pgid_t> ids;
    std::vector<txid_t> alloctx;
    txid_t last_release_begin = 0;
  };

  // First page of the lowest run of n free pages, taken for txid; 0 when there is none.
  pgid_t Allocate(txid_t txid, uint64_t n);
  // Puts page id .. id+overflow on the pending list of txid. `is_freelist_page` marks the page
  // of a stored list, which counts as allocated by txid-1.
  void Free(txid_t txid, pgid_t id, uint32_t overflow, bool is_freelist_page = false);
  void Release(txid_t txid);
  void ReleaseRange(txid_t begin, txid_t end);
  void Rollback(txid_t txid);

  // Installs ids (any order) as the free pages; pending pages stay pending and are dropped
  // from ids. Fails on an id below 2 or at/above hwm, or a repeated id.
  Error Reload(std::vector<pgid_t> ids, pgid_t hwm);

  uint64_t FreeCount() const { return free_count_; }
  uint64_t PendingCount() const { return pending_count_; }
  uint64_t Count() const { return free_count_ + pending_count_; }
  // Bytes of the stored image: 16 + 8*n, with n+1 in place of n from 0xFFFF on.
  uint64_t Size() const;
  // Every free and pending id, ascending.
  std::vector<pgid_t> CopyAll() const;
  std::vector<pgid_t> FreeIds() const;
  bool IsFree(pgid_t id) const;
  bool IsKnown(pgid_t id) const { return IsFree(id) || pending_set_.count(id) != 0; }
  const std::map<txid_t, Pending>& pending() const { return pending_; }

  // Writes the list into a page image of enough pages (header flags, count, ids).
  void Write(char* page) const;
  // Ids of a stored free-list page image of span bytes, checked against the image bounds.
  static Result<std::vector<pgid_t>> ReadPage(const char* page, uint64_t span, pgid_t id);

 private:
  void AddFree(pgid_t id);
  void MergeSorted(std::vector<pgid_t>& ids);
  void InsertRun(pgid_t start, uint64_t len);
  void EraseRun(std::map<pgid_t, uint64_t>::iterator it);

  std::map<pgid_t, uint64_t> runs_;                  // start -> length
  std::map<uint64_t, std::set<pgid_t>> by_length_;   // length -> starts
  uint64_t free_count_ = 0;
  std::map<txid_t, Pending> pending_;
  std::unordered_set<pgid_t> pending_set_;
  uint64_t pending_count_ = 0;
  std::unordered_map<pgid_t, txid_t> allocs_;
};

}  // namespace quorbex::pagestore
