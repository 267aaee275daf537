#include "pagestore/node.h"

namespace quorbex::pagestore {

Bucket::Bucket(Tx* tx, BucketHeader hdr) : tx_(tx), hdr_(hdr) {}
Bucket::~Bucket() = default;

Error Bucket::check_write() const {
  if (tx_->Closed()) return errs::tx_closed();
  if (!tx_->writable_) return errs::tx_not_writable();
  if (deleted_) return errs::bucket_not_found();
  return {};
}

// Inline images and pages are checked the same way: a leaf image needs room for its elements.
static void check_image(const char* p, uint64_t span, pgid_t id) {
  if (span < kPageHeaderSize) fatal(fmt("page %llu: image too short", (unsigned long long)id));
  uint16_t f = page_flags(p);
  if (f != kLeafPage && f != kBranchPage)
    fatal(fmt("invalid page type: %llu: %x", (unsigned long long)id, unsigned(f)));
  if (kPageHeaderSize + uint64_t(page_count(p)) * kElementSize > span)
    fatal(fmt("page %llu: %u elements do not fit the page", (unsigned long long)id, page_count(p)));
}

void Bucket::page_node(pgid_t id, ElemRef& out) {
  out.node = nullptr;
  out.page = nullptr;
  if (hdr_.root == 0) {
    if (id != 0) fatal(fmt("inline bucket non-zero page access(2): %llu != 0", (unsigned long long)id));
    if (root_node_) {
      out.node = root_node_;
      return;
    }
    out.page = inline_page_;
    out.span = inline_span_;
    return;
  }
  if (!nodes_.empty()) {
    if (auto it = nodes_.find(id); it != nodes_.end()) {
      out.node = it->second;
      return;
    }
  }
  auto ref = tx_->page(id);
  check_image(ref.p, ref.span, id);
  out.page = ref.p;
  out.span = ref.span;
}

Node* Bucket::node(pgid_t id, Node* parent) {
  if (auto it = nodes_.find(id); it != nodes_.end()) return it->second;
  Node* n = tx_->new_node(this, false, parent);
  if (parent) {
    parent->children.push_back(n);
  } else {
    root_node_ = n;
  }
  if (hdr_.root == 0) {
    if (id != 0) fatal(fmt("inline bucket non-zero page access(2): %llu != 0", (unsigned long long)id));
    n->read(inline_page_, inline_span_);
  } else {
    auto ref = tx_->page(id);
    check_image(ref.p, ref.span, id);
    n->read(ref.p, ref.span);
  }
  nodes_[id] = n;
  return n;
}

pagestore::Bucket* Bucket::open_child(std::string_view name, std::string_view value) {
  if (value.size() < kBucketHeaderSize) fatal("bucket value shorter than its header: the file is damaged");
  BucketHeader h{load<uint64_t>(value.data()), load<uint64_t>(value.data() + 8)};
  auto child = std::make_unique<pagestore::Bucket>(tx_, h);
  if (h.root == 0) {
    child->inline_page_ = value.data() + kBucketHeaderSize;
    child->inline_span_ = value.size() - kBucketHeaderSize;
    check_image(child->inline_page_, child->inline_span_, 0);
    if (page_flags(child->inline_page_) != kLeafPage) fatal("inline bucket image is not a leaf");
  } else if (h.root >= tx_->meta_.pgid) {
    fatal(fmt("bucket root %llu above high water mark (%llu)", (unsigned long long)h.root,
              (unsigned long long)tx_->meta_.pgid));
  }
  auto* raw = child.get();
  if (tx_->writable_) {
    buckets_.emplace(std::string(name), std::move(child));
  } else {
    // Readers change nothing, so nothing needs to find the child again by name: keeping it
    // alive is enough, and costs no name copy and no tree insertion per lookup.
    tx_->graveyard_.push_back(std::move(child));
  }
  return raw;
}

pagestore::Bucket* Bucket::Child(std::string_view name) {
  if (tx_->Closed() || deleted_) return nullptr;
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
  pagestore::Cursor c(this);
  c.seek(name);
  Entry e = c.current();
  if (!e.found || e.key != name || !e.bucket) return nullptr;
  ElemRef& top = c.stack_[c.depth_ - 1];
  std::string_view value = top.node ? top.node->inodes[size_t(top.index)].value
                                    : PageView{top.page, top.span}.value(top.index);
  return open_child(name, value);
}

Result<pagestore::Bucket*> Bucket::CreateBucket(std::string_view name) {
  if (Error e = check_write()) return e;
  if (name.empty()) return errs::bucket_name_required();
  pagestore::Cursor c(this);
  c.seek(name);
  Entry e = c.current();
  if (e.found && e.key == name) return e.bucket ? errs::bucket_exists() : errs::incompatible_value();
  try {
    char value[kBucketHeaderSize + kPageHeaderSize] = {};
    set_page_header(value + kBucketHeaderSize, 0, kLeafPage, 0, 0);
    std::string_view k = tx_->copy(name);
    c.node()->put(k, k, tx_->copy({value, sizeof value}), 0, kBucketLeafFlag);
    inline_page_ = nullptr;
    mod_++;
    return Child(name);
  } catch (const CorruptError&) {
    tx_->db_->mark_failed();
    throw;
  }
}

Result<pagestore::Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  auto r = CreateBucket(name);
  if (r.ok()) return r;
  if (r.error() == errs::bucket_exists()) {
    if (auto* b = Child(name)) return b;
  }
  return r;
}

