// Starlark values.
//
// A Value is one machine word: 0 is the "unset" slot state, an odd word is a small int (63 bits,
// the value shifted left by one), anything else points to a reference-counted Object. Counting is
// not atomic: a value belongs to one thread at a time. Objects shared by every thread (None, the
// booleans, the universe's built-ins) are immortal and never counted.
#pragma once

#include <gmp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbex::starlark {

enum class Kind : uint8_t {
  kNone, kBool, kInt, kFloat, kString, kBytes, kList, kTuple, kDict, kSet, kRange,
  kFunction, kBuiltin, kCell, kModule, kIterator, kSentinel, kHost, kView,
};

struct Object;
struct Tracked;
class Thread;

// The longest string, bytes, list or tuple an operation may build (elements or bytes).
#ifndef QUORBEX_STARLARK_MAX_SEQ
#define QUORBEX_STARLARK_MAX_SEQ (size_t(1) << 30)
#endif
constexpr size_t kMaxSeqLen = QUORBEX_STARLARK_MAX_SEQ;
// Fails "WHAT too large (N elements)" when n exceeds kMaxSeqLen.
void CheckSeqLen(size_t n, const char* what);

class Value {
 public:
  Value() noexcept : v_(0) {}
  explicit Value(Object* o) noexcept : v_(reinterpret_cast<uintptr_t>(o)) { IncRef(); }
  // Adopts a reference without counting it (the object starts with count 1).
  static Value Adopt(Object* o) noexcept { Value v; v.v_ = reinterpret_cast<uintptr_t>(o); return v; }
  Value(const Value& o) noexcept : v_(o.v_) { IncRef(); }
  Value(Value&& o) noexcept : v_(o.v_) { o.v_ = 0; }
  __attribute__((always_inline)) Value& operator=(const Value& o) noexcept {
    if (v_ != o.v_) { Value t(o); std::swap(v_, t.v_); }
    return *this;
  }
  __attribute__((always_inline)) Value& operator=(Value&& o) noexcept {
    if (this != &o) { uintptr_t old = v_; v_ = o.v_; o.v_ = 0; DecRef(old); }
    return *this;
  }
  ~Value() { DecRef(v_); }

  static constexpr int64_t kSmallMax = (int64_t(1) << 62) - 1;
  static constexpr int64_t kSmallMin = -(int64_t(1) << 62);
  static Value Small(int64_t i) noexcept { Value v; v.v_ = (static_cast<uintptr_t>(i) << 1) | 1; return v; }

  bool unset() const noexcept { return v_ == 0; }
  bool is_small() const noexcept { return v_ & 1; }
  int64_t small() const noexcept { return static_cast<int64_t>(v_) >> 1; }
  Object* obj() const noexcept { return reinterpret_cast<Object*>(v_); }
  bool is_obj() const noexcept { return v_ != 0 && !(v_ & 1); }
  inline Kind kind() const noexcept;
  bool same(const Value& o) const noexcept { return v_ == o.v_; }
  uintptr_t bits() const noexcept { return v_; }
  Object* release() noexcept { Object* o = obj(); v_ = 0; return o; }

 private:
  inline void IncRef() const noexcept;
  static inline void DecRef(uintptr_t v) noexcept;
  uintptr_t v_;
};

// Heap: the objects that can take part in reference cycles (containers, functions, cells) made
// while a heap is current on the thread. Destroying the heap empties every one still alive, so
// cycles left by a run are broken and freed.
class Heap {
 public:
  Heap();
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  static Heap* Current();
  // Replaces the calling thread's current heap, for a host that switches between runs on one
  // thread (fibers): it saves the word when a run switches out and puts it back when it returns.
  static void SetCurrent(Heap* h);
  // Makes this heap current for the lifetime of the guard.
  class Scope {
   public:
    explicit Scope(Heap* h);
    ~Scope();
   private:
    Heap* prev_;
  };
  void Track(Tracked* o);
  void Untrack(Tracked* o);

