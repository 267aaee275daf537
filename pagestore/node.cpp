/*
 * Holds the entries of a page in memory while a transaction changes them, and writes them to newly
 * allocated pages. read() loads a page, the put and del methods edit the sorted entries,
 * rebalance() merges nodes that shrank, and spill() splits nodes that grew and writes them
 * children first. A node's key is the one its parent files it under, so the two must stay in step.
 * rebalance() has to come before spill(), which reads the first entry of its children and so needs
 * the empty ones gone.
 */
#include "pagestore/node.h"

#include <algorithm>

namespace quorbex::pagestore {

void PageView::bad(int i) const {
  fatal(fmt("page %llu: element %d lies outside the page", (unsigned long long)page_id(p), i));
}

void Node::read(const char* page, uint64_t span) {
  PageView v{page, span};
  pgid = page_id(page);
  is_leaf = v.leaf();
  int n = v.count();
  // A node is read to be changed: room for a few more entries saves the copy of the first put.
  inodes.reserve(size_t(n) + 4);
  inodes.resize(size_t(n));
  for (int i = 0; i < n; i++) {
    Inode& in = inodes[size_t(i)];
    in.key = v.key(i);
    if (is_leaf) {
      in.flags = v.leaf_flags(i);
      in.value = v.value(i);
    } else {
      in.pgid = v.child(i);
    }
    if (in.key.empty()) assertion("read: zero-length inode key");
  }
  if (n > 0) {
    key = inodes[0].key;
    if (key.empty()) assertion("read: zero-length node key");
  } else {
    key = {};
  }
}

void Node::write(char* page) const {
  if (page_count(page) != 0 || page_flags(page) != 0)
    assertion("node cannot be written into a not empty page");
  if (inodes.size() >= 0xFFFF)
    fatal(fmt("inode overflow: %zu (pgid=%llu)", inodes.size(), (unsigned long long)pgid));
  store<uint16_t>(page + 8, is_leaf ? kLeafPage : kBranchPage);
  store<uint16_t>(page + 10, uint16_t(inodes.size()));
  if (inodes.empty()) return;
  char* data = page + kPageHeaderSize + inodes.size() * kElementSize;
  for (size_t i = 0; i < inodes.size(); i++) {
    const Inode& in = inodes[i];
    if (in.key.empty()) assertion("write: zero-length inode key");
    char* e = page + kPageHeaderSize + i * kElementSize;
    // The offset counts from the element itself, not from the page. With two elements the first
    // one's data lies 2 * kElementSize further on, the second one's kElementSize plus the first
    // key and value.
    uint32_t pos = uint32_t(data - e);
    if (is_leaf) {
      store<uint32_t>(e, in.flags);
      store<uint32_t>(e + 4, pos);
      store<uint32_t>(e + 8, uint32_t(in.key.size()));
      store<uint32_t>(e + 12, uint32_t(in.value.size()));
    } else {
      if (in.pgid == page_id(page) && in.pgid != 0) assertion("write: circular dependency occurred");
      store<uint32_t>(e, pos);
      store<uint32_t>(e + 4, uint32_t(in.key.size()));
      store<uint64_t>(e + 8, in.pgid);
    }
    std::memcpy(data, in.key.data(), in.key.size());
    data += in.key.size();
    if (!in.value.empty()) std::memcpy(data, in.value.data(), in.value.size());
    data += in.value.size();
  }
}

uint64_t Node::size() const {
  uint64_t sz = kPageHeaderSize;
  for (auto& in : inodes) sz += kElementSize + in.key.size() + in.value.size();
  return sz;
}

// Stops at the first entry that reaches v, so a huge node is not summed to its end. A size equal
// to v counts as too large.
bool Node::size_less_than(uint64_t v) const {
  uint64_t sz = kPageHeaderSize;
  for (auto& in : inodes) {
    sz += kElementSize + in.key.size() + in.value.size();
    if (sz >= v) return false;
  }
  return true;
}

int Node::lower_bound(std::string_view k) const {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), k,
                             [](const Inode& a, std::string_view b) { return key_less(a.key, b); });
  return int(it - inodes.begin());
}

// old_key finds the entry and new_key replaces it, so spill() can refile a child whose first key
// changed: put("c", "b", ...) turns entry c into b instead of adding a second one.
void Node::put(std::string_view old_key, std::string_view new_key, std::string_view value, pgid_t id,
               uint32_t flags) {
  if (id >= bucket->tx_->meta_.pgid)
    fatal(fmt("pgId (%llu) above high water mark (%llu)", (unsigned long long)id,
              (unsigned long long)bucket->tx_->meta_.pgid));
  if (old_key.empty()) assertion("put: zero-length old key");
  if (new_key.empty()) assertion("put: zero-length new key");
  int i = lower_bound(old_key);
  if (size_t(i) == inodes.size() || inodes[size_t(i)].key != old_key)
    inodes.insert(inodes.begin() + i, Inode{});
  Inode& in = inodes[size_t(i)];
  in.flags = flags;
  in.key = new_key;
  in.value = value;
  in.pgid = id;
}

