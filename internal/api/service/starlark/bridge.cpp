/*
 * Moves values between the host and Starlark scripts. Lazy hands a script wrappers that point into
 * host storage, so reads and writes land on the host's own data, while Eager copies fields and
 * leaves only method builtins tied to the live record. Values travel the other way through Back,
 * which unwraps the same wrappers. Starlark functions cross over only inside a RunScope, whose
 * State tells a StarFunc whether its run is still alive. Script mistakes are raised as sl::Error,
 * BridgeError goes past the script to the host.
 */
#include "internal/api/service/starlark/bridge.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "internal/api/service/fiber/iofiber.h"
#include "internal/api/service/hostbind/records.h"
#include "starlark/program.h"

namespace quorbex::api::starlark {

using sl::As;
using sl::Kind;

namespace {

// Guards g_diag, which one thread may replace through SetDiag while another reports through Diag.
std::mutex g_diag_mu;
std::function<void(const std::string&)> g_diag;

// A host-value operation on the wrong kind of value: raised past the script to the host.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Eager and Back both end here once depth passes kMaxDepth. The 32 in the text is a literal, so it
// has to change together with that constant.
[[noreturn]] void TooDeep() { sl::Fail("value nested deeper than 32 levels (or holding itself)"); }

// ---------------------------------------------------------------- UserNone

struct UserNoneObj final : sl::HostValue {
  // One instance serves all threads, so it must never be counted or written to.
  UserNoneObj() { flags |= sl::kImmortal | sl::kFrozen; }
  std::string TypeName() const override { return "UserNone"; }
  std::string Str() const override { return "UserNone"; }
  bool Truth() const override { return false; }
  // A constant hash lets it be a dictionary key, unlike the lazy records and containers, whose
  // Hash fails.
  uint64_t Hash() const override { return 0; }
  // Answering itself keeps a chain going: resp.Keys.Sub on a null resp is UserNone at each step
  // instead of an attribute error.
  sl::Value Attr(sl::Thread&, std::string_view) override { return UserNone(); }
  bool IsMapping() const override { return true; }
  // Subscripts are stricter than attributes: reporting a miss makes resp["k"] fail with a
  // missing-key error.
  bool Get(const sl::Value&, sl::Value*) override { return false; }
};

// ---------------------------------------------------------------- shared values as host values

class SharedHolder final : public codec::HostObject {
 public:
  explicit SharedHolder(std::shared_ptr<const SharedValue> v) : v_(std::move(v)) {}
  std::string_view TypeName() const override { return "starlark.Value"; }
  const sl::Value& value() const { return v_->value(); }

