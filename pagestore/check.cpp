// Walks every page a transaction can reach: the free-page rebuild of a store that stores no list,
// and the consistency check.
#include "pagestore/check.h"

#include <optional>

#include "pagestore/mapping.h"
#include "pagestore/node.h"

namespace quorbex::pagestore {

namespace {
std::string stack_text(const std::vector<pgid_t>& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(s[i]);
  }
  return out + "]";
}
// Bounds the recursion of walk_bucket. The root bucket counts as level 0, so levels up to 256 are
// still walked.
constexpr int kMaxBucketNesting = 256;
}  // namespace

// mark_ has one byte for each page id below hwm_: 0 is not seen, 1 is in use, 2 is listed as free.
// Its size comes from hwm_, which must stay declared before it.
Checker::Checker(Tx* tx) : tx_(tx), hwm_(tx->meta_.pgid), ps_(tx->db_->page_size_), mark_(hwm_, 0) {}

// Returns false once the list has reached kMaxErrors, which tells the caller to stop. The message
// is appended either way, so the cap holds only because callers check.
bool Checker::error(std::string e) {
  errors_.push_back(std::move(e));
  return errors_.size() < kMaxErrors;
}

// Does no bounds check; walk_page compares the id with hwm_ and the map size before calling it.
const char* Checker::raw(pgid_t id) const { return tx_->map_->data + id * ps_; }

// Keys under this page must lie in [lo, *hi), where a null hi means no upper bound. highest
// receives the last key found below.
void Checker::walk_page(pgid_t id, std::string_view lo, const std::string_view* hi, std::string& highest,
                        std::vector<pgid_t>& stack) {
  std::optional<std::string_view> want_first = first_key_;
  // Taken and cleared at once, even on an early return, so that the expected key applies to this
  // page alone and not to a page visited later.
  first_key_.reset();
  if (errors_.size() >= kMaxErrors) return;
  if (stack.size() > size_t(kMaxDepth)) {
    error(fmt("page %llu: tree too deep (stack: %s)", (unsigned long long)id, stack_text(stack).c_str()));
    return;
  }
  if (id >= hwm_ || (id + 1) * ps_ > tx_->map_->size) {
    error(fmt("page %llu: out of bounds: %llu (stack: %s)", (unsigned long long)id, (unsigned long long)hwm_,
              stack_text(stack).c_str()));
    return;
  }
  const char* p = raw(id);
  uint64_t overflow = page_overflow(p);
  // Tests the last page of the run, which also keeps the mark_ indexes below in range. With hwm_
  // 10 and id 8, an overflow of 1 ends at page 9 and passes; 2 ends at page 10 and is rejected.
  if (id + overflow >= hwm_) {
    error(fmt("page %llu: out of bounds: %llu (stack: %s)", (unsigned long long)(id + overflow),
              (unsigned long long)hwm_, stack_text(stack).c_str()));
    return;
  }
  for (pgid_t i = id; i <= id + overflow; i++) {
    // A second visit means a shared page or a cycle. Returning here, before any child is read, is
    // what ends the walk on a cyclic tree.
    if (mark_[i]) {
      error(fmt("page %llu: multiple references (stack: %s)", (unsigned long long)i, stack_text(stack).c_str()));
      return;
    }
    mark_[i] = 1;
  }
  uint16_t f = page_flags(p);
  if (f != kBranchPage && f != kLeafPage) {
    error(fmt("page %llu: invalid type: %s (stack: %s)", (unsigned long long)id, page_type_name(f).c_str(),
              stack_text(stack).c_str()));
    return;
  }
  if (page_id(p) != id) {
    error(fmt("page %llu: self identifies as %llu", (unsigned long long)id, (unsigned long long)page_id(p)));
    return;
  }
  stack.push_back(id);
  check_image(p, (overflow + 1) * ps_, id, lo, hi, highest, stack, want_first);
  stack.pop_back();
}

