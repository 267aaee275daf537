#include "starlark/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>

#include "starlark/format.h"
#include "starlark/program.h"
#include "starlark/unicode.h"

namespace quorbex::starlark {

// ---------------------------------------------------------------- heap

namespace {
thread_local Heap* tHeap = nullptr;
}

Heap::Heap() = default;
Heap* Heap::Current() { return tHeap; }
void Heap::SetCurrent(Heap* h) { tHeap = h; }
Heap::Scope::Scope(Heap* h) : prev_(tHeap) {
  if (h != prev_ && h) h->bytes_ = 0;  // a run from outside: its count starts here
  tHeap = h;
}
Heap::Scope::~Scope() { tHeap = prev_; }

void Heap::Track(Tracked* o) {
  o->heap = this;
  o->flags |= kTracked;
  o->heap_prev = nullptr;
  o->heap_next = head_;
  if (head_) head_->heap_prev = o;
  head_ = o;
}

void Heap::Untrack(Tracked* o) {
  if (o->heap_prev) o->heap_prev->heap_next = o->heap_next; else head_ = o->heap_next;
  if (o->heap_next) o->heap_next->heap_prev = o->heap_prev;
  o->heap = nullptr;
  o->heap_prev = o->heap_next = nullptr;
  o->flags &= ~kTracked;
}

Heap::~Heap() {
  // Keep every survivor alive while emptying them all, so that clearing one cannot free another
  // that is still on the list; then let go.
  std::vector<Value> keep;
  for (Tracked* o = head_; o; o = o->heap_next) keep.emplace_back(o);
  for (auto& v : keep) {
    auto* o = static_cast<Tracked*>(v.obj());
    Untrack(o);
    o->Clear();
  }
  head_ = nullptr;
}

Object::~Object() = default;

// ---------------------------------------------------------------- small-object pools

namespace {
// One free list per object size class (16-byte steps up to 128 bytes). The heads are trivially
// destructible, so a free during the thread's exit still finds them; the cleaner drains them when
// the thread ends and marks them dead, after which frees go straight to the allocator. Under
// AddressSanitizer every object comes from the allocator, so that reuse stays visible.
constexpr size_t kPoolClasses = 8;
constexpr uint32_t kPoolMax = 16384;  // blocks kept per class and thread
struct PoolHead {
  void* head;
  uint32_t count;
  bool dead;
};
thread_local PoolHead tPools[kPoolClasses];
struct PoolCleaner {
  bool armed = true;
  ~PoolCleaner() {
    for (auto& p : tPools) {
      while (p.head) {
        void* n = p.head;
        p.head = *static_cast<void**>(n);
        ::operator delete(n);
      }
      p.count = 0;
      p.dead = true;
    }
  }
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif
#else
constexpr bool kPooling = true;
#endif

size_t PoolClass(size_t size) { return (size + 15) / 16 - 1; }

// Registers this thread's cleaner (once per thread: a function-local thread_local is constructed
// when control first passes it).
void ArmPoolCleaner() {
  static thread_local PoolCleaner cleaner;
  (void)cleaner.armed;
}
}  // namespace

void* PoolAlloc(size_t size) {
  size_t c = PoolClass(size);
  if (!kPooling || c >= kPoolClasses) return ::operator new(size);
  PoolHead& p = tPools[c];
  if (void* n = p.head) {
    p.head = *static_cast<void**>(n);
    --p.count;
    return n;
  }
  if (!p.dead) ArmPoolCleaner();
  return ::operator new((c + 1) * 16);
}

void PoolFree(void* n, size_t size) noexcept {
  size_t c = PoolClass(size);
  if (!kPooling || c >= kPoolClasses) {
    ::operator delete(n);
    return;
  }
  PoolHead& p = tPools[c];
  if (p.dead || p.count >= kPoolMax) {
    ::operator delete(n);
    return;
  }
  if (p.count == 0) ArmPoolCleaner();  // a thread may free blocks before it allocates any
  *static_cast<void**>(n) = p.head;
  p.head = n;
  ++p.count;
}

namespace {
// Freeing a deeply nested value would recurse once per level; past a depth, objects wait on a
// list that the outermost free drains.
thread_local int tFreeDepth = 0;
thread_local std::vector<Object*>* tPending = nullptr;
void Destroy(Object* o) noexcept {
  if (o->flags & kTracked) {
    auto* t = static_cast<Tracked*>(o);
    t->heap->Untrack(t);
  }
  delete o;
}
}  // namespace

void FreeObject(Object* o) noexcept {
  if (o->kind == Kind::kFloat) {  // holds nothing: freed at once, without the virtual call
    delete static_cast<Float*>(o);
    return;
  }
  if (tFreeDepth > 256) {
    if (!tPending) tPending = new std::vector<Object*>();
    tPending->push_back(o);
    return;
  }
  ++tFreeDepth;
  Destroy(o);
  if (tFreeDepth == 1 && tPending) {
    while (!tPending->empty()) {
      Object* p = tPending->back();
      tPending->pop_back();
      Destroy(p);
    }
    delete tPending;
    tPending = nullptr;
  }
  --tFreeDepth;
}

namespace {
template <class T, class... A>
T* NewTracked(A&&... a) {
  T* o = new T(std::forward<A>(a)...);
  if (Heap* h = tHeap) h->Track(o);
  return o;
}
}  // namespace

// ---------------------------------------------------------------- errors

void Fail(std::string msg) { throw Error{std::move(msg), {}, {}, false}; }

void CheckSeqLen(size_t n, const char* what) {
  if (n > kMaxSeqLen) Fail(std::string(what) + " too large (" + std::to_string(n) + " elements)");
}

std::string Error::Traceback() const {
  std::string out = "Traceback (most recent call last):\n";
  for (const auto& e : stack) {
    out += "  " + e.file + ":" + std::to_string(e.line) + ":" + std::to_string(e.col) + ": in " + e.func + "\n";
  }
  if (builtin.empty()) out += "Error: " + msg + "\n";
  else out += "Error in " + builtin + ": " + msg + "\n";
  return out;
}

// ---------------------------------------------------------------- singletons

namespace {
struct Immortal : Object {
  explicit Immortal(Kind k) : Object(k) { flags = kImmortal | kFrozen; }
};
Immortal gNone(Kind::kNone), gTrue(Kind::kBool), gFalse(Kind::kBool), gMandatory(Kind::kSentinel);
}  // namespace

Value None() { return Value::Adopt(&gNone); }
Value Bool(bool b) { return Value::Adopt(b ? &gTrue : &gFalse); }
Value True() { return Value::Adopt(&gTrue); }
Value False() { return Value::Adopt(&gFalse); }
Value Mandatory() { return Value::Adopt(&gMandatory); }

// ---------------------------------------------------------------- construction

Value MakeBigFrom64(int64_t i) {
  auto* b = new BigInt();
  mpz_set_si(b->z, i);
  return Value::Adopt(b);
}

Value MakeBig(BigInt* b) {
  if (mpz_fits_slong_p(b->z)) {
    long v = mpz_get_si(b->z);
    if (v >= Value::kSmallMin && v <= Value::kSmallMax) {
      delete b;
      return Value::Small(v);
    }
  }
  return Value::Adopt(b);
}

Value MpzToInt(const mpz_t z) {
  if (mpz_fits_slong_p(z)) {
    long v = mpz_get_si(z);
    if (v >= Value::kSmallMin && v <= Value::kSmallMax) return Value::Small(v);
  }
  auto* b = new BigInt();
  mpz_set(b->z, z);
  return Value::Adopt(b);
}

void IntToMpz(const Value& v, mpz_t z) {
  if (v.is_small()) mpz_set_si(z, v.small());
  else mpz_set(z, As<BigInt>(v)->z);
}

bool IntToInt64(const Value& v, int64_t* out) {
  if (v.is_small()) { *out = v.small(); return true; }
  if (v.kind() != Kind::kInt) return false;
  if (!mpz_fits_slong_p(As<BigInt>(v)->z)) return false;
  *out = mpz_get_si(As<BigInt>(v)->z);
  return true;
}

double ScaledMpzToDouble(mpz_srcptr m, long exp2, bool sticky, bool* ok) {
  *ok = true;
  size_t n = mpz_sizeinbase(m, 2);
  if (mpz_sgn(m) == 0) return 0.0;
  // The value's top bit is 2^top; below 2^-1022 the precision shrinks as for a subnormal.
  long top = static_cast<long>(n) - 1 + exp2;
  if (top > 1023) {
    *ok = false;
    return HUGE_VAL;
  }
  long prec = top >= -1022 ? 53 : 53 - (-1022 - top);
  long drop = static_cast<long>(n) - prec;  // low bits of m that do not fit
  if (drop <= 0) return std::ldexp(mpz_get_d(m), static_cast<int>(exp2));  // exact
  mpz_t q;
  mpz_init(q);
  mpz_tdiv_q_2exp(q, m, static_cast<mp_bitcnt_t>(drop));
  bool half = mpz_tstbit(m, static_cast<mp_bitcnt_t>(drop - 1));
  bool below = sticky || (drop >= 2 && mpz_scan1(m, 0) < static_cast<mp_bitcnt_t>(drop - 1));
  if (half && (below || mpz_odd_p(q))) mpz_add_ui(q, q, 1);
  double d = std::ldexp(mpz_get_d(q), static_cast<int>(exp2 + drop));  // q has at most 54 bits
  mpz_clear(q);
  if (std::isinf(d)) *ok = false;
  return d;
}

double IntToDouble(const Value& v, bool* ok) {
  *ok = true;
  if (v.is_small()) return static_cast<double>(v.small());
  mpz_srcptr z = As<BigInt>(v)->z;
  if (mpz_sizeinbase(z, 2) <= 53) return mpz_get_d(z);
  mpz_t a;
  mpz_init(a);
  mpz_abs(a, z);
  double d = ScaledMpzToDouble(a, 0, false, ok);
  mpz_clear(a);
  return mpz_sgn(z) < 0 ? -d : d;
}

double IntToFloat(const Value& v) {
  bool ok;
  double d = IntToDouble(v, &ok);
  if (!ok) Fail("int too large to convert to float");
  return d;
}

const char* FloatToIntError(double d) {
  if (std::isnan(d)) return "cannot convert float NaN to integer";
  if (std::isinf(d)) return "cannot convert float infinity to integer";
  return nullptr;
}

Value FloatToInt(double d) {
  if (const char* e = FloatToIntError(d)) Fail(e);
  d = std::trunc(d);
  if (std::fabs(d) < 4e18) return MakeInt(static_cast<int64_t>(d));
  mpz_t z;
  mpz_init_set_d(z, d);
  Value r = MpzToInt(z);
  mpz_clear(z);
  return r;
}

Value MakeFloat(double d) { return Value::Adopt(new Float(d)); }
Value MakeString(std::string s) { return Value::Adopt(new Str(Kind::kString, std::move(s))); }
Value MakeBytes(std::string s) { return Value::Adopt(new Str(Kind::kBytes, std::move(s))); }
Value MakeList(std::vector<Value> e) { return Value::Adopt(NewTracked<List>(std::move(e))); }
Value MakeDict() { return Value::Adopt(NewTracked<Dict>(Kind::kDict)); }
Value MakeSet() { return Value::Adopt(NewTracked<Dict>(Kind::kSet)); }
Value MakeBuiltin(std::string name, BuiltinFn fn, Value recv) {
  return Value::Adopt(new Builtin(std::move(name), fn, std::move(recv)));
}

Tuple* Tuple::Make(size_t n) {
  void* mem = ::operator new(sizeof(Tuple) + n * sizeof(Value));
  auto* t = new (mem) Tuple(n);
  std::memset(static_cast<void*>(t->data()), 0, n * sizeof(Value));
  if (n && tHeap) tHeap->Track(t);
  return t;
}
Tuple::~Tuple() {
  for (size_t i = 0; i < n; ++i) data()[i].~Value();
}
void Tuple::Clear() {
  for (size_t i = 0; i < n; ++i) data()[i] = Value();
}
Value Tuple::From(const Value* v, size_t n) {
  Tuple* t = Make(n);
  for (size_t i = 0; i < n; ++i) t->data()[i] = v[i];
  return Value::Adopt(t);
}
Value MakeTuple(std::vector<Value> e) {
  Tuple* t = Tuple::Make(e.size());
  for (size_t i = 0; i < e.size(); ++i) t->data()[i] = std::move(e[i]);
  return Value::Adopt(t);
}

Function::~Function() { Function::Clear(); }
void Function::Clear() {
  defaults = Value();
  freevars = Value();
  if (module) {
    Module* m = module;
    module = nullptr;
    ReleaseModule(m);
  }
}

int64_t Range::Len() const {
  if (step > 0) {
    if (start >= stop) return 0;
    return static_cast<int64_t>((static_cast<__int128>(stop) - start - 1) / step + 1);
  }
  if (start <= stop) return 0;
  return static_cast<int64_t>((static_cast<__int128>(start) - stop - 1) / (-static_cast<__int128>(step)) + 1);
}

void ModuleValue::Set(std::string_view k, Value v) {
  auto it = std::lower_bound(members.begin(), members.end(), k,
                             [](const auto& a, std::string_view b) { return a.first < b; });
  if (it != members.end() && it->first == k) it->second = std::move(v);
  else members.emplace(it, std::string(k), std::move(v));
}
const Value* ModuleValue::Get(std::string_view k) const {
  auto it = std::lower_bound(members.begin(), members.end(), k,
                             [](const auto& a, std::string_view b) { return a.first < b; });
  if (it != members.end() && it->first == k) return &it->second;
  return nullptr;
}

std::string HostValue::Str() const { return "<" + TypeName() + ">"; }
uint64_t HostValue::Hash() const { Fail("unhashable type: " + TypeName()); }

// ---------------------------------------------------------------- type names, truth

const char* TypeName(const Value& v) {
  if (v.unset()) return "unset";
  switch (v.kind()) {
    case Kind::kNone: return "NoneType";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kList: return "list";
    case Kind::kTuple: return "tuple";
    case Kind::kDict: return "dict";
    case Kind::kSet: return "set";
    case Kind::kRange: return "range";
    case Kind::kFunction: return "function";
    case Kind::kBuiltin: return "builtin_function_or_method";
    case Kind::kCell: return "cell";
    case Kind::kModule: return "module";
    case Kind::kIterator: return "iterator";
    case Kind::kSentinel: return "mandatory";
    case Kind::kHost: return "host";
    case Kind::kView: {
      auto m = As<StrView>(v)->mode;
      return m == StrView::kBytesElems ? "bytes.elems" : m <= StrView::kElemOrds ? "string.elems" : "string.codepoints";
    }
  }
  return "?";
}

std::string TypeNameOf(const Value& v) {
  if (v.is_obj() && v.obj()->kind == Kind::kHost) return As<HostValue>(v)->TypeName();
  return TypeName(v);
}

bool Truth(const Value& v) {
  if (v.is_small()) return v.small() != 0;
  switch (v.obj()->kind) {
    case Kind::kNone: return false;
    case Kind::kBool: return v.obj() == &gTrue;
    case Kind::kInt: return mpz_sgn(As<BigInt>(v)->z) != 0;
    case Kind::kFloat: return As<Float>(v)->d != 0.0;
    case Kind::kString:
    case Kind::kBytes: return !StrOf(v).empty();
    case Kind::kList: return !As<List>(v)->elems.empty();
    case Kind::kTuple: return As<Tuple>(v)->n != 0;
    case Kind::kDict:
    case Kind::kSet: return As<Dict>(v)->t.live != 0;
    case Kind::kRange: return As<Range>(v)->Len() != 0;
    case Kind::kHost: return As<HostValue>(v)->Truth();
    default: return true;
  }
}

int64_t Len(const Value& v) {
  if (v.is_small()) return -1;
  switch (v.obj()->kind) {
    case Kind::kString:
    case Kind::kBytes: return static_cast<int64_t>(StrOf(v).size());
    case Kind::kList: return static_cast<int64_t>(As<List>(v)->elems.size());
    case Kind::kTuple: return static_cast<int64_t>(As<Tuple>(v)->n);
    case Kind::kDict:
    case Kind::kSet: return static_cast<int64_t>(As<Dict>(v)->t.live);
    case Kind::kRange: return As<Range>(v)->Len();
    case Kind::kHost: {
      auto* h = As<HostValue>(v);
      if (h->IsMapping()) return static_cast<int64_t>(h->Items().size());
      return h->Length();
    }
    case Kind::kView: {
      auto* w = As<StrView>(v);
      return w->mode <= StrView::kElemOrds ? static_cast<int64_t>(StrOf(w->s).size()) : -1;
    }
    default: return -1;
  }
}

// ---------------------------------------------------------------- hashing

namespace {
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}
uint64_t HashDouble(double d) {
  if (std::isnan(d)) return 0x7ff8;
  if (d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18) return Mix(static_cast<uint64_t>(static_cast<int64_t>(d)));
  if (d == 0) d = 0;  // -0.0 == 0.0
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Mix(bits ^ 0x9e3779b97f4a7c15ULL);
}
uint64_t HashBytes(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) { h ^= c; h *= 1099511628211ULL; }
  return h ? h : 1;
}
}  // namespace