 private:
  std::shared_ptr<const SharedValue> v_;
};

// Gives null for everything except a host value made by HoldShared. The pointer is borrowed from v
// and is good only while v keeps the holder alive.
const SharedHolder* AsShared(const codec::Value& v) {
  return v.is_host() ? dynamic_cast<const SharedHolder*>(v.as_host().get()) : nullptr;
}

// ---------------------------------------------------------------- lazy containers

std::string KeyText(const sl::Value& k, const char* what) {
  if (!sl::IsString(k)) throw BridgeError(std::string(what) + ": key of type " + sl::TypeNameOf(k) + ", want string");
  return sl::StrOf(k);
}

// A host map read and written in place. owner keeps the storage alive.
struct LazyMap final : sl::HostValue {
  // m must point into storage that owner keeps alive: a copied codec value for a nested map, the
  // whole Input for Requ.
  LazyMap(std::shared_ptr<void> owner, codec::Map* m) : owner(std::move(owner)), m(m) {}
  std::string TypeName() const override { return "codec.Map"; }
  std::string Str() const override { return "codec.Map(" + std::to_string(m->size()) + " entries)"; }
  uint64_t Hash() const override { sl::Fail("unhashable"); }
  bool IsMapping() const override { return true; }
  bool Get(const sl::Value& k, sl::Value* out) override {
    // A key of another type is a plain miss here, whereas SetKey raises for it.
    if (!sl::IsString(k)) return false;
    auto it = m->find(sl::StrOf(k));
    if (it == m->end()) return false;
    *out = Lazy(it->second);
    return true;
  }
  bool SetKey(const sl::Value& k, const sl::Value& v) override {
    std::string key = KeyText(k, "map assignment");
    // None removes the entry and does nothing if the key is absent. Other values are converted
    // before operator[] creates a slot, since the right side of an assignment is evaluated first,
    // so a failing ToHost leaves the map unchanged. ToHost gets no thread here, so a Starlark
    // function is stored as null.
    if (sl::IsNone(v)) {
      m->erase(key);
    } else {
      (*m)[key] = ToHost(v);
    }
    return true;
  }
  std::vector<std::pair<sl::Value, sl::Value>> Items() override {
    // The pairs are built up front, so entries added or erased while a caller walks them do not
    // show. Nested maps and lists among them still write to the host.
    std::vector<std::pair<sl::Value, sl::Value>> out;
    out.reserve(m->size());
    for (const auto& [k, v] : *m) out.emplace_back(sl::MakeString(k), Lazy(v));
    return out;
  }
  std::shared_ptr<void> owner;
  codec::Map* m;
};

struct LazyList final : sl::HostValue {
  LazyList(std::shared_ptr<void> owner, codec::List* l) : owner(std::move(owner)), l(l) {}
  std::string TypeName() const override { return "codec.List"; }
  std::string Str() const override { return "codec.List(" + std::to_string(l->size()) + " elements)"; }
  uint64_t Hash() const override { sl::Fail("unhashable"); }
  // Host lists are read by iteration, len and slicing; a subscript is a key lookup, which a
  // list does not offer.
  bool Get(const sl::Value& k, sl::Value*) override {
    throw BridgeError("cannot subscript " + TypeName() + " with " + sl::TypeNameOf(k) +
                      ": a host list is read by iteration, len and slicing");
  }
  int64_t Length() override { return static_cast<int64_t>(l->size()); }
  sl::Value At(int64_t i) override {
    // Checked against the current size on each access, because the wrapper holds a pointer to host
    // storage and not a length taken earlier.
    if (i < 0 || static_cast<size_t>(i) >= l->size()) throw BridgeError("list position " + std::to_string(i) + " out of range");
    return Lazy((*l)[static_cast<size_t>(i)]);
  }
  bool SetKey(const sl::Value& k, const sl::Value& v) override {
    int64_t i = 0;
    // With 4 elements, positions 0 to 3 are accepted; -1 is refused rather than read as the last
    // one.
    if (!sl::IntToInt64(k, &i) || i < 0 || static_cast<size_t>(i) >= l->size())
      throw BridgeError("list assignment position out of range");
    if (sl::IsNone(v)) throw BridgeError("None cannot be stored in a host list");
    (*l)[static_cast<size_t>(i)] = ToHost(v);
    return true;
  }
  bool Iterable() const override { return true; }
  std::shared_ptr<void> owner;
  codec::List* l;
};

// A nested map or list: the copy shares the host's storage (codec values share on copy), and the
// wrapper writes through it without detaching.
sl::Value LazyContainer(const codec::Value& v) {
  // The heap copy becomes the wrapper's owner, which keeps the raw pointer taken from it valid. v
  // must be a map or a list, as whatever is not a map is read as a list.
  auto keep = std::make_shared<codec::Value>(v);
  if (keep->is_map()) {
    // as_const selects the read-only accessor. If this copy got storage of its own, script writes
    // would no longer reach the host.
    auto* m = const_cast<codec::Map*>(&std::as_const(*keep).as_map());
    return sl::Value::Adopt(new LazyMap(keep, m));
  }
  auto* l = const_cast<codec::List*>(&std::as_const(*keep).as_list());
  return sl::Value::Adopt(new LazyList(keep, l));
}

// ---------------------------------------------------------------- records

sl::Value CallMethod(sl::Thread& th, sl::Builtin& b, const sl::CallArgs& a);

// A host object whose attributes are looked up on demand. Reading works through the ClassDesc of
// the object; writing is limited to a few members of an Input.
struct LazyRecord final : sl::HostValue {
  explicit LazyRecord(std::shared_ptr<hostbind::Object> o) : obj(std::move(o)) {
    input = hostbind::UnwrapInput(hostbind::Self(obj));
  }
  std::string TypeName() const override { return std::string(obj->Class().name); }
  std::string Str() const override { return "<" + TypeName() + ">"; }
  uint64_t Hash() const override { sl::Fail("unhashable"); }
  sl::Value Attr(sl::Thread&, std::string_view name) override {
    const hostbind::ClassDesc& c = obj->Class();
    // Methods win over fields of the same name. The builtin carries this record as its receiver
    // and the MethodDesc in data, and CallMethod casts both back without checking, so they must be
    // set together.
    if (const hostbind::MethodDesc* md = c.Method(name)) {
      sl::Value fn = sl::MakeBuiltin(std::string(name), &CallMethod, sl::Value(this));
      As<sl::Builtin>(fn)->data = const_cast<hostbind::MethodDesc*>(md);
      return fn;
    }
    // Requ bypasses the field getter so that the wrapper points at the Input's own map. Passing
    // input as owner keeps that map alive after the script drops the record.
    if (input && name == "Requ") return sl::Value::Adopt(new LazyMap(input, &input->Requ));
    if (const hostbind::FieldDesc* fd = c.Field(name)) return Lazy(fd->get(*obj));
    sl::Fail("Attr " + std::string(name) + " not in " + TypeName());
  }
  std::vector<std::string> AttrNames() const override {
    std::vector<std::string> out;
    for (const auto& f : obj->Class().fields) out.emplace_back(f.name);
    return out;
  }
  bool SetField(sl::Thread&, std::string_view name, const sl::Value& v) override {
    if (!input) throw BridgeError("cannot set field " + std::string(name) + " of " + TypeName());
    // Picks the string member to overwrite; null means the name is none of these four, which
    // leaves Requ as the last writable choice.
    std::string* text = name == "UID" ? &input->UID : name == "KSUID" ? &input->KSUID
                        : name == "Info" ? &input->Info : name == "WATCHUID" ? &input->WATCHUID : nullptr;
    if (text) {
      if (!sl::IsString(v)) throw BridgeError("field " + std::string(name) + " takes a string, not " + sl::TypeNameOf(v));
      *text = sl::StrOf(v);
      return true;
    }
    if (name == "Requ") {
      // Converted and checked before the assignment, so a wrong type leaves the old Requ in place.
      // The map object itself does not move, so LazyMap wrappers handed out earlier for Requ see
      // the new contents.
      codec::Value m = ToHost(v);
      if (!m.is_map()) throw BridgeError("field Requ takes a dict, not " + sl::TypeNameOf(v));
      input->Requ = m.as_map();
      return true;
    }
    throw BridgeError("cannot set field " + std::string(name) + " of " + TypeName());
  }
  std::shared_ptr<hostbind::Object> obj;
  std::shared_ptr<modbridge::Input> input;  // when obj is an Input
};

// Passing th lets a Starlark function among the arguments become a callback. Integers are sized as
// kInt64, so 1 << 70 arrives as 0.
std::vector<codec::Value> HostArgs(sl::Thread& th, const sl::CallArgs& a) {
  std::vector<codec::Value> args;
  args.reserve(a.npos);
  for (size_t i = 0; i < a.npos; ++i) args.push_back(ToHost(a.pos[i], kInt64, &th));
  return args;
}

sl::Value CallMethod(sl::Thread& th, sl::Builtin& b, const sl::CallArgs& a) {
  auto* rec = static_cast<LazyRecord*>(b.recv.obj());
  auto* md = static_cast<const hostbind::MethodDesc*>(b.data);
  std::vector<codec::Value> args = HostArgs(th, a);
  codec::Value r;
  // Only ArgError becomes a script error, with the method name in front. Other exceptions pass
  // through unchanged, which is how a bound Throw gets past the script.
  try {
    r = md->call(rec->obj, hostbind::Args(args));
  } catch (const hostbind::ArgError& e) {
    sl::Fail(b.name + ": " + e.what());
  }
  return Lazy(r);
}

// ---------------------------------------------------------------- host functions

struct FunctionHolder final : sl::HostValue {
  // Lets a host function travel as the receiver of a builtin: HostFunction builds the pair and
  // CallFunction takes it apart.
  explicit FunctionHolder(std::shared_ptr<codec::Function> f) : f(std::move(f)) {}
  std::string TypeName() const override { return "func"; }
  std::shared_ptr<codec::Function> f;
};

sl::Value CallFunction(sl::Thread& th, sl::Builtin& b, const sl::CallArgs& a) {
  auto* h = static_cast<FunctionHolder*>(b.recv.obj());
  // A codec::Function need not be a hostbind::Callable, and only the latter can be called with
  // arguments here.
  auto* c = dynamic_cast<hostbind::Callable*>(h->f.get());
  if (!c) sl::Fail(b.name + ": this host function cannot be called from Starlark");
  std::vector<codec::Value> args = HostArgs(th, a);
  codec::Value r;
  try {
    r = c->Call(args);
  } catch (const hostbind::ArgError& e) {
    sl::Fail(b.name + ": " + e.what());
  }
  return Lazy(r);
}

// ---------------------------------------------------------------- eager

sl::Value Eager(const codec::Value& v, int depth);

// Fields are copied but methods are not: the builtins share one LazyRecord over the same object,
// so calling one acts on the live host record and returns lazy values even inside an eager tree.
sl::Value EagerRecord(const std::shared_ptr<hostbind::Object>& o, int depth) {
  const hostbind::ClassDesc& c = o->Class();
  sl::Value mod = sl::Value::Adopt(new sl::ModuleValue(std::string(c.name)));
  auto* m = As<sl::ModuleValue>(mod);
  for (const auto& f : c.fields) m->Set(f.name, Eager(f.get(*o), depth + 1));
  if (!c.methods.empty()) {
    // rec is a borrowed pointer for the checks in the loop; recv owns the record.
    auto* rec = new LazyRecord(o);
    sl::Value recv = sl::Value::Adopt(rec);
    for (const auto& md : c.methods) {
      // A session without Throw (the loader's) shows None there.
      if (rec->input && md.name == "Throw" && !rec->input->Throw) {
        m->Set(md.name, sl::None());
        continue;
      }
      sl::Value fn = sl::MakeBuiltin(std::string(md.name), &CallMethod, recv);
      As<sl::Builtin>(fn)->data = const_cast<hostbind::MethodDesc*>(&md);
      m->Set(md.name, std::move(fn));
    }
  }
  return mod;
}

sl::Value Eager(const codec::Value& v, int depth) {
  // The outermost value has depth 0, so depths 0 to 32 convert and 33 fails.
  if (depth > kMaxDepth) TooDeep();
  switch (v.kind()) {
    case codec::Value::Kind::null: return sl::None();
    case codec::Value::Kind::boolean: return sl::Bool(v.as_bool());
    case codec::Value::Kind::integer: return sl::MakeInt(v.as_int());
    case codec::Value::Kind::real: return sl::MakeFloat(v.as_double());
    case codec::Value::Kind::text: return sl::MakeString(v.as_text());
    case codec::Value::Kind::bytes: return sl::MakeBytes(std::string(v.as_bytes()));
    case codec::Value::Kind::list: {
      std::vector<sl::Value> out;
      out.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) out.push_back(Eager(e, depth + 1));
      return sl::MakeList(std::move(out));
    }
    case codec::Value::Kind::map: {
      sl::Value d = sl::MakeDict();
      for (const auto& [k, e] : v.as_map()) sl::DictSet(d, sl::MakeString(k), Eager(e, depth + 1));
      return d;
    }
    case codec::Value::Kind::host: {
      // Already Starlark data, so it is handed over as it is instead of being copied.
      if (const SharedHolder* s = AsShared(v)) return s->value();
      auto o = std::dynamic_pointer_cast<hostbind::Object>(v.as_host());
      if (!o) return sl::None();
      return EagerRecord(o, depth);
    }
    case codec::Value::Kind::function: return HostFunction(v.as_function());
  }
  return sl::None();
}



}  // namespace

