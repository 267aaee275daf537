// Operators and the operations behind the machine's instructions, shared with the built-ins.
#pragma once

#include <string_view>

#include "starlark/program.h"
#include "starlark/value.h"

namespace quorbex::starlark {

class Thread;

Value Binary(uint8_t op, const Value& x, const Value& y);  // op: PLUS .. GTGT, IN
Value Unary(uint8_t op, const Value& x);                   // UPLUS, UMINUS, TILDE
bool CompareOp(uint8_t op, const Value& x, const Value& y); // LT .. NEQ
bool Contains(const Value& container, const Value& x);
Value Index(const Value& x, const Value& i);
void SetIndex(const Value& x, const Value& i, const Value& v);
Value Slice(const Value& x, const Value& lo, const Value& hi, const Value& step);
Value GetAttr(Thread& th, const Value& x, std::string_view name);  // Fails with the machine's text
Value GetAttrOrUnset(Thread& th, const Value& x, std::string_view name);
std::vector<std::string> AttrNames(const Value& x);
const char* OpSymbol(uint8_t op);

// Iteration over any iterable value. Lists, dicts and sets are locked against change while the
// walk runs. Returns false when x is not iterable (f is not called).
template <class F>
bool Iterate(const Value& x, F&& f);

// Converts an int value to int32 for indexing, with "T index: ..." style errors left to the caller.
bool ToInt64(const Value& v, int64_t* out);
// Integer argument conversion with the name of the caller in the error.
int64_t AsIndexInt(const Value& v, const char* what);

Value IntAdd(const Value& x, const Value& y);

// ---- implementation of Iterate ----
struct IterLock {
  explicit IterLock(Object* o) : o(o) {
    if (o && (o->flags & kFrozen)) this->o = nullptr;
    if (this->o) ++this->o->iterating;
  }
  ~IterLock() { if (o) --o->iterating; }
  Object* o;
};

template <class F>
bool Iterate(const Value& x, F&& fn) {
  if (!x.is_obj()) return false;
  // A walk over a large value checks now and then whether the run must stop.
  StopPoll poll;
  auto f = [&](const Value& v) {
    poll();
    fn(v);
  };
  switch (x.obj()->kind) {
    case Kind::kList: {
      auto* l = As<List>(x);
      IterLock lock(l);
      for (size_t i = 0; i < l->elems.size(); ++i) f(l->elems[i]);
      return true;
    }
    case Kind::kTuple: {
      auto* t = As<Tuple>(x);
      for (size_t i = 0; i < t->n; ++i) f(t->at(i));
      return true;
    }
    case Kind::kDict:
    case Kind::kSet: {
      auto* d = As<Dict>(x);
      IterLock lock(d);
      for (size_t i = 0; i < d->t.entries.size(); ++i) {
        if (!d->t.entries[i].k.unset()) f(d->t.entries[i].k);
      }
      return true;
    }
    case Kind::kRange: {
      auto* r = As<Range>(x);
      int64_t n = r->Len();
      for (int64_t i = 0; i < n; ++i) f(MakeInt(r->At(i)));
      return true;
    }
    case Kind::kView: {
      Value e;
      for (size_t i = 0; As<StrView>(x)->Next(&i, &e);) f(e);
      return true;
    }
    case Kind::kHost: {
      auto* h = As<HostValue>(x);
      if (!h->Iterable()) return false;
      if (h->IsMapping()) {
        for (auto& kv : h->Items()) f(kv.first);
        return true;
      }
      for (int64_t i = 0; i < h->Length(); ++i) f(h->At(i));
      return true;
    }
    default: return false;
  }
}

}  // namespace quorbex::starlark