uint64_t Hash(const Value& v) {
  if (v.is_small()) return Mix(static_cast<uint64_t>(v.small()));
  Object* o = v.obj();
  switch (o->kind) {
    case Kind::kNone: return 0x1234567;
    case Kind::kBool: return o == &gTrue ? 0x7777 : 0x3333;
    case Kind::kInt: {
      const auto* b = static_cast<BigInt*>(o);
      if (mpz_fits_slong_p(b->z)) return Mix(static_cast<uint64_t>(mpz_get_si(b->z)));
      bool ok;
      double d = IntToDouble(v, &ok);
      if (!ok) return Mix(mpz_getlimbn(b->z, 0) ^ static_cast<uint64_t>(mpz_size(b->z)));
      return HashDouble(d);
    }
    case Kind::kFloat: return HashDouble(static_cast<Float*>(o)->d);
    case Kind::kString:
    case Kind::kBytes: {
      auto* s = static_cast<Str*>(o);
      if (s->hash == 0) s->hash = HashBytes(s->s) ^ (o->kind == Kind::kBytes ? 0x55 : 0);
      return s->hash;
    }
    case Kind::kTuple: {
      static thread_local int depth = 0;
      if (depth > 200) Fail("hashing exceeded maximum recursion depth");
      struct Guard {
        Guard() { ++depth; }
        ~Guard() { --depth; }
      } guard;
      auto* t = static_cast<Tuple*>(o);
      uint64_t h = 0x345678;
      for (size_t i = 0; i < t->n; ++i) h = Mix(h * 1000003 ^ Hash(t->at(i)));
      return h;
    }
    case Kind::kFunction:
    case Kind::kBuiltin:
    case Kind::kModule: return Mix(reinterpret_cast<uintptr_t>(o));
    case Kind::kHost: return static_cast<HostValue*>(o)->Hash();
    case Kind::kRange:
    case Kind::kView: Fail(std::string("unhashable: ") + TypeName(v));
    default: Fail(std::string("unhashable type: ") + TypeName(v));
  }
}