// ---------------------------------------------------------------- run scopes

struct RunScope::State {
  // State is shared by the scope and each StarFunc made in it, so a callback the host has kept can
  // still read alive after the run is gone. th may be used only while alive is true.
  sl::Thread* th;
  std::thread::id tid;
  std::atomic<bool> alive{true};
  std::vector<sl::Value> keep;  // the converted functions; touched on the run's thread only
};

namespace {
// The innermost scope and the address of its st_. They change together and are null outside a run.
thread_local RunScope* tScope = nullptr;
thread_local std::shared_ptr<RunScope::State>* tState = nullptr;

// Runs on fibers interleave on one I/O thread: the innermost run scope and the current heap belong
// to the run, not to the thread.
[[maybe_unused]] const bool kFiberLocals = [] {
  // Registered during static initialisation, each entry pairing a getter with a setter for one
  // thread-local pointer. Another thread-local that belongs to a run needs an entry here as well.
  api::fiber::AddFiberLocal({[]() -> void* { return tScope; }, [](void* p) { tScope = static_cast<RunScope*>(p); }});
  api::fiber::AddFiberLocal({[]() -> void* { return tState; },
                        [](void* p) { tState = static_cast<std::shared_ptr<RunScope::State>*>(p); }});
  api::fiber::AddFiberLocal({[]() -> void* { return sl::Heap::Current(); },
                        [](void* p) { sl::Heap::SetCurrent(static_cast<sl::Heap*>(p)); }});
  return true;
}();

// A Starlark function as a host function, bound to the run that converted it.
class StarFunc final : public hostbind::Callable {
 public:
  StarFunc(std::shared_ptr<RunScope::State> st, sl::Object* fn, size_t n) : st_(std::move(st)), fn_(fn), n_(n) {}
  std::string_view Name() const override { return "starlark function"; }
  codec::Value Call(std::span<const codec::Value> args) override {
    // alive is tested before th or fn_ is used, since both may be gone once the scope has ended. A
    // live run is still refused from another thread, because its values are counted without
    // atomics.
    if (!st_->alive.load(std::memory_order_acquire) || std::this_thread::get_id() != st_->tid) {
      Diag("MakeFunc.CallInternal err:the Starlark function's run has ended or is on another thread");
      return {};
    }
    // A wrong argument count gives null without running the function: with n_ at 2, a call with 1
    // or 3 values has no effect.
    if (args.size() != n_) return {};
    std::vector<sl::Value> pos;
    pos.reserve(args.size());
    {
      // Another heap may be current when the host calls back, so the arguments are made on the
      // heap of the run that will use them.
      sl::Heap::Scope hs(&st_->th->heap());
      for (const auto& a : args) pos.push_back(Lazy(a));
    }
    // The function's return value is dropped, so the host gets null after success and after a
    // script error alike. Exceptions other than sl::Error, such as BridgeError, continue to the
    // caller.
    try {
      st_->th->Call(sl::Value(fn_), std::move(pos));
    } catch (const sl::Error& e) {
      Diag("MakeFunc.CallInternal err:" + e.msg);
    }
    return {};
  }