  // Memory accounting (budget.cpp). Every allocation of the process's allocator made on a thread
  // while this heap is current there is counted, every free made meanwhile is taken off, so
  // bytes() is what the runs since the heap last became current hold (the count starts afresh
  // each time; it may go below zero when a run frees what an earlier one made). Past the bound
  // (0: none) the heap is over for good and trips `trip`; the machine then fails at its next
  // check (and CheckAlloc before a large allocation).
  void SetMemoryLimit(size_t bytes, std::atomic<bool>* trip) { max_bytes_ = bytes; trip_ = trip; }
  // The thread whose heap this is (for PollStop); set by the thread.
  Thread* thread() const { return thread_; }
  void BindThread(Thread* t) { thread_ = t; }
  size_t memory_limit() const { return max_bytes_; }
  int64_t bytes() const { return bytes_; }
  bool over() const { return over_; }
  void Charge(size_t n) {
    bytes_ += static_cast<int64_t>(n);
    if (max_bytes_ && !over_ && bytes_ > static_cast<int64_t>(max_bytes_)) Trip();
  }
  void Credit(size_t n) { bytes_ -= static_cast<int64_t>(n); }
  // False when n more bytes would pass the bound.
  bool Fits(size_t n) const {
    return !max_bytes_ || (!over_ && (bytes_ < 0 || static_cast<size_t>(bytes_) <= max_bytes_) &&
                           n <= max_bytes_ - static_cast<size_t>(bytes_ < 0 ? 0 : bytes_));
  }

 private:
  void Trip();
  Tracked* head_ = nullptr;
  int64_t bytes_ = 0;
  size_t max_bytes_ = 0;
  bool over_ = false;
  std::atomic<bool>* trip_ = nullptr;
  Thread* thread_ = nullptr;
};

// Fails with the memory limit's error when n more bytes would pass the current heap's bound (for
// an operation about to build a large value), and when a long loop of a built-in finds its thread
// cancelled or over its bound; built-ins call PollStop every so many iterations.
void CheckAlloc(size_t n);
void PollStop();
// Calls PollStop on every 1024th call.
struct StopPoll {
  unsigned n = 0;
  void operator()() {
    if ((++n & 1023u) == 0) PollStop();
  }
};

constexpr uint8_t kFrozen = 1;
constexpr uint8_t kImmortal = 2;
constexpr uint8_t kTracked = 4;
constexpr uint8_t kBoundMethod = 8;  // a Builtin that binds a method of a built-in type

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object();
  // Drops every reference this object holds (used to break cycles).
  virtual void Clear() {}
  uint32_t rc = 1;
  Kind kind;
  uint8_t flags = 0;
  uint16_t iterating = 0;  // active iterators over a list, dict or set
};

// The objects that can take part in cycles carry their heap links; the rest (strings, numbers,
// bound methods, by far the most made) stay 16 bytes of header.
struct Tracked : Object {
  explicit Tracked(Kind k) : Object(k) {}
  Tracked* heap_prev = nullptr;
  Tracked* heap_next = nullptr;
  Heap* heap = nullptr;
};

inline Kind Value::kind() const noexcept {
  if (is_small()) return Kind::kInt;
  return v_ ? obj()->kind : Kind::kSentinel;  // the unset state never reaches a program
}
inline void Value::IncRef() const noexcept {
  if (is_obj() && !(obj()->flags & kImmortal)) ++obj()->rc;
}
void FreeObject(Object* o) noexcept;
inline void Value::DecRef(uintptr_t v) noexcept {
  if (v == 0 || (v & 1)) return;
  Object* o = reinterpret_cast<Object*>(v);
  if (o->flags & kImmortal) return;
  if (--o->rc == 0) FreeObject(o);
}