// ---------------------------------------------------------------- hash table

namespace {
// Equality of two keys with equal hashes; strings, the usual keys, compared here directly.
inline bool KeyEqual(const Value& a, const Value& b) {
  if (a.is_obj() && b.is_obj() && a.obj()->kind == Kind::kString && b.obj()->kind == Kind::kString) {
    const std::string& x = StrOf(a);
    const std::string& y = StrOf(b);
    size_t n = x.size();
    if (n != y.size()) return false;
    const char* p = x.data();
    const char* q = y.data();
    // Words, the last one overlapping the one before; short keys in two overlapping halves.
    if (n >= 8) {
      uint64_t u, w;
      for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&u, p + i, 8);
        std::memcpy(&w, q + i, 8);
        if (u != w) return false;
      }
      std::memcpy(&u, p + n - 8, 8);
      std::memcpy(&w, q + n - 8, 8);
      return u == w;
    }
    if (n >= 4) {
      uint32_t u0, w0, u1, w1;
      std::memcpy(&u0, p, 4);
      std::memcpy(&w0, q, 4);
      std::memcpy(&u1, p + n - 4, 4);
      std::memcpy(&w1, q + n - 4, 4);
      return u0 == w0 && u1 == w1;
    }
    for (; n; --n) if (*p++ != *q++) return false;
    return true;
  }
  return Equal(a, b);
}
}  // namespace