// Checks both full pages and inline bucket images, and gives up on the image at its first fault.
// An inline image comes with id 0, an empty stack and no expected first key.
void Checker::check_image(const char* p, uint64_t span, pgid_t id, std::string_view lo,
                          const std::string_view* hi, std::string& highest, std::vector<pgid_t>& stack,
                          std::optional<std::string_view> want_first) {
  PageView v{p, span};
  if (kPageHeaderSize + uint64_t(v.count()) * kElementSize > span) {
    error(fmt("page %llu: %u elements do not fit the page", (unsigned long long)id, v.count()));
    return;
  }
  std::string type = page_type_name(page_flags(p));
  // A branch element carries its child's first key (want_first); the writer finds the element
  // by it.
  std::string_view prev = lo;
  bool have_prev = false;
  std::string sub_high, prev_store;
  for (int i = 0; i < v.count(); i++) {
    std::string_view k;
    try {
      k = v.key(i);
      // The value is fetched and dropped just so that a CorruptError from it is caught and
      // recorded here.
      if (v.leaf()) v.value(i);
    } catch (const CorruptError& e) {
      error(e.text());
      return;
    }
    if (k.empty()) {
      error(fmt("page %llu: zero-length key at %d", (unsigned long long)id, i));
      return;
    }
    if (i == 0 && want_first && k != *want_first) {
      error(fmt("first key (hex)%s of page(%llu) differs from its element in the parent (hex)%s. Stack: %s",
                hex(k).c_str(), (unsigned long long)id, hex(*want_first).c_str(), stack_text(stack).c_str()));
      return;
    }
    if (!have_prev) {
      // The first key may equal lo, since a child starts with the very key of its branch element.
      // Later keys must be strictly greater than the one before, which also rules out duplicates.
      if (k < lo) {
        error(fmt("the first key[%d]=(hex)%s on %s page(%llu) needs to be >= the key in the ancestor (%s). "
                  "Stack: %s",
                  i, hex(k).c_str(), type.c_str(), (unsigned long long)id, hex(lo).c_str(),
                  stack_text(stack).c_str()));
        return;
      }
    } else if (k <= prev) {
      error(fmt("key[%d]=(hex)%s on %s page(%llu) needs to be > (found %s) than previous element (hex)%s. "
                "Stack: %s",
                i, hex(k).c_str(), type.c_str(), (unsigned long long)id, k < prev ? "<" : "=",
                hex(prev).c_str(), stack_text(stack).c_str()));
      return;
    }
    if (hi && k >= *hi) {
      error(fmt("key[%d]=(hex)%s on %s page(%llu) needs to be < than key of the next element in ancestor "
                "(hex)%s. Pages stack: %s",
                i, hex(k).c_str(), type.c_str(), (unsigned long long)id, hex(*hi).c_str(),
                stack_text(stack).c_str()));
      return;
    }
    if (v.leaf()) {
      prev = k;
      have_prev = true;
      highest.assign(k);
      // Nested buckets are only noted by name here; walk_bucket opens them after the whole tree of
      // this bucket is done.
      if (v.leaf_flags(i) & kBucketLeafFlag) nested_.push_back(std::string(k));
      continue;
    }
    std::string_view next_hi;
    // A child is bounded by the next element's key, and the last child by the bound of the page
    // itself. For elements a and m under a bound of t, the children get [a, m) and [m, t).
    const std::string_view* child_hi = hi;
    if (i + 1 < v.count()) {
      try {
        next_hi = v.key(i + 1);
      } catch (const CorruptError& e) {
        error(e.text());
        return;
      }
      child_hi = &next_hi;
    }
    sub_high.clear();
    first_key_ = k;
    walk_page(v.child(i), k, child_hi, sub_high, stack);
    if (errors_.size() >= kMaxErrors) return;
    // The next element must lie above everything found under this one.
    prev_store = sub_high.empty() ? std::string(k) : sub_high;
    prev = prev_store;
    have_prev = true;
    highest = prev_store;
  }
}

