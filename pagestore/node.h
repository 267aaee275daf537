#pragma once
// In-memory B+tree node of a write transaction, and bounds-checked readers of page images.
#include <string_view>
#include <vector>

#include "pagestore/format.h"
#include "pagestore/pagestore.h"

namespace quorbex::pagestore {

// Element accessors of a branch or leaf page image of span bytes. The header's count was checked
// against the span when the image was obtained; each element's data is checked here.
struct PageView {
  const char* p;
  uint64_t span;
  uint16_t count() const { return page_count(p); }
  bool leaf() const { return page_flags(p) == kLeafPage; }
  const char* elem(int i) const { return p + kPageHeaderSize + size_t(i) * kElementSize; }
  std::string_view key(int i) const {
    const char* e = elem(i);
    uint32_t pos, ksize;
    uint64_t vsize = 0;
    if (leaf()) {
      pos = load<uint32_t>(e + 4);
      ksize = load<uint32_t>(e + 8);
      vsize = load<uint32_t>(e + 12);
    } else {
      pos = load<uint32_t>(e);
      ksize = load<uint32_t>(e + 4);
    }
    uint64_t off = uint64_t(e - p) + pos;
    if (off + ksize + vsize > span) bad(i);
    return {e + pos, ksize};
  }
  std::string_view value(int i) const {
    const char* e = elem(i);
    uint32_t pos = load<uint32_t>(e + 4), ksize = load<uint32_t>(e + 8), vsize = load<uint32_t>(e + 12);
    uint64_t off = uint64_t(e - p) + pos;
    if (off + uint64_t(ksize) + vsize > span) bad(i);
    return {e + pos + ksize, vsize};
  }
  uint32_t leaf_flags(int i) const { return load<uint32_t>(elem(i)); }
  pgid_t child(int i) const { return load<uint64_t>(elem(i) + 8); }
  [[noreturn]] void bad(int i) const;
  // Index of the first key not lower than key. Each probe costs two dependent cache misses
  // (the element, then the key it points to). While the current key is compared, the elements
  // of both possible next probes are fetched, and so are their keys at the place they take when
  // the page's entries are of one size (as the first probe shows, keys and values are stored in
  // element order): a guess that costs nothing when it is wrong.
  // stride_out (when given) gets the entry size the first probe showed, 0 when none.
  int lower_bound(std::string_view key, uint64_t* stride_out = nullptr) const {
    int lo = 0, hi = count();
    const uint64_t base = kPageHeaderSize + uint64_t(hi) * kElementSize;
    uint64_t stride = 0;
    while (lo < hi) {
      int mid = (lo + hi) >> 1;
      int a = (lo + mid) >> 1, b = (mid + 1 + hi) >> 1;
      __builtin_prefetch(elem(a));
      __builtin_prefetch(elem(b));
      std::string_view k = this->key(mid);
      if (stride == 0 && mid > 0) {
        uint64_t off = uint64_t(k.data() - p);
        if (off > base) stride = (off - base) / uint64_t(mid);
      }
      if (stride != 0 && base + uint64_t(b) * stride < span) {
        __builtin_prefetch(p + base + uint64_t(a) * stride);
        __builtin_prefetch(p + base + uint64_t(b) * stride);
      }
      if (key_less(k, key)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (stride_out) *stride_out = stride;
    return lo;
  }
};

struct Inode {
  uint32_t flags = 0;
  pgid_t pgid = 0;
  std::string_view key;
  std::string_view value;
};

class Node {
 public:
  Bucket* bucket = nullptr;
  bool is_leaf = false;
  bool unbalanced = false;
  bool spilled = false;
  bool dead = false;  // merged away or collapsed; no longer part of the tree
  std::string_view key;
  pgid_t pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<Inode> inodes;

  void read(const char* page, uint64_t span);
  void write(char* page) const;
  uint64_t size() const;
  bool size_less_than(uint64_t v) const;
  int lower_bound(std::string_view k) const;
  void put(std::string_view old_key, std::string_view new_key, std::string_view value, pgid_t pgid,
           uint32_t flags);
  void del(std::string_view k);
  // put and del at a position a cursor already found (the first entry not lower than key).
  void put_at(size_t i, std::string_view key, std::string_view value, uint32_t flags);
  void del_at(size_t i);
  Node* child_at(int index);
  int child_index(const Node* child) const;
  Node* next_sibling();
  Node* prev_sibling();
  Node* root();
  void remove_child(Node* child);
  std::vector<Node*> split(uint64_t page_size);
  size_t split_index(uint64_t threshold) const;
  void spill();
  void rebalance();
  void free();
  int min_keys() const { return is_leaf ? 1 : 2; }
};

}  // namespace quorbex::pagestore
