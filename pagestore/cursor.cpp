#include "pagestore/node.h"

namespace quorbex::pagestore {

int ElemRef::count() const { return node ? int(node->inodes.size()) : page_count(page); }
bool ElemRef::leaf() const { return node ? node->is_leaf : page_flags(page) == kLeafPage; }

Cursor::Cursor(pagestore::Bucket* b) : bucket_(b) {}

void Cursor::check_open() const {
  if (bucket_->tx_->Closed()) assertion("tx closed");
}

void Cursor::push(pgid_t id) {
  if (depth_ >= kMaxDepth) fatal("tree deeper than the store allows: the file is damaged");
  ElemRef& r = stack_[depth_++];
  bucket_->page_node(id, r);
  r.index = 0;
}

static pgid_t child_of(const ElemRef& r) {
  if (r.node) return r.node->inodes[size_t(r.index)].pgid;
  return PageView{r.page, r.span}.child(r.index);
}

void Cursor::search(std::string_view key, pgid_t id) {
  for (;;) {
    push(id);
    ElemRef& r = stack_[depth_ - 1];
    if (r.leaf()) {
      r.index = r.node ? r.node->lower_bound(key) : PageView{r.page, r.span}.lower_bound(key);
      return;
    }
    int n = r.count();
    if (n == 0) fatal("branch page without elements: the file is damaged");
    int i;
    bool exact;
    if (r.node) {
      i = r.node->lower_bound(key);
      exact = size_t(i) < r.node->inodes.size() && r.node->inodes[size_t(i)].key == key;
    } else {
      PageView v{r.page, r.span};
      i = v.lower_bound(key);
      exact = i < n && v.key(i) == key;
    }
    if (!exact && i > 0) i--;
    if (i >= n) i = n - 1;
    r.index = i;
    id = child_of(r);
    bucket_->tx_->prefetch_page(id);
  }
}

void Cursor::seek(std::string_view key) {
  depth_ = 0;
  search(key, bucket_->hdr_.root);
}

void Cursor::first() {
  for (;;) {
    ElemRef& r = stack_[depth_ - 1];
    if (r.leaf()) return;
    if (r.count() == 0) fatal("branch page without elements: the file is damaged");
    push(child_of(r));
  }
}

void Cursor::last() {
  for (;;) {
    ElemRef& r = stack_[depth_ - 1];
    if (r.leaf()) return;
    int n = r.count();
    if (n == 0) fatal("branch page without elements: the file is damaged");
    if (r.index >= n) r.index = n - 1;
    push(child_of(r));
    ElemRef& c = stack_[depth_ - 1];
    c.index = c.count() - 1;
    if (c.index < 0) c.index = 0;
  }
}

Entry Cursor::current() {
  Entry e;
  if (depth_ == 0) return e;
  ElemRef& r = stack_[depth_ - 1];
  if (r.index < 0 || r.index >= r.count()) return e;
  uint32_t flags;
  if (r.node) {
    const Inode& in = r.node->inodes[size_t(r.index)];
    e.key = in.key;
    e.value = in.value;
    flags = in.flags;
  } else {
    PageView v{r.page, r.span};
    e.key = v.key(r.index);
    e.value = v.value(r.index);
    flags = v.leaf_flags(r.index);
  }
  e.found = true;
  if (flags & kBucketLeafFlag) {
    e.bucket = true;
    e.value = {};
  }
  return e;
}

Entry Cursor::next() {
  for (;;) {
    int i = depth_ - 1;
    for (; i >= 0; i--) {
      if (stack_[i].index < stack_[i].count() - 1) break;
    }
    if (i < 0) {
      // Past the end: stay there, so that further calls keep returning nothing.
      if (depth_ > 0) stack_[depth_ - 1].index = stack_[depth_ - 1].count();
      return {};
    }
    stack_[i].index++;
    depth_ = i + 1;
    first();
    if (stack_[depth_ - 1].count() > 0) return current();
  }
}

Entry Cursor::prev() {
  for (;;) {
    int i = depth_ - 1;
    for (; i >= 0; i--) {
      if (stack_[i].index > 0) break;
    }
    if (i < 0) {
      if (depth_ > 0) stack_[depth_ - 1].index = -1;
      return {};
    }
    int n = stack_[i].count();
    if (stack_[i].index > n) stack_[i].index = n;
    stack_[i].index--;
    depth_ = i + 1;
    last();
    if (stack_[depth_ - 1].count() > 0) return current();
  }
}

Entry Cursor::remember(Entry e) {
  have_key_ = e.found;
  if (e.found) key_ = e.key;
  mod_ = bucket_->mod_;
  return e;
}

Entry Cursor::First() {
  check_open();
  depth_ = 0;
  push(bucket_->hdr_.root);
  first();
  if (stack_[depth_ - 1].count() == 0) return remember(next());
  return remember(current());
}

Entry Cursor::Last() {
  check_open();
  depth_ = 0;
  push(bucket_->hdr_.root);
  ElemRef& r = stack_[0];
  r.index = r.count() - 1;
  if (r.index < 0) r.index = 0;
  last();
  if (stack_[depth_ - 1].count() == 0) return remember(prev());
  return remember(current());
}

// After a change of the bucket the stack may point at nodes that moved or entries that shifted:
// find the remembered key again. Returns true when the cursor now stands on the key that
// follows it (the remembered key itself is gone).
bool Cursor::resync() {
  seek(key_);
  Entry e = current();
  return !(e.found && e.key == key_);
}

Entry Cursor::Next() {
  check_open();
  if (depth_ == 0) return {};
  if (have_key_ && mod_ != bucket_->mod_) {
    if (resync()) {
      Entry e = current();
      if (!e.found) e = next();
      return remember(e);
    }
  }
  Entry e = next();
  if (!e.found) {
    mod_ = bucket_->mod_;
    return e;
  }
  return remember(e);
}

Entry Cursor::Prev() {
  check_open();
  if (depth_ == 0) return {};
  if (have_key_ && mod_ != bucket_->mod_) resync();
  Entry e = prev();
  if (!e.found) {
    mod_ = bucket_->mod_;
    return e;
  }
  return remember(e);
}

Entry Cursor::Seek(std::string_view key) {
  check_open();
  seek(key);
  Entry e = current();
  if (!e.found) e = next();
  return remember(e);
}

Node* Cursor::node() {
  if (depth_ == 0) assertion("accessing a node with a zero-length cursor stack");
  ElemRef& top = stack_[depth_ - 1];
  if (top.node && top.node->is_leaf) return top.node;
  Node* n = stack_[0].node;
  if (!n) n = bucket_->node(bucket_->hdr_.root, nullptr);
  for (int i = 0; i < depth_ - 1; i++) {
    if (n->is_leaf) assertion("expected branch node");
    n = n->child_at(stack_[i].index);
  }
  if (!n->is_leaf) assertion("expected leaf node");
  return n;
}

Error Cursor::Delete() {
  if (Error e = bucket_->check_write()) return e;
  if (have_key_ && mod_ != bucket_->mod_) {
    if (resync()) return {};  // the entry under the cursor is already gone
  }
  Entry e = current();
  if (!e.found) return {};
  if (e.bucket) return errs::incompatible_value();
  try {
    node()->del(e.key);
  } catch (const CorruptError&) {
    bucket_->tx_->db_->mark_failed();
    throw;
  }
  bucket_->mod_++;
  return {};
}

}  // namespace quorbex::pagestore