HashTable::Entry* HashTable::Find(const Value& k, uint64_t h) {
  if (index.empty()) {
    for (auto& e : entries) if (!e.k.unset() && e.h == h && (e.k.same(k) || KeyEqual(e.k, k))) return &e;
    return nullptr;
  }
  size_t mask = index.size() - 1;
  for (size_t i = h & mask, step = 1;; i = (i + step++) & mask) {
    int32_t p = index[i];
    if (p == -1) return nullptr;
    if (p >= 0) {
      Entry& e = entries[p];
      if (e.h == h && (e.k.same(k) || KeyEqual(e.k, k))) return &e;
    }
  }
}

void HashTable::Rehash(size_t cap) {
  index.assign(cap, -1);
  size_t mask = cap - 1;
  for (size_t p = 0; p < entries.size(); ++p) {
    if (entries[p].k.unset()) continue;
    for (size_t i = entries[p].h & mask, step = 1;; i = (i + step++) & mask) {
      if (index[i] == -1) { index[i] = static_cast<int32_t>(p); break; }
    }
  }
}

void HashTable::Compact() {
  size_t w = 0;
  for (size_t r = 0; r < entries.size(); ++r) {
    if (entries[r].k.unset()) continue;
    if (w != r) entries[w] = std::move(entries[r]);
    ++w;
  }
  entries.resize(w);
}