// A Starlark run-time error. `stack` is filled where the error leaves the innermost Starlark frame.
struct Frame;
struct StackEntry {
  std::string file, func;
  int32_t line = 0, col = 0;
};
struct Error {
  std::string msg;
  std::string builtin;  // innermost built-in, when the error arose in one
  std::vector<StackEntry> stack;
  bool has_stack = false;
  std::string Traceback() const;
};
[[noreturn]] void Fail(std::string msg);

// ---- object types ----

struct BigInt final : Object {
  BigInt() : Object(Kind::kInt) { mpz_init(z); }
  ~BigInt() override { mpz_clear(z); }
  mpz_t z;
};

// Storage of the small objects that runs make and drop by the million (strings, floats, bound
// methods): a per-thread free list in front of the allocator.
void* PoolAlloc(size_t size);
void PoolFree(void* p, size_t size) noexcept;

struct Float final : Object {
  explicit Float(double d) : Object(Kind::kFloat), d(d) {}
  static void* operator new(size_t size) { return PoolAlloc(size); }
  static void operator delete(void* p, size_t size) noexcept { PoolFree(p, size); }
  double d;
};

struct Str final : Object {
  Str(Kind k, std::string s) : Object(k), s(std::move(s)) {}
  static void* operator new(size_t size) { return PoolAlloc(size); }
  static void operator delete(void* p, size_t size) noexcept { PoolFree(p, size); }
  std::string s;
  uint64_t hash = 0;  // 0: not yet computed
};

struct List final : Tracked {
  List() : Tracked(Kind::kList) {}
  explicit List(std::vector<Value> e) : Tracked(Kind::kList), elems(std::move(e)) {}
  void Clear() override { std::vector<Value>().swap(elems); }
  std::vector<Value> elems;
};

struct Tuple final : Tracked {
  explicit Tuple(size_t n) : Tracked(Kind::kTuple), n(n) {}
  ~Tuple() override;
  void Clear() override;
  size_t n;
  Value* data() { return reinterpret_cast<Value*>(this + 1); }
  Value& at(size_t i) { return data()[i]; }
  static Tuple* Make(size_t n);
  static void operator delete(void* p) { ::operator delete(p); }
  static Value From(const Value* v, size_t n);
};

// Insertion-ordered hash table shared by dict and set (a set leaves the values unset).
struct HashTable {
  struct Entry {
    Value k, v;
    uint64_t h = 0;
  };
  std::vector<Entry> entries;  // deleted entries have an unset key
  std::vector<int32_t> index;  // -1 empty, -2 deleted, else entry position
  size_t live = 0;
  Entry* Find(const Value& k, uint64_t h);
  // Returns true when the key was new.
  bool Insert(const Value& k, uint64_t h, Value v);
  bool Erase(const Value& k, uint64_t h);
  void Compact();
  void Rehash(size_t cap);
  void ClearAll() { entries.clear(); index.clear(); live = 0; }
};

struct Dict final : Tracked {
  explicit Dict(Kind k = Kind::kDict) : Tracked(k) {}
  void Clear() override { HashTable().entries.swap(t.entries); t.ClearAll(); }
  HashTable t;
};

struct Range final : Object {
  Range(int64_t s, int64_t e, int64_t st) : Object(Kind::kRange), start(s), stop(e), step(st) {}
  int64_t start, stop, step;
  int64_t Len() const;
  int64_t At(int64_t i) const { return start + i * step; }
};

// The iterable views that string.elems(), elem_ords(), codepoints(), codepoint_ords() and
// bytes.elems() return: a walk over the string, not a sequence (no indexing; only the two
// elems views of a string have a length).
struct StrView final : Object {
  enum Mode : uint8_t { kElems, kElemOrds, kCodepoints, kCodepointOrds, kBytesElems };
  StrView(Value s, Mode m) : Object(Kind::kView), s(std::move(s)), mode(m) {}
  Value s;
  Mode mode;
  // The element at byte offset *i, advancing *i; false at the end.
  bool Next(size_t* i, Value* out) const;
};

struct Cell final : Tracked {
  Cell() : Tracked(Kind::kCell) {}
  void Clear() override { v = Value(); }
  Value v;
};