 private:
  std::shared_ptr<RunScope::State> st_;
  sl::Object* fn_;  // kept alive by the state while the run lasts
  size_t n_;
};

// The recursive half of ToHost. kind sizes the integers at all levels, not just the top one. Kinds
// with no host form, such as sets, come out as null.
codec::Value Back(const sl::Value& v, int kind, sl::Thread* th, int depth) {
  if (v.unset()) return {};
  if (depth > kMaxDepth) TooDeep();
  switch (v.kind()) {
    case Kind::kNone: return {};
    case Kind::kBool: return codec::Value(sl::Truth(v));
    case Kind::kInt: return IntToHost(v, kind);
    case Kind::kFloat: return codec::Value(As<sl::Float>(v)->d);
    case Kind::kString: return codec::Value(sl::StrOf(v));
    case Kind::kDict: {
      codec::Map m;
      for (const auto& e : As<sl::Dict>(v)->t.entries) {
        // Unset slots and keys that are not strings are skipped without an error: {"a": 1, 2: "x"}
        // gives a map holding only a.
        if (e.k.unset() || !sl::IsString(e.k)) continue;
        m[sl::StrOf(e.k)] = Back(e.v, kind, th, depth + 1);
      }
      return codec::Value(std::move(m));
    }
    case Kind::kList: {
      codec::List l;
      const auto& el = As<sl::List>(v)->elems;
      l.reserve(el.size());
      for (const auto& e : el) l.push_back(Back(e, kind, th, depth + 1));
      return codec::Value(std::move(l));
    }
    case Kind::kTuple: {
      auto* t = As<sl::Tuple>(v);
      codec::List l;
      l.reserve(t->n);
      for (size_t i = 0; i < t->n; ++i) l.push_back(Back(t->at(i), kind, th, depth + 1));
      return codec::Value(std::move(l));
    }
    case Kind::kFunction: {
      auto* f = As<sl::Function>(v);
      // Converts only for the thread of the innermost RunScope and up to 9 parameters; otherwise
      // the host receives null. keep takes its reference first, because the StarFunc stores a bare
      // pointer.
      if (!th || !tState || (*tState)->th != th || f->code->num_params > 9) return {};
      (*tState)->keep.push_back(v);
      return codec::Value(std::static_pointer_cast<codec::Function>(
          std::make_shared<StarFunc>(*tState, v.obj(), f->code->num_params)));
    }
    case Kind::kHost: {
      // Wrappers give back what they wrap; a record returns the very same object. UserNone matches
      // none of these and becomes null.
      auto* h = As<sl::HostValue>(v);
      if (auto* r = dynamic_cast<LazyRecord*>(h)) return hostbind::Self(r->obj);
      if (auto* m = dynamic_cast<LazyMap*>(h)) return codec::Value(*m->m);
      if (auto* l = dynamic_cast<LazyList*>(h)) return codec::Value(*l->l);
      if (auto* f = dynamic_cast<FunctionHolder*>(h)) return codec::Value(f->f);
      return {};
    }
    default: return {};
  }
}

}  // namespace