bool HashTable::Insert(const Value& k, uint64_t h, Value v) {
  if (Entry* e = Find(k, h)) { e->v = std::move(v); return false; }
  if (entries.size() != live && entries.size() >= 8 && live * 2 < entries.size()) {
    Compact();
    if (!index.empty()) Rehash(index.size());
  }
  entries.push_back(Entry{k, std::move(v), h});
  ++live;
  if (entries.size() > 8) {
    if (index.empty() || entries.size() * 3 > index.size() * 2) {
      size_t cap = index.empty() ? 32 : index.size() * 2;
      while (entries.size() * 3 > cap * 2) cap *= 2;
      Rehash(cap);
    } else {
      size_t mask = index.size() - 1;
      for (size_t i = h & mask, step = 1;; i = (i + step++) & mask) {
        if (index[i] < 0) { index[i] = static_cast<int32_t>(entries.size() - 1); break; }
      }
    }
  }
  return true;
}

bool HashTable::Erase(const Value& k, uint64_t h) {
  Entry* e = Find(k, h);
  if (!e) return false;
  size_t p = static_cast<size_t>(e - entries.data());
  e->k = Value();
  e->v = Value();
  --live;
  if (!index.empty()) {
    size_t mask = index.size() - 1;
    for (size_t i = h & mask, step = 1;; i = (i + step++) & mask) {
      if (index[i] == static_cast<int32_t>(p)) { index[i] = -2; break; }
    }
  }
  if (live == 0) ClearAll();
  return true;
}

Value DictGet(const Value& d, const Value& k, bool* found) {
  auto* e = As<Dict>(d)->t.Find(k, HashKey(k));
  *found = e != nullptr;
  return e ? e->v : Value();
}

void DictSet(const Value& d, const Value& k, Value v) {
  CheckMutable(d, "insert into");
  uint64_t h = HashKey(k);
  As<Dict>(d)->t.Insert(k, h, std::move(v));
}

// ---------------------------------------------------------------- equality and order

namespace {
thread_local int tDepth = 0;
struct DepthGuard {
  DepthGuard() {
    if (++tDepth > 200) { tDepth = 0; Fail("comparison exceeded maximum recursion depth"); }
  }
  ~DepthGuard() { if (tDepth > 0) --tDepth; }
};

bool IsNumber(const Value& v) { return v.is_small() || v.obj()->kind == Kind::kInt || v.obj()->kind == Kind::kFloat; }

// Total order on numbers: NaN above everything and equal to itself.
int CompareNumbers(const Value& a, const Value& b) {
  bool af = a.is_obj() && a.obj()->kind == Kind::kFloat;
  bool bf = b.is_obj() && b.obj()->kind == Kind::kFloat;
  if (!af && !bf) {
    if (a.is_small() && b.is_small()) return a.small() < b.small() ? -1 : a.small() > b.small();
    mpz_t x, y;
    mpz_init(x); mpz_init(y);
    IntToMpz(a, x); IntToMpz(b, y);
    int c = mpz_cmp(x, y);
    mpz_clear(x); mpz_clear(y);
    return c < 0 ? -1 : c > 0;
  }
  if (af && bf) {
    double x = As<Float>(a)->d, y = As<Float>(b)->d;
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : 1) : -1;
    return x < y ? -1 : x > y;
  }
  // int against float
  const Value& iv = af ? b : a;
  double d = af ? As<Float>(a)->d : As<Float>(b)->d;
  int c;  // int compared with d
  if (std::isnan(d)) c = -1;
  else if (iv.is_small() && std::fabs(static_cast<double>(iv.small())) < 9e15) {
    double x = static_cast<double>(iv.small());
    c = x < d ? -1 : x > d;
  } else {
    mpz_t x;
    mpz_init(x);
    IntToMpz(iv, x);
    if (std::isinf(d)) c = d > 0 ? -1 : 1;
    else { int r = mpz_cmp_d(x, d); c = r < 0 ? -1 : r > 0; }
    mpz_clear(x);
  }
  return af ? -c : c;
}