struct Funcode;
struct Module;

struct Function final : Tracked {
  Function() : Tracked(Kind::kFunction) {}
  ~Function() override;
  void Clear() override;
  const Funcode* code = nullptr;
  Module* module = nullptr;  // counted reference
  Value defaults;            // tuple
  Value freevars;            // tuple of cells
};

struct CallArgs {
  const Value* pos;
  size_t npos;
  const Value* kw;  // name, value pairs
  size_t nkw;
};
struct Builtin;
using BuiltinFn = Value (*)(Thread&, Builtin&, const CallArgs&);

struct Builtin final : Object {
  Builtin(std::string name, BuiltinFn fn, Value recv = Value())
      : Object(Kind::kBuiltin), name(std::move(name)), fn(fn), recv(std::move(recv)) {}
  static void* operator new(size_t size) { return PoolAlloc(size); }
  static void operator delete(void* p, size_t size) noexcept { PoolFree(p, size); }
  void Clear() override { recv = Value(); }
  std::string name;
  BuiltinFn fn;
  Value recv;   // bound receiver of a method
  void* data = nullptr;  // free for the host
};

// A named set of members (the json and math modules, the host's records).
struct ModuleValue final : Object {
  explicit ModuleValue(std::string n) : Object(Kind::kModule), name(std::move(n)) {}
  void Clear() override { members.clear(); }
  std::string name;
  std::vector<std::pair<std::string, Value>> members;  // sorted by name
  void Set(std::string_view k, Value v);
  const Value* Get(std::string_view k) const;
};

// Values the host defines. Every operation is optional; the default answers "not supported".
struct HostValue : Object {
  HostValue() : Object(Kind::kHost) {}
  virtual std::string TypeName() const = 0;
  virtual std::string Str() const;
  virtual bool Truth() const { return true; }
  virtual uint64_t Hash() const;  // default: unhashable
  virtual void Freeze() {}
  // Attribute: returns unset when absent; may Fail with its own text.
  virtual Value Attr(Thread& th, std::string_view name) { return Value(); }
  virtual std::vector<std::string> AttrNames() const { return {}; }
  virtual bool SetField(Thread& th, std::string_view name, const Value& v) { return false; }

  // x[k] looks the key up here first, on every host value; Get returns false when the key is
  // absent (a mapping then fails "key not in", a sequence tries positions). A sequence that
  // takes no subscripts may raise its own error here.
  virtual bool IsMapping() const { return false; }
  virtual bool Get(const Value& k, Value* out) { return false; }
  // x[k] = v on a mapping, or on a sequence with an int index; false: not supported.
  virtual bool SetKey(const Value& k, const Value& v) { return false; }
  // All pairs of a mapping (building a dict from it).
  virtual std::vector<std::pair<Value, Value>> Items() { return {}; }
  // A sequence: its length (-1: none) and its elements by position.
  virtual int64_t Length() { return -1; }
  virtual Value At(int64_t i) { return Value(); }
  // The values a walk over x gives: a mapping's keys, else the elements at 0, 1, ... while the
  // position is below Length() (asked again at every step). False: not iterable.
  virtual bool Iterable() const { return IsMapping(); }

  // Operators. x OP y where this value is x (right false) or y (right true) and the other operand
  // is `other`; op is one of PLUS .. GTGT. Unset: not supported (the machine then tries the other
  // operand, then fails "unknown binary op"). Only called when no built-in rule applies.
  virtual Value BinaryOp(uint8_t op, const Value& other, bool right) { return Value(); }
  // Comparison with another host value: true and *cmp set to <0, 0 or >0 when the two are of
  // comparable types (==, != and the orderings then use it); false: == is identity and the
  // orderings fail as for unordered types.
  virtual bool CompareTo(const Value& other, int* cmp) { return false; }
};

// ---- the shared singletons ----
Value None();
Value Bool(bool b);
Value True();
Value False();
Value Mandatory();