// i is a hint, accepted when the key before it is less than k and the key at it is not. With keys
// a, c, e and k = d, index 2 holds and d goes in there; index 1 fails because c < d, and put()
// searches.
void Node::put_at(size_t i, std::string_view k, std::string_view value, uint32_t flags) {
  if (i > inodes.size() || (i < inodes.size() && key_less(inodes[i].key, k)) ||
      (i > 0 && !key_less(inodes[i - 1].key, k))) {
    put(k, k, value, 0, flags);  // not the cursor's place after all: search
    return;
  }
  if (i == inodes.size() || inodes[i].key != k) inodes.insert(inodes.begin() + long(i), Inode{});
  Inode& in = inodes[i];
  in.flags = flags;
  in.key = k;
  in.value = value;
  in.pgid = 0;
}

void Node::del_at(size_t i) {
  inodes.erase(inodes.begin() + long(i));
  unbalanced = true;
}

void Node::del(std::string_view k) {
  int i = lower_bound(k);
  if (size_t(i) >= inodes.size() || inodes[size_t(i)].key != k) return;
  inodes.erase(inodes.begin() + i);
  unbalanced = true;
}

Node* Node::child_at(int index) {
  if (is_leaf) assertion(fmt("invalid childAt(%d) on a leaf node", index));
  return bucket->node(inodes[size_t(index)].pgid, this);
}

// Finds the child by the key its parent knows it by, so key may change only together with the
// parent's entry.
int Node::child_index(const Node* child) const { return lower_bound(child->key); }

Node* Node::next_sibling() {
  if (!parent) return nullptr;
  int i = parent->child_index(this);
  if (i >= int(parent->inodes.size()) - 1) return nullptr;
  return parent->child_at(i + 1);
}

Node* Node::prev_sibling() {
  if (!parent) return nullptr;
  int i = parent->child_index(this);
  if (i == 0) return nullptr;
  return parent->child_at(i - 1);
}

Node* Node::root() {
  Node* n = this;
  for (int guard = 0; n->parent; guard++) {
    if (guard > 4 * kMaxDepth) assertion("node parent chain too long");
    n = n->parent;
  }
  return n;
}

void Node::remove_child(Node* child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
}

size_t Node::split_index(uint64_t threshold) const {
  uint64_t sz = kPageHeaderSize;
  size_t n = inodes.size();
  size_t index = 0;
  for (size_t i = 0; i + 2 < n; i++) {
    index = i;
    uint64_t el = kElementSize + inodes[i].key.size() + inodes[i].value.size();
    if (i >= 2 && sz + el > threshold) return i;
    sz += el;
  }
  return index;
}

std::vector<Node*> Node::split(uint64_t page_size) {
  // The same parts as splitting the last part in two until it needs no split, found in one pass:
  // suffix sizes tell whether the remainder needs a split, so a node of many pages costs linear
  // time instead of a copy of the remainder per part.
  size_t n = inodes.size();
  if (n <= 4 || size_less_than(page_size)) return {this};
  std::vector<uint64_t> suffix(n + 1, 0);
  for (size_t i = n; i-- > 0;) suffix[i] = suffix[i + 1] + kElementSize + inodes[i].key.size() + inodes[i].value.size();
  double fill = bucket->FillPercent;
  if (fill < 0.1) fill = 0.1;
  if (fill > 1.0) fill = 1.0;
  // Half fill on a 4096-byte page starts a new part once the next entry would pass 2048 bytes, but
  // not before the part has two entries.
  uint64_t threshold = uint64_t(double(page_size) * fill);
  std::vector<size_t> cuts;
  size_t start = 0;
  for (;;) {
    size_t m = n - start;
    // More than four entries are left past this test, so the loop below moves at least two on and
    // the outer loop ends.
    if (m <= 4 || kPageHeaderSize + suffix[start] < page_size) break;
    uint64_t sz = kPageHeaderSize;
    size_t at = 0;
    for (size_t i = 0; i + 2 < m; i++) {
      at = i;
      uint64_t el = kElementSize + inodes[start + i].key.size() + inodes[start + i].value.size();
      if (i >= 2 && sz + el > threshold) break;
      sz += el;
    }
    start += at;
    cuts.push_back(start);
  }
  std::vector<Node*> parts{this};
  if (cuts.empty()) return parts;
  Tx* tx = bucket->tx_;
  if (!parent) {
    parent = tx->new_node(bucket, false, nullptr);
    parent->children.push_back(this);
  }
  // The end closes the last range: with cuts 3, 7 and n = 10 this node keeps entries 0-2 and two
  // new nodes take 3-6 and 7-9.
  cuts.push_back(n);
  for (size_t c = 0; c + 1 < cuts.size(); c++) {
    Node* next = tx->new_node(bucket, is_leaf, parent);
    parent->children.push_back(next);
    next->inodes.assign(inodes.begin() + long(cuts[c]), inodes.begin() + long(cuts[c + 1]));
    parts.push_back(next);
  }
  inodes.resize(cuts[0]);
  return parts;
}