void Checker::walk_bucket(Bucket* b, int nesting) {
  if (nesting > kMaxBucketNesting) {
    error("buckets nested too deeply");
    return;
  }
  std::vector<std::string> saved;
  // nested_ is shared by all levels, so the caller's list is set aside while this bucket collects
  // its own names, then put back before the children are walked.
  saved.swap(nested_);
  std::string highest;
  std::vector<pgid_t> stack;
  // Root 0 marks a bucket without pages of its own: its image sits inside the parent's leaf, so
  // there is nothing to mark, only keys to check.
  if (b->hdr_.root == 0) {
    if (b->inline_page_) check_image(b->inline_page_, b->inline_span_, 0, {}, nullptr, highest, stack);
  } else {
    walk_page(b->hdr_.root, {}, nullptr, highest, stack);
  }
  std::vector<std::string> children;
  children.swap(nested_);
  nested_.swap(saved);
  if (errors_.size() >= kMaxErrors) return;
  for (auto& name : children) {
    Bucket* c = nullptr;
    try {
      c = b->Child(name);
    } catch (const CorruptError& e) {
      error(e.text());
      // A child that cannot be opened is recorded, and its siblings are still checked.
      continue;
    }
    if (c) walk_bucket(c, nesting + 1);
    if (errors_.size() >= kMaxErrors) return;
  }
}

void Checker::Walk() {
  // Pages 0 and 1 are outside every tree and never free. Marking them first means a branch element
  // pointing at one is reported as a multiple reference.
  if (hwm_ > 0) mark_[0] = 1;
  if (hwm_ > 1) mark_[1] = 1;
  walk_bucket(tx_->root_.get(), 0);
}

// Meaningful after Walk and before CheckFreelist, which marks the free pages as well. The ids come
// out in ascending order.
std::vector<pgid_t> Checker::Unreached() const {
  std::vector<pgid_t> out;
  for (pgid_t i = 2; i < hwm_; i++)
    if (!mark_[i]) out.push_back(i);
  return out;
}

// Needs the marks left by Walk. A store without a saved list has nothing to compare, so it returns
// without an error.
void Checker::CheckFreelist() {
  const Meta& m = tx_->meta_;
  if (m.freelist == kNoFreelist || errors_.size() >= kMaxErrors) return;
  std::vector<pgid_t> ids;
  try {
    auto ref = tx_->page(m.freelist);
    for (pgid_t i = m.freelist; i <= m.freelist + page_overflow(ref.p); i++) {
      if (mark_[i]) {
        error(fmt("page %llu: free-list page is also in use", (unsigned long long)i));
        return;
      }
      // The list's own pages count as in use; otherwise the last loop would report them as lost.
      mark_[i] = 1;
    }
    auto r = Freelist::ReadPage(ref.p, ref.span, m.freelist);
    if (!r.ok()) {
      error("free list: " + r.error().text());
      return;
    }
    ids = std::move(r.value());
  } catch (const CorruptError& e) {
    error(e.text());
    return;
  }
  for (pgid_t id : ids) {
    if (id < 2 || id >= hwm_) {
      error(fmt("page %llu: free id out of range", (unsigned long long)id));
      return;
    }
    // Also catches an id listed twice: the first occurrence left a 2, so the second gets the same
    // message.
    if (mark_[id]) {
      if (!error(fmt("page %llu: free and in use", (unsigned long long)id))) return;
      continue;
    }
    mark_[id] = 2;
  }
  // Whatever is still 0 belongs to nobody. If Walk gave up on a damaged branch, the pages below it
  // can turn up here too, so earlier messages are the ones to read first.
  for (pgid_t i = 2; i < hwm_; i++) {
    if (!mark_[i] && !error(fmt("page %llu: neither reachable nor free", (unsigned long long)i))) return;
  }
}

// An empty result means no fault was found. Walk has to run first, because CheckFreelist judges
// the list by its marks.
std::vector<std::string> Tx::Check() {
  if (Closed()) return {errs::tx_closed().text()};
  Checker c(this);
  c.Walk();
  c.CheckFreelist();
  return c.errors();
}

}  // namespace quorbex::pagestore