Error Bucket::DeleteBucket(std::string_view name) {
  if (Error e = check_write()) return e;
  try {
    pagestore::Cursor c(this);
    c.seek(name);
    Entry e = c.current();
    if (!e.found || e.key != name) return errs::bucket_not_found();
    if (!e.bucket) return errs::incompatible_value();
    pagestore::Bucket* child = Child(name);
    std::vector<std::string> nested;
    pagestore::Cursor cc(child);
    for (Entry x = cc.First(); x; x = cc.Next())
      if (x.bucket) nested.emplace_back(x.key);
    for (auto& n : nested) {
      if (Error err = child->DeleteBucket(n)) return Error("delete bucket: " + err.text());
    }
    auto it = buckets_.find(name);
    std::unique_ptr<pagestore::Bucket> owned = std::move(it->second);
    buckets_.erase(it);
    owned->nodes_.clear();
    owned->root_node_ = nullptr;
    owned->free_all();
    owned->deleted_ = true;
    tx_->graveyard_.push_back(std::move(owned));
    c.seek(name);
    c.node()->del(name);
    mod_++;
    return {};
  } catch (const CorruptError&) {
    tx_->db_->mark_failed();
    throw;
  }
}

std::optional<std::string_view> Bucket::Get(std::string_view key) {
  if (tx_->Closed() || deleted_) return std::nullopt;
  if (nodes_.empty() && hdr_.root != 0) {
    // Nothing of this bucket is materialized (always so in a reader): descend the pages
    // directly, without a cursor's stack.
    pgid_t id = hdr_.root;
    for (int depth = 0;; depth++) {
      if (depth >= kMaxDepth) fatal("tree deeper than the store allows: the file is damaged");
      auto ref = tx_->page(id);
      check_image(ref.p, ref.span, id);
      PageView v{ref.p, ref.span};
      int n = v.count();
      uint64_t stride = 0;
      int i = v.lower_bound(key, &stride);
      if (depth < kCountHints) {
        count_hint_[depth] = uint16_t(n);
        stride_hint_[depth] = uint16_t(std::min<uint64_t>(stride, 0xFFFF));
      }
      if (v.leaf()) {
        if (i >= n || v.key(i) != key || (v.leaf_flags(i) & kBucketLeafFlag)) return std::nullopt;
        return v.value(i);
      }
      if (n == 0) fatal("branch page without elements: the file is damaged");
      if (i >= n || v.key(i) != key) i = i > 0 ? i - 1 : 0;
      id = v.child(i);
      if (depth + 1 < kCountHints) {
        tx_->prefetch_page(id, count_hint_[depth + 1], stride_hint_[depth + 1]);
      } else {
        tx_->prefetch_page(id);
      }
    }
  }
  pagestore::Cursor c(this);
  c.seek(key);
  Entry e = c.current();
  if (!e.found || e.bucket || e.key != key) return std::nullopt;
  return e.value;
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (Error e = check_write()) return e;
  if (key.empty()) return errs::key_required();
  if (key.size() > kMaxKeySize) return errs::key_too_large();
  if (value.size() > kMaxValueSize) return errs::value_too_large();
  try {
    pagestore::Cursor c(this);
    c.seek(key);
    Entry e = c.current();
    if (e.found && e.key == key && e.bucket) return errs::incompatible_value();
    std::string_view k = tx_->copy(key);
    Node* n = c.node();
    n->put_at(size_t(c.stack_[c.depth_ - 1].index), k, tx_->copy(value), 0);
    mod_++;
    return {};
  } catch (const CorruptError&) {
    tx_->db_->mark_failed();
    throw;
  }
}