// Scopes on a thread nest like a stack: prev_ takes the outer scope before tScope is replaced, and
// the destructor puts it back, so they must end in reverse order.
RunScope::RunScope(sl::Thread& th) : st_(std::make_shared<State>()), prev_(tScope) {
  st_->th = &th;
  st_->tid = std::this_thread::get_id();
  tScope = this;
  tState = &st_;
}

RunScope::~RunScope() {
  // Cleared first, so that a callback the host still holds refuses before its function is
  // released.
  st_->alive.store(false, std::memory_order_release);
  {
    // Dropping the last reference to a function can free objects, so the run's heap is made
    // current for it.
    sl::Heap::Scope hs(&st_->th->heap());
    st_->keep.clear();
  }
  tScope = prev_;
  tState = prev_ ? &prev_->st_ : nullptr;
}

// ---------------------------------------------------------------- public entries

sl::Value UserNone() {
  // Allocated once and never deleted, so values on all threads can refer to it until the process
  // ends.
  static UserNoneObj* u = new UserNoneObj();
  return sl::Value(u);
}

bool IsUserNone(const sl::Value& v) { return v.is_obj() && v.obj() == UserNone().obj(); }

sl::Value ToStarlark(const codec::Value& v) { return Eager(v, 0); }

// Numbers, text, bytes and functions need no wrapper and go through Eager. A host null becomes
// UserNone here but None in Eager, which matters to a script that compares with None.
sl::Value Lazy(const codec::Value& v) {
  switch (v.kind()) {
    case codec::Value::Kind::null: return UserNone();
    case codec::Value::Kind::list:
    case codec::Value::Kind::map: return LazyContainer(v);
    case codec::Value::Kind::host: {
      if (const SharedHolder* s = AsShared(v)) return s->value();
      auto o = std::dynamic_pointer_cast<hostbind::Object>(v.as_host());
      if (!o) return sl::None();
      return sl::Value::Adopt(new LazyRecord(std::move(o)));
    }
    default: return Eager(v, 0);
  }
}