bool SeqEqual(const Value* a, size_t na, const Value* b, size_t nb) {
  if (na != nb) return false;
  StopPoll poll;
  for (size_t i = 0; i < na; ++i) {
    poll();
    if (!Equal(a[i], b[i])) return false;
  }
  return true;
}

int SeqCompare(const Value* a, size_t na, const Value* b, size_t nb, const char* op) {
  StopPoll poll;
  for (size_t i = 0; i < na && i < nb; ++i) {
    poll();
    if (!Equal(a[i], b[i])) return Compare(a[i], b[i], op);
  }
  return na < nb ? -1 : na > nb;
}
}  // namespace

bool Equal(const Value& a, const Value& b) {
  // Identity decides only for values that cannot hold themselves: a list that holds itself,
  // compared with itself, fails the depth check as two such lists do.
  if (a.same(b) && (!a.is_obj() || a.obj()->kind < Kind::kList || a.obj()->kind > Kind::kSet)) return true;
  if (a.is_small() && b.is_small()) return false;
  if (IsNumber(a) && IsNumber(b)) {
    bool af = a.kind() == Kind::kFloat, bf = b.kind() == Kind::kFloat;
    // Floats are totally ordered: NaN equals itself and is above every other number.
    (void)af;
    (void)bf;
    return CompareNumbers(a, b) == 0;
  }
  if (a.unset() || b.unset()) return false;
  Kind k = a.kind();
  if (k != b.kind()) return false;
  switch (k) {
    case Kind::kString:
    case Kind::kBytes: return StrOf(a) == StrOf(b);
    case Kind::kList: {
      DepthGuard g;
      auto& x = As<List>(a)->elems;
      auto& y = As<List>(b)->elems;
      return SeqEqual(x.data(), x.size(), y.data(), y.size());
    }
    case Kind::kTuple: {
      DepthGuard g;
      return SeqEqual(As<Tuple>(a)->data(), As<Tuple>(a)->n, As<Tuple>(b)->data(), As<Tuple>(b)->n);
    }
    case Kind::kDict:
    case Kind::kSet: {
      DepthGuard g;
      auto& x = As<Dict>(a)->t;
      auto& y = As<Dict>(b)->t;
      if (x.live != y.live) return false;
      for (auto& e : x.entries) {
        if (e.k.unset()) continue;
        auto* f = y.Find(e.k, e.h);
        if (!f) return false;
        if (k == Kind::kDict && !Equal(e.v, f->v)) return false;
      }
      return true;
    }
    case Kind::kRange: {
      auto* x = As<Range>(a);
      auto* y = As<Range>(b);
      int64_t n = x->Len();
      if (n != y->Len()) return false;
      if (n == 0) return true;
      if (x->start != y->start) return false;
      return n == 1 || x->step == y->step;
    }
    case Kind::kHost: {
      int c = 0;
      return As<HostValue>(a)->CompareTo(b, &c) && c == 0;
    }
    default: return false;
  }
}

int Compare(const Value& a, const Value& b, const char* op) {
  if (IsNumber(a) && IsNumber(b)) return CompareNumbers(a, b);
  Kind k = a.kind();
  if (k == b.kind()) {
    switch (k) {
      case Kind::kString:
      case Kind::kBytes: {
        int c = StrOf(a).compare(StrOf(b));
        return c < 0 ? -1 : c > 0;
      }
      case Kind::kBool: return Truth(a) - Truth(b);
      case Kind::kList: {
        DepthGuard g;
        auto& x = As<List>(a)->elems;
        auto& y = As<List>(b)->elems;
        return SeqCompare(x.data(), x.size(), y.data(), y.size(), op);
      }
      case Kind::kTuple: {
        DepthGuard g;
        return SeqCompare(As<Tuple>(a)->data(), As<Tuple>(a)->n, As<Tuple>(b)->data(), As<Tuple>(b)->n, op);
      }
      case Kind::kHost: {
        int c = 0;
        if (As<HostValue>(a)->CompareTo(b, &c)) return c < 0 ? -1 : c > 0;
        break;
      }
      case Kind::kSet: {
        // Subset and superset: not an order, so the answer is returned as the three-way value
        // that the operator maps to it.
        auto& x = As<Dict>(a)->t;
        auto& y = As<Dict>(b)->t;
        auto within = [](HashTable& s, HashTable& t) {
          if (s.live > t.live) return false;
          for (auto& e : s.entries) if (!e.k.unset() && !t.Find(e.k, e.h)) return false;
          return true;
        };
        std::string_view o(op);
        if (o == "<") return x.live < y.live && within(x, y) ? -1 : 0;
        if (o == "<=") return within(x, y) ? 0 : 1;
        if (o == ">") return y.live < x.live && within(y, x) ? 1 : 0;
        if (o == ">=") return within(y, x) ? 0 : -1;
        break;
      }
      default: break;
    }
  }
  Fail(TypeNameOf(a) + " " + op + " " + TypeNameOf(b) + " not implemented");
}