// ---- construction ----
Value MakeBigFrom64(int64_t i);
inline Value MakeInt(int64_t i) {
  if (i >= Value::kSmallMin && i <= Value::kSmallMax) return Value::Small(i);
  return MakeBigFrom64(i);
}
Value MakeBig(BigInt* b);  // normalises to a small int where it fits; adopts b
Value MakeFloat(double d);
Value MakeString(std::string s);
Value MakeBytes(std::string s);
Value MakeList(std::vector<Value> e = {});
Value MakeTuple(std::vector<Value> e);
Value MakeDict();
Value MakeSet();
Value MakeBuiltin(std::string name, BuiltinFn fn, Value recv = Value());

template <class T>
T* As(const Value& v) { return static_cast<T*>(v.obj()); }

inline bool IsInt(const Value& v) { return v.kind() == Kind::kInt; }
inline bool IsString(const Value& v) { return v.is_obj() && v.obj()->kind == Kind::kString; }
inline const std::string& StrOf(const Value& v) { return As<Str>(v)->s; }
inline bool IsNone(const Value& v) { return v.is_obj() && v.obj()->kind == Kind::kNone; }

// ---- core operations ----
const char* TypeName(const Value& v);  // static names of the built-in types
std::string TypeNameOf(const Value& v);
bool Truth(const Value& v);
uint64_t Hash(const Value& v);  // Fails "unhashable type: T"
// Hash with the cached hash of a string answered inline.
inline uint64_t HashKey(const Value& v) {
  if (v.is_obj() && v.obj()->kind == Kind::kString) {
    uint64_t h = static_cast<const Str*>(v.obj())->hash;
    if (h) return h;
  }
  return Hash(v);
}
bool Equal(const Value& a, const Value& b);
// Three-way comparison for ordered types; Fails when unsupported for op.
int Compare(const Value& a, const Value& b, const char* op);
std::string Repr(const Value& v);
std::string ToStr(const Value& v);  // str(): strings unquoted
void ReprTo(std::string& out, const Value& v);
void Freeze(const Value& v);
bool IsFrozen(const Value& v);
// Fails with "cannot WHAT frozen T" / "cannot WHAT T during iteration".
void CheckMutable(const Value& v, const char* what);

// Integers: true when v is an int that fits in int64.
bool IntToInt64(const Value& v, int64_t* out);
// The float nearest to an int (ties to even); *ok false when it is beyond float range (|v| rounds
// to 2^1024 or more). Every int-to-float conversion goes through here or IntToFloat.
double IntToDouble(const Value& v, bool* ok);
// IntToDouble that fails "int too large to convert to float".
double IntToFloat(const Value& v);
// The float nearest to m * 2^exp2 for m >= 0, where `sticky` says that nonzero bits below m were
// dropped (so that a tie rounds up; m then has at least two bits more than the result keeps);
// subnormal results are rounded once. *ok false on overflow.
double ScaledMpzToDouble(mpz_srcptr m, long exp2, bool sticky, bool* ok);
// The int of a float's integral part; fails "cannot convert float infinity to integer" (or NaN)
// for a non-finite d.
Value FloatToInt(double d);
const char* FloatToIntError(double d);  // FloatToInt's error text for d, nullptr when d is finite
// Set `z` to an int value (small or big).
void IntToMpz(const Value& v, mpz_t z);
Value MpzToInt(const mpz_t z);
std::string FormatFloat(double d, char conv = 'r');  // 'r' repr, 'g' %g, 'e' %e, 'f' %f
std::string QuoteString(std::string_view s);
std::string QuoteBytes(std::string_view s);

// Sequences for iteration.
int64_t Len(const Value& v);  // -1 when v has no length

// Dict helpers.
Value DictGet(const Value& d, const Value& k, bool* found);
void DictSet(const Value& d, const Value& k, Value v);  // checks mutability and hashability

}  // namespace quorbex::starlark