sl::Value LazyInput(std::shared_ptr<modbridge::Input> in) { return Lazy(hostbind::WrapInput(std::move(in))); }

codec::Value ToHost(const sl::Value& v, int kind, sl::Thread* th) { return Back(v, kind, th, 0); }

// Works out a signed reading s and an unsigned reading u, each 0 when the integer does not fit,
// then lets kind choose. Narrow kinds keep the low bits: 300 as kInt8 is 300 - 256 = 44.
codec::Value IntToHost(const sl::Value& i, int kind) {
  int64_t s = 0;
  bool fits = sl::IntToInt64(i, &s);
  bool neg = false, ufits = false;
  uint64_t u = 0;
  if (fits) {
    // -1 has no unsigned reading, so ufits is false and u is reset to 0 further down; its plain
    // cast would be all ones.
    neg = s < 0;
    ufits = !neg;
    u = static_cast<uint64_t>(s);
  } else {
    mpz_t z;
    mpz_init(z);
    sl::IntToMpz(i, z);
    neg = mpz_sgn(z) < 0;
    // Catches 2^63 to 2^64 - 1, which miss int64 but fit u. 1 << 63 needs exactly 64 bits and
    // passes; 1 << 70 needs 71 and leaves u at 0.
    if (!neg && mpz_sizeinbase(z, 2) <= 64) {
      ufits = true;
      u = 0;
      // For 1 << 63 the first pass takes the high half 0x80000000 and the second appends a low
      // half of 0, giving 0x8000000000000000.
      for (int w = 1; w >= 0; --w) {  // two 32-bit halves, whatever the width of unsigned long
        mpz_t part;
        mpz_init(part);
        mpz_tdiv_q_2exp(part, z, 32 * w);
        mpz_fdiv_r_2exp(part, part, 32);
        u = (u << 32) | static_cast<uint64_t>(mpz_get_ui(part));
        mpz_clear(part);
      }
    }
    mpz_clear(z);
  }
  if (!fits) s = 0;
  if (!ufits) u = 0;
  switch (kind) {
    // An integer beyond 64 bits cannot be zero, so it counts as true although s was reset.
    case kBool: return codec::Value(fits ? s != 0 : true);
    case kIntMachine: return codec::Value(s);
    case kInt8: return codec::Value(int64_t{static_cast<int8_t>(s)});
    case kInt16: return codec::Value(int64_t{static_cast<int16_t>(s)});
    case kInt32: return codec::Value(int64_t{static_cast<int32_t>(s)});
    case kUint8: return codec::Value(int64_t{static_cast<uint8_t>(u)});
    case kUint16: return codec::Value(int64_t{static_cast<uint16_t>(u)});
    case kUint32: return codec::Value(int64_t{static_cast<uint32_t>(u)});
    case kUintMachine:
    case kUint64:
    case kUintPtr: return codec::Value(static_cast<int64_t>(u));  // the host's integers are 64-bit signed
    case kFloat32:
    case kFloat64: {
      bool ok = true;
      // Converted from the original integer and not from s, so large values are not zeroed.
      double d = sl::IntToDouble(i, &ok);
      if (kind == kFloat32) d = static_cast<float>(d);
      return codec::Value(d);
    }
    default: return codec::Value(s);
  }
}