// ---------------------------------------------------------------- freezing

void Freeze(const Value& root) {
  // A walk with its own stack: nesting depth is not bounded by the native stack.
  std::vector<Object*> work;
  auto push = [&](const Value& v) {
    if (v.is_obj() && !(v.obj()->flags & kFrozen)) work.push_back(v.obj());
  };
  push(root);
  while (!work.empty()) {
    Object* o = work.back();
    work.pop_back();
    if (o->flags & kFrozen) continue;
    if (o->kind == Kind::kHost) {
      static_cast<HostValue*>(o)->Freeze();
      continue;
    }
    o->flags |= kFrozen;
    switch (o->kind) {
      case Kind::kList:
        for (auto& e : static_cast<List*>(o)->elems) push(e);
        break;
      case Kind::kTuple: {
        auto* t = static_cast<Tuple*>(o);
        for (size_t i = 0; i < t->n; ++i) push(t->at(i));
        break;
      }
      case Kind::kDict:
      case Kind::kSet:
        for (auto& e : static_cast<Dict*>(o)->t.entries) { push(e.k); push(e.v); }
        break;
      case Kind::kFunction:
        push(static_cast<Function*>(o)->defaults);
        push(static_cast<Function*>(o)->freevars);
        break;
      case Kind::kCell: push(static_cast<Cell*>(o)->v); break;
      case Kind::kBuiltin: push(static_cast<Builtin*>(o)->recv); break;
      case Kind::kModule:
        for (auto& m : static_cast<ModuleValue*>(o)->members) push(m.second);
        break;
      default: break;
    }
  }
}

bool IsFrozen(const Value& v) { return v.is_obj() && (v.obj()->flags & kFrozen); }

void CheckMutable(const Value& v, const char* what) {
  Object* o = v.obj();
  if (!(o->flags & kFrozen) && !o->iterating) return;
  const char* tn = (o->kind == Kind::kDict || o->kind == Kind::kSet) ? "hash table" : TypeName(v);
  if (o->flags & kFrozen) Fail(std::string("cannot ") + what + " frozen " + tn);
  Fail(std::string("cannot ") + what + " " + tn + " during iteration");
}

// ---------------------------------------------------------------- text forms

std::string FormatFloat(double d, char conv) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+inf" : "-inf";
  char buf[400];
  if (conv == 'e' || conv == 'f') {
    // printf's %e and %f (6 digits after the point), without its locale and multi-precision path.
    auto r = std::to_chars(buf, buf + sizeof buf, d, conv == 'e' ? std::chars_format::scientific : std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
  }
  // Shortest digits that read back as d, in %g style: exponent form when the decimal exponent
  // is below -4 or at least 6.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  bool neg = false;
  for (size_t i = 0; i < epos; ++i) {
    if (sci[i] == '-') neg = true;
    else if (sci[i] != '.') digits += sci[i];
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) { out += '.'; out += digits.substr(1); }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
    out += ".0";  // repr and %g alike: 0.0, 123.0, 100000.0
  } else {
    out += digits.substr(0, static_cast<size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

void QuoteTo(std::string& out, std::string_view s, bool /*bytes: the same rules*/) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    switch (c) {
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) { out += static_cast<char>(c); ++i; continue; }
    // Valid UTF-8 (in bytes too) shows as text when printable, else as \u or \U escapes;
    // other bytes as \x escapes.
    size_t n = c >= 0x80 ? Utf8Len(s, i) : 0;
    if (n > 1) {
      uint32_t cp;
      DecodeUtf8(s, i, &cp);
      if (UnicodeClassOf(cp) & kUniPrint) {
        out.append(s.substr(i, n));
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
        out += buf;
      }
      i += n;
      continue;
    }
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
    ++i;
  }
  out += '"';
}

struct ReprState {
  std::vector<const Object*> path;
};
thread_local ReprState tRepr;

void ReprImpl(std::string& out, const Value& v, bool str);

void ReprSeq(std::string& out, const Value* e, size_t n, const char* open, const char* close, bool tuple) {
  out += open;
  StopPoll poll;
  for (size_t i = 0; i < n; ++i) {
    poll();
    if (i) out += ", ";
    ReprImpl(out, e[i], false);
  }
  if (tuple && n == 1) out += ',';
  out += close;
}