Error Bucket::Delete(std::string_view key) {
  if (Error e = check_write()) return e;
  try {
    pagestore::Cursor c(this);
    c.seek(key);
    Entry e = c.current();
    if (!e.found || e.key != key) return {};
    if (e.bucket) return errs::incompatible_value();
    c.node()->del(key);
    mod_++;
    return {};
  } catch (const CorruptError&) {
    tx_->db_->mark_failed();
    throw;
  }
}

Error Bucket::ForEach(const ForEachFunc& fn) {
  if (tx_->Closed()) return errs::tx_closed();
  pagestore::Cursor c(this);
  for (Entry e = c.First(); e; e = c.Next()) {
    std::optional<std::string_view> v;
    if (!e.bucket) v = e.value;
    if (Error err = fn(e.key, v)) return err;
    if (tx_->Closed()) return errs::tx_closed();
  }
  return {};
}

bool Bucket::inlineable() const {
  Node* n = root_node_;
  if (!n || !n->is_leaf) return false;
  uint64_t limit = tx_->db_->page_size_ / 4;
  uint64_t sz = kPageHeaderSize;
  for (auto& in : n->inodes) {
    sz += kElementSize + in.key.size() + in.value.size();
    if (in.flags & kBucketLeafFlag) return false;
    if (sz > limit) return false;
  }
  return true;
}

void Bucket::free_pages(pgid_t id, int depth) {
  if (depth > kMaxDepth) fatal("tree deeper than the store allows: the file is damaged");
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    Node* n = it->second;
    if (!n->is_leaf)
      for (auto& in : n->inodes) free_pages(in.pgid, depth + 1);
    n->free();
    return;
  }
  auto ref = tx_->page(id);
  if (page_flags(ref.p) == kBranchPage) {
    check_image(ref.p, ref.span, id);
    PageView v{ref.p, ref.span};
    for (int i = 0; i < v.count(); i++) free_pages(v.child(i), depth + 1);
  }
  tx_->free_page(id);
}

void Bucket::free_all() {
  if (hdr_.root == 0) return;
  free_pages(hdr_.root, 0);
  hdr_.root = 0;
}

void Bucket::rebalance() {
  std::vector<Node*> ns;
  ns.reserve(nodes_.size());
  for (auto& [id, n] : nodes_) ns.push_back(n);
  std::sort(ns.begin(), ns.end(), [](Node* a, Node* b) { return a->pgid < b->pgid; });
  for (Node* n : ns) n->rebalance();
  for (auto& [name, child] : buckets_) child->rebalance();
}

void Bucket::spill() {
  uint64_t ps = tx_->db_->page_size_;
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      child->free_all();
      Node* n = child->root_node_;
      uint64_t sz = kBucketHeaderSize + n->size();
      char* buf = const_cast<char*>(tx_->copy(std::string(sz, '\0')).data());
      store<uint64_t>(buf, 0);
      store<uint64_t>(buf + 8, child->hdr_.sequence);
      n->write(buf + kBucketHeaderSize);
      value = {buf, sz};
    } else {
      child->spill();
      char hdr[kBucketHeaderSize];
      store<uint64_t>(hdr, child->hdr_.root);
      store<uint64_t>(hdr + 8, child->hdr_.sequence);
      value = tx_->copy({hdr, sizeof hdr});
    }
    if (!child->root_node_) continue;
    pagestore::Cursor c(this);
    c.seek(name);
    Entry e = c.current();
    if (!e.found || e.key != name)
      fatal(fmt("misplaced bucket header: %s -> %s", hex(name).c_str(), hex(e.key).c_str()));
    if (!e.bucket) fatal(fmt("unexpected bucket header flag: %x", 0u));
    c.node()->put(e.key, e.key, value, 0, kBucketLeafFlag);
  }
  (void)ps;
  if (!root_node_) return;
  root_node_->spill();
  root_node_ = root_node_->root();
  if (root_node_->pgid >= tx_->meta_.pgid)
    fatal(fmt("pgid (%llu) above high water mark (%llu)", (unsigned long long)root_node_->pgid,
              (unsigned long long)tx_->meta_.pgid));
  hdr_.root = root_node_->pgid;
}

}  // namespace quorbex::pagestore