// ---------------------------------------------------------------- shared values

namespace {
// Collects the objects directly held by o, as borrowed pointers, for the walk in SharedValue.
// Values that are not objects have no flags to set and are left out.
void Children(sl::Object* o, std::vector<sl::Object*>& out) {
  auto push = [&](const sl::Value& v) {
    if (v.is_obj()) out.push_back(v.obj());
  };
  switch (o->kind) {
    case Kind::kList:
      for (auto& e : static_cast<sl::List*>(o)->elems) push(e);
      break;
    case Kind::kTuple: {
      auto* t = static_cast<sl::Tuple*>(o);
      for (size_t i = 0; i < t->n; ++i) push(t->at(i));
      break;
    }
    case Kind::kDict:
    case Kind::kSet:
      for (auto& e : static_cast<sl::Dict*>(o)->t.entries) { push(e.k); push(e.v); }
      break;
    case Kind::kModule:
      for (auto& [k, v] : static_cast<sl::ModuleValue*>(o)->members) push(v);
      break;
    case Kind::kBuiltin: push(static_cast<sl::Builtin*>(o)->recv); break;
    default: break;
  }
}
}  // namespace

SharedValue::SharedValue(const std::function<sl::Value()>& build) {
  {
    // Makes heap_ current only while build runs, so the tree is allocated there and not on the
    // caller's heap.
    sl::Heap::Scope hs(&heap_);
    root_ = build();
  }
  sl::Freeze(root_);
  std::vector<sl::Object*> work;
  if (root_.is_obj()) work.push_back(root_.obj());
  while (!work.empty()) {
    sl::Object* o = work.back();
    work.pop_back();
    // Skips objects already visited, which ends cycles and puts each object into objects_ once. It
    // also passes over singletons such as UserNone, so the destructor never clears a flag that
    // this value did not set.
    if (o->flags & sl::kImmortal) continue;
    // Left to the first reader, caching the hash would be a write to an object that several
    // threads share.
    if (o->kind == Kind::kString) sl::Hash(sl::Value(o));  // computes the cached hash now, once
    Children(o, work);
    o->flags |= sl::kImmortal | sl::kFrozen;
    objects_.push_back(o);
  }
}