void ReprImpl(std::string& out, const Value& v, bool str) {
  if (v.unset()) { out += "<unset>"; return; }
  if (v.is_small()) { out += std::to_string(v.small()); return; }
  Object* o = v.obj();
  switch (o->kind) {
    case Kind::kNone: out += "None"; return;
    case Kind::kBool: out += o == &gTrue ? "True" : "False"; return;
    case Kind::kInt: {
      char* s = mpz_get_str(nullptr, 10, static_cast<BigInt*>(o)->z);
      out += s;
      void (*freefn)(void*, size_t);
      mp_get_memory_functions(nullptr, nullptr, &freefn);
      freefn(s, std::strlen(s) + 1);
      return;
    }
    case Kind::kFloat: out += FormatFloat(static_cast<Float*>(o)->d, 'r'); return;
    case Kind::kString:
      if (str) out += StrOf(v); else QuoteTo(out, StrOf(v), false);
      return;
    case Kind::kBytes: out += 'b'; QuoteTo(out, StrOf(v), true); return;
    case Kind::kSentinel: out += "<mandatory>"; return;
    case Kind::kRange: {
      auto* r = static_cast<Range*>(o);
      out += "range(";
      if (r->start != 0 || r->step != 1) out += std::to_string(r->start) + ", ";
      out += std::to_string(r->stop);
      if (r->step != 1) out += ", " + std::to_string(r->step);
      out += ")";
      return;
    }
    case Kind::kFunction: out += "<function " + static_cast<Function*>(o)->code->id.name + ">"; return;
    case Kind::kBuiltin: {
      auto* b = static_cast<Builtin*>(o);
      if (b->recv.unset()) out += "<built-in function " + b->name + ">";
      else out += "<built-in method " + b->name + " of " + TypeNameOf(b->recv) + " value>";
      return;
    }
    case Kind::kModule: out += "<module \"" + static_cast<ModuleValue*>(o)->name + "\">"; return;
    case Kind::kHost: out += static_cast<HostValue*>(o)->Str(); return;
    case Kind::kCell: out += "<cell>"; return;
    case Kind::kIterator: out += "<iterator>"; return;
    case Kind::kView: {
      static const char* const kNames[] = {"elems", "elem_ords", "codepoints", "codepoint_ords", "elems"};
      auto* w = static_cast<StrView*>(o);
      ReprImpl(out, w->s, false);
      out += '.';
      out += kNames[w->mode];
      out += "()";
      return;
    }
    default: break;
  }
  // containers: guard against cycles
  for (const Object* p : tRepr.path) {
    if (p == o) {
      out += o->kind == Kind::kList ? "[...]" : o->kind == Kind::kTuple ? "(...)" : "{...}";
      return;
    }
  }
  if (tRepr.path.size() > 1000) { out += "..."; return; }
  tRepr.path.push_back(o);
  struct Pop { ~Pop() { tRepr.path.pop_back(); } } pop;
  switch (o->kind) {
    case Kind::kList: {
      auto& e = static_cast<List*>(o)->elems;
      ReprSeq(out, e.data(), e.size(), "[", "]", false);
      return;
    }
    case Kind::kTuple:
      ReprSeq(out, static_cast<Tuple*>(o)->data(), static_cast<Tuple*>(o)->n, "(", ")", true);
      return;
    case Kind::kDict: {
      out += '{';
      bool first = true;
      for (auto& e : static_cast<Dict*>(o)->t.entries) {
        if (e.k.unset()) continue;
        if (!first) out += ", ";
        first = false;
        ReprImpl(out, e.k, false);
        out += ": ";
        ReprImpl(out, e.v, false);
      }
      out += '}';
      return;
    }
    case Kind::kSet: {
      out += "set([";
      bool first = true;
      for (auto& e : static_cast<Dict*>(o)->t.entries) {
        if (e.k.unset()) continue;
        if (!first) out += ", ";
        first = false;
        ReprImpl(out, e.k, false);
      }
      out += "])";
      return;
    }
    default: out += "<?>";
  }
}
}  // namespace

bool StrView::Next(size_t* i, Value* out) const {
  const std::string& t = StrOf(s);
  if (*i >= t.size()) return false;
  unsigned char c = static_cast<unsigned char>(t[*i]);
  switch (mode) {
    case kElems: *out = MakeString(std::string(1, static_cast<char>(c))); ++*i; return true;
    case kElemOrds:
    case kBytesElems: *out = Value::Small(c); ++*i; return true;
    default: {
      uint32_t cp;
      size_t n = DecodeUtf8(t, *i, &cp);
      if (mode == kCodepointOrds) *out = Value::Small(cp);
      else if (cp == 0xFFFD && n == 1) *out = MakeString("\xEF\xBF\xBD");  // an invalid byte reads as U+FFFD
      else *out = MakeString(t.substr(*i, n));
      *i += n;
      return true;
    }
  }
}

std::string QuoteString(std::string_view s) { std::string o; QuoteTo(o, s, false); return o; }
std::string QuoteBytes(std::string_view s) { std::string o = "b"; QuoteTo(o, s, true); return o; }
void ReprTo(std::string& out, const Value& v) { ReprImpl(out, v, false); }
std::string Repr(const Value& v) { std::string o; ReprImpl(o, v, false); return o; }
std::string ToStr(const Value& v) {
  if (IsString(v)) return StrOf(v);
  std::string o;
  ReprImpl(o, v, true);
  return o;
}

}  // namespace quorbex::starlark