void Node::spill() {
  if (spilled) return;
  Tx* tx = bucket->tx_;
  uint64_t ps = tx->db_->page_size_;
  std::sort(children.begin(), children.end(),
            [](Node* a, Node* b) { return a->inodes.front().key < b->inodes.front().key; });
  // Indexed, because a child that splits appends its parts to this vector while the loop runs. The
  // appended parts are already marked spilled and return at once.
  for (size_t i = 0; i < children.size(); i++) children[i]->spill();
  children.clear();
  for (Node* part : split(ps)) {
    if (part->pgid != 0) {
      tx->free_page(part->pgid);
      part->pgid = 0;
    }
    uint64_t sz = part->size();
    // Rounds up to whole pages: 5000 bytes on 4096-byte pages give (5000 + 4095) / 4096 = 2.
    auto [id, buf] = tx->allocate((sz + ps - 1) / ps);
    if (id >= tx->meta_.pgid)
      fatal(fmt("pgid (%llu) above high water mark (%llu)", (unsigned long long)id,
                (unsigned long long)tx->meta_.pgid));
    part->pgid = id;
    part->write(buf);
    part->spilled = true;
    if (part->parent) {
      if (part->inodes.empty()) assertion("spill: zero-length node key");
      // Without a key of its own yet, a part goes in under its first key; otherwise the old key
      // finds the entry to replace.
      std::string_view k = part->key.empty() ? part->inodes[0].key : part->key;
      part->parent->put(k, part->inodes[0].key, {}, part->pgid, 0);
      part->key = part->inodes[0].key;
    }
  }
  // A parent with no page yet, such as a branch that split() put above a root, is not reached by
  // the recursion from above, so it is written from here.
  if (parent && parent->pgid == 0) {
    children.clear();
    parent->spill();
  }
}

void Node::free() {
  if (pgid != 0) {
    bucket->tx_->free_page(pgid);
    pgid = 0;
  }
}

void Node::rebalance() {
  if (!unbalanced || dead) return;
  unbalanced = false;
  uint64_t ps = bucket->tx_->db_->page_size_;
  // A node stays as it is above a quarter page, 1024 of 4096 bytes, if it also has more than
  // min_keys() entries.
  if (size() > ps / 4 && inodes.size() > size_t(min_keys())) return;
  auto& cache = bucket->nodes_;

  if (!parent) {
    if (!is_leaf && inodes.size() == 1) {
      Node* child = bucket->node(inodes[0].pgid, this);
      is_leaf = child->is_leaf;
      inodes = child->inodes;
      children = child->children;
      if (!is_leaf) {
        for (auto& in : inodes)
          if (auto it = cache.find(in.pgid); it != cache.end()) it->second->parent = this;
      }
      for (Node* c : children) c->parent = this;
      child->parent = nullptr;
      child->dead = true;
      // The cache entry goes before free(), which sets the page id to 0 and would lose the cache
      // key.
      cache.erase(child->pgid);
      child->free();
    }
    return;
  }

  if (inodes.empty()) {
    parent->del(key);
    parent->remove_child(this);
    cache.erase(pgid);
    dead = true;
    free();
    parent->rebalance();
    return;
  }

  if (parent->inodes.size() < 2) assertion("parent must have at least 2 children");
  // Right goes into left, so the entries stay sorted and left keeps its key in the parent. The
  // result may exceed a page; split() cuts it during spill().
  auto merge = [&](Node* left, Node* right) {
    if (!right->is_leaf) {
      for (auto& in : right->inodes) {
        auto it = cache.find(in.pgid);
        if (it == cache.end()) continue;
        Node* c = it->second;
        if (c->parent) c->parent->remove_child(c);
        c->parent = left;
        left->children.push_back(c);
      }
    }
    left->inodes.insert(left->inodes.end(), right->inodes.begin(), right->inodes.end());
    parent->del(right->key);
    parent->remove_child(right);
    cache.erase(right->pgid);
    right->dead = true;
    right->free();
  };
  // The leftmost node has no previous sibling and draws in the next one. Any other node is
  // appended to the previous one and is dead afterwards.
  if (parent->child_index(this) == 0) {
    merge(this, next_sibling());
  } else {
    merge(prev_sibling(), this);
  }
  parent->rebalance();
}

}  // namespace quorbex::pagestore