SharedValue::~SharedValue() {
  // Turns counting back on so that resetting root_ can release the tree, with heap_ current for
  // it. No other thread may still be using the value.
  for (sl::Object* o : objects_) o->flags &= static_cast<uint8_t>(~sl::kImmortal);
  sl::Heap::Scope hs(&heap_);
  root_ = sl::Value();
}

codec::Value HoldShared(std::shared_ptr<const SharedValue> v) {
  return codec::Value(std::static_pointer_cast<codec::HostObject>(std::make_shared<SharedHolder>(std::move(v))));
}

// ---------------------------------------------------------------- diagnostics, host functions

void SetDiag(std::function<void(const std::string&)> f) {
  std::lock_guard lk(g_diag_mu);
  g_diag = std::move(f);
}

void Diag(const std::string& line) {
  std::function<void(const std::string&)> f;
  {
    // The callback is copied under the lock and called after its release, so it may itself call
    // Diag or SetDiag without blocking on a mutex this thread holds.
    std::lock_guard lk(g_diag_mu);
    f = g_diag;
  }
  if (f) {
    f(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

sl::Value HostFunction(std::shared_ptr<codec::Function> f) {
  // The name is copied out before f is moved into the holder.
  std::string name(f->Name());
  return sl::MakeBuiltin(std::move(name), &CallFunction, sl::Value::Adopt(new FunctionHolder(std::move(f))));
}

}  // namespace quorbex::api::starlark
