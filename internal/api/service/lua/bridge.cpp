/*
 * Converts values in both directions between the host's `Value` and a Lua state. Going out, `Push`
 * turns scalars into Lua scalars and wraps lists, maps, records and configuration nodes in boxes
 * whose metatables send reads back here; what a read yields goes through `Push` again, so nested
 * data is boxed step by step. Coming in, `ToHost` copies tables, unwraps boxes and lends functions
 * to one host call through an `ArgScope`. The shared state sits in `StateCtx`: the cached
 * metatables, the current run's number and its table of run boxes. Run boxes resolve between the
 * construction and destruction of a `RunScope`, and a run box from an earlier run no longer
 * matches.
 */
#include "internal/api/service/lua/bridge.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>
#include <thread>
#include <utility>

#include "common/codec/common.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/records.h"

namespace quorbex::api::lua {

using codec::Value;

// A Lua function handed to the host, kept in the registry while the host call that received it
// runs.
class LuaFunction final : public hostbind::Callable {
 public:
  LuaFunction(lua_State* L, int ref) : L_(L), ref_(ref), thread_(std::this_thread::get_id()) {}

  // Fetches the function from the registry, pushes the arguments as owned values and asks for
  // exactly one result. That result is converted without an `ArgScope`, so a function returned by
  // the script arrives as null.
  Value Call(std::span<const Value> args) override {
    // Tested before `L_` is touched: after `End` the registry slot may belong to something else,
    // and another thread must not use the state.
    if (!alive_ || std::this_thread::get_id() != thread_)
      throw hostbind::ArgError("a script function was called outside the call that received it");
    if (!lua_checkstack(L_, static_cast<int>(args.size()) + 2)) throw ScriptError("stack overflow");
    int top = lua_gettop(L_);
    lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
    for (const auto& a : args) Push(L_, a);
    if (lua_pcall(L_, static_cast<int>(args.size()), 1, 0) != 0) {
      // The text is copied out before `lua_settop` drops the error value from the stack.
      std::string text = ErrorText(L_, -1);
      lua_settop(L_, top);
      // While the state is stopping, any failure of the call counts as the stop, whatever its
      // error text says.
      if (Ctx(L_).stopping) throw ScriptStopped{};
      throw ScriptError(text);
    }
    // A destructor resets the stack, so it is also restored when `ToHost` throws on a result that
    // nests too deeply.
    struct Restore {
      lua_State* L;
      int top;
      ~Restore() { lua_settop(L, top); }
    } restore{L_, top};
    return ToHost(L_, -1, nullptr);
  }

  // Tells `PushFunction` whether the original Lua function can be pushed in place of a wrapper.
  // The comparison is by `lua_State` pointer, so a coroutine of the same state does not match.
  bool Of(lua_State* L) const { return alive_ && L == L_ && std::this_thread::get_id() == thread_; }
  int ref() const { return ref_; }
  // Run by `~ArgScope`. The host may still hold a pointer to this object, so it stays valid as C++
  // but refuses calls; the freed registry number can be reused by a later `luaL_ref`.
  void End() {
    alive_ = false;
    luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
  }

 private:
  lua_State* L_;
  int ref_;
  bool alive_ = true;
  std::thread::id thread_;
};

namespace {

// Keys of the per-state metatables, and the marker field every box metatable has.
const char kMarker = 'x';
// The addresses of these constants are the keys, in `StateCtx::metatables` and in `RunBox::kind`;
// their characters are not read.
const char kMapKind = 'm', kListKind = 'l', kConfigKind = 'c', kOpaqueKind = 'o', kHolderKind = 'h';

// The box was built by placement new in memory that Lua owns, so its destructor is run here by
// hand and Lua frees the memory afterwards.
int BoxGc(lua_State* L) {
  static_cast<Box*>(lua_touserdata(L, 1))->~Box();
  return 0;
}

int ReadOnly(lua_State* L) { return luaL_error(L, "attempt to change a read-only host value"); }

// Leaves the metatable for `kind` on the stack. The first request in a state builds it and stores
// a registry reference; later requests fetch that same table, which lets `CallMethod` recognise a
// class by raw equality.
void PushMeta(lua_State* L, const void* kind, void (*build)(lua_State* L, const void* kind)) {
  StateCtx& c = Ctx(L);
  auto it = c.metatables.find(kind);
  if (it != c.metatables.end()) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, it->second);
    return;
  }
  lua_newtable(L);
  if (build) build(L, kind);
  lua_pushlightuserdata(L, const_cast<char*>(&kMarker));
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pushcfunction(L, &BoxGc);
  lua_setfield(L, -2, "__gc");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  // A `build` that sets its own `__newindex` keeps it; otherwise writes are refused.
  lua_getfield(L, -1, "__newindex");
  bool has = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!has) {
    lua_pushcfunction(L, &ReadOnly);
    lua_setfield(L, -2, "__newindex");
  }
  // `luaL_ref` pops what it stores, so a second copy is pushed to remain as the result.
  lua_pushvalue(L, -1);
  c.metatables.emplace(kind, luaL_ref(L, LUA_REGISTRYINDEX));
}

// ---- maps, lists, the configuration ----

int MapGet(lua_State* L, const Value& m, Life life) {
  int t = lua_type(L, 2);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) {
    lua_pushnil(L);
    return 1;
  }
  size_t len = 0;
  const char* s = t == LUA_TSTRING ? lua_tolstring(L, 2, &len) : nullptr;
  // A number key is formatted by `NumberText`, not by Lua's own conversion, so it matches the keys
  // `TableToHost` writes: `m[1]` looks up "1" and `m[1000000]` looks up "1e+06".
  const Value* v = s ? m.find(std::string_view(s, len)) : m.find(NumberText(lua_tonumber(L, 2)));
  if (v) Push(L, *v, life);
  else lua_pushnil(L);
  return 1;
}

int MapIndex(lua_State* L) {
  return Guard(L, [&] { return MapGet(L, static_cast<Box*>(lua_touserdata(L, 1))->v, Life::owned); });
}

// A 1-based Lua index as a 0-based position below n, or -1.
int64_t Position(lua_State* L, int idx, size_t n) {
  if (lua_type(L, idx) != LUA_TNUMBER) return -1;
  double d = lua_tonumber(L, idx);
  // Written as `!(d >= 1)` so that NaN is refused too. With n = 3, index 3 gives position 2, while
  // 0, 2.5 and 4 give -1, which callers turn into nil.
  if (!(d >= 1) || d != std::floor(d) || d > static_cast<double>(n)) return -1;
  return static_cast<int64_t>(d) - 1;
}

int ListGet(lua_State* L, const Value& list, Life life) {
  const codec::List& l = list.as_list();
  int64_t i = Position(L, 2, l.size());
  if (i < 0) lua_pushnil(L);
  else Push(L, l[static_cast<size_t>(i)], life);
  return 1;
}

int ListIndex(lua_State* L) {
  return Guard(L, [&] { return ListGet(L, static_cast<Box*>(lua_touserdata(L, 1))->v, Life::owned); });
}

int ListLen(lua_State* L) {
  const Value& v = static_cast<Box*>(lua_touserdata(L, 1))->v;
  lua_pushnumber(L, static_cast<lua_Number>(v.as_list().size()));
  return 1;
}

// Requires a box pushed under `kConfigKind`. `Push` uses that kind after `AsConfig` has returned a
// node, so the pointer is not null.
const hostbind::ConfigNode& Node(lua_State* L) {
  return *hostbind::AsConfig(static_cast<Box*>(lua_touserdata(L, 1))->v);
}

int ConfigIndex(lua_State* L) {
  return Guard(L, [&] {
    const hostbind::ConfigNode& n = Node(L);
    std::optional<Value> v;
    // An array node answers to whole positions alone. Any other node is read by member name, a
    // number being turned into text first, so `c[8080]` reads member "8080".
    if (n.IsArray()) {
      int64_t i = Position(L, 2, n.Length());
      if (i >= 0) v = n.Element(i);
    } else if (lua_type(L, 2) == LUA_TSTRING) {
      size_t len = 0;
      const char* s = lua_tolstring(L, 2, &len);
      v = n.Member(std::string_view(s, len));
    } else if (lua_type(L, 2) == LUA_TNUMBER) {
      v = n.Member(NumberText(lua_tonumber(L, 2)));
    }
    if (v) Push(L, *v);
    else lua_pushnil(L);
    return 1;
  });
}

int ConfigLen(lua_State* L) {
  const hostbind::ConfigNode& n = Node(L);
  // A node that is not an array has length 0 instead of raising an error.
  lua_pushnumber(L, n.IsArray() ? static_cast<lua_Number>(n.Length()) : 0);
  return 1;
}

void BuildMap(lua_State* L, const void*) {
  lua_pushcfunction(L, &MapIndex);
  lua_setfield(L, -2, "__index");
}
void BuildList(lua_State* L, const void*) {
  lua_pushcfunction(L, &ListIndex);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, &ListLen);
  lua_setfield(L, -2, "__len");
}
void BuildConfig(lua_State* L, const void*) {
  lua_pushcfunction(L, &ConfigIndex);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, &ConfigLen);
  lua_setfield(L, -2, "__len");
}

// ---- described records ----

// Records whose methods scripts call as plain functions held in fields.
bool FunctionFields(const hostbind::ClassDesc& c) {
  // Classes are told apart by the address of their descriptor, so `InputClass()` and
  // `BuiltinClass()` must return the same object each time.
  return &c == &hostbind::InputClass() || &c == &hostbind::BuiltinClass();
}

const std::shared_ptr<hostbind::Object>& Live(const std::shared_ptr<hostbind::Object>* obj, std::string_view what) {
  if (!obj || !*obj) throw hostbind::ArgError(std::string(what) + ": the host record belongs to a finished run");
  return *obj;
}

// The record at idx (an owned box or a run box, null for a finished run's) and the life of what
// its methods hand back.
struct Self {
  // Points into a box or into the run table. Pushing another run box can move that table, so
  // callers copy the `shared_ptr` before they run the method.
  const std::shared_ptr<hostbind::Object>* obj;
  Life life;
};

RunBox* RunSlot(lua_State* L, int idx);

Self SelfAt(lua_State* L, int idx) {
  if (lua_islightuserdata(L, idx)) {
    RunBox* b = RunSlot(L, idx);
    return {b ? &b->obj : nullptr, Life::run};
  }
  Box* b = static_cast<Box*>(lua_touserdata(L, idx));
  return {b ? &b->obj : nullptr, Life::owned};
}

// When a method returns its own record, the existing box is pushed again, so a chain of builder
// calls takes no further run slots. Both pointers are compared as `HostObject`, the base they
// share. `selfIdx` may be an upvalue index, as in `CallBound`.
int Result(lua_State* L, const std::shared_ptr<hostbind::Object>& self, int selfIdx, const Value& r, Life life) {
  if (r.is_host() && r.as_host().get() == static_cast<codec::HostObject*>(self.get())) lua_pushvalue(L, selfIdx);
  else Push(L, r, life);
  return 1;
}

void BuildRecord(lua_State* L, const void* kind);

// obj:Method(...): upvalues: the method, its class.
int CallMethod(lua_State* L) {
  return Guard(L, [&] {
    const auto* m = static_cast<const hostbind::MethodDesc*>(lua_touserdata(L, lua_upvalueindex(1)));
    const auto* c = static_cast<const hostbind::ClassDesc*>(lua_touserdata(L, lua_upvalueindex(2)));
    // A script can take a method from one record and call it on another value. The method casts
    // its record to its own class, so the first argument has to be proved to be of class `c`
    // before the call.
    bool mine = false;
    if (lua_islightuserdata(L, 1)) {
      RunBox* b = RunSlot(L, 1);
      mine = !b || b->kind == c;  // a finished run's record fails below with that reason
    } else if (lua_getmetatable(L, 1)) {
      // A full userdata qualifies if its metatable is the very table cached for this class.
      PushMeta(L, c, &BuildRecord);
      mine = lua_rawequal(L, -1, -2);
      lua_pop(L, 2);
    }
    if (!mine) throw hostbind::ArgError(std::string(m->name) + " must be called with ':' on its record");
    Self at = SelfAt(L, 1);
    // A copy, not a reference: the method may call back into Lua, which can push run boxes and
    // move the slot `at.obj` points to.
    std::shared_ptr<hostbind::Object> self = Live(at.obj, m->name);
    ArgScope scope(L);
    HostArgs av(L, 2, &scope);
    Value r = m->call(self, hostbind::Args(av.span()));
    // Still within the life of `scope`, so a script function that the method hands straight back
    // is pushed as the original function.
    return Result(L, self, 1, r, at.life);
  });
}

// rec.Function(...): upvalues: the method, the record (its box or run box).
int CallBound(lua_State* L) {
  return Guard(L, [&] {
    const auto* m = static_cast<const hostbind::MethodDesc*>(lua_touserdata(L, lua_upvalueindex(1)));
    Self at = SelfAt(L, lua_upvalueindex(2));
    std::shared_ptr<hostbind::Object> self = Live(at.obj, m->name);
    ArgScope scope(L);
    // Arguments start at 1 because the record travels in the upvalue and not on the stack.
    HostArgs av(L, 1, &scope);
    Value r = m->call(self, hostbind::Args(av.span()));
    return Result(L, self, lua_upvalueindex(2), r, at.life);
  });
}

// The table of a class's `:` methods, made once per state: one closure per method.
void PushMethods(lua_State* L, const hostbind::ClassDesc& c) {
  StateCtx& ctx = Ctx(L);
  // The address of the `methods` member keeps this entry apart from the class's metatable, which
  // is cached under the address of the descriptor itself.
  const void* key = &c.methods;
  if (auto it = ctx.metatables.find(key); it != ctx.metatables.end()) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, it->second);
    return;
  }
  lua_newtable(L);
  for (const auto& m : c.methods) {
    // The closures keep raw pointers to the descriptors, so these must outlive the state and must
    // not move.
    lua_pushlightuserdata(L, const_cast<hostbind::MethodDesc*>(&m));
    lua_pushlightuserdata(L, const_cast<hostbind::ClassDesc*>(&c));
    lua_pushcclosure(L, &CallMethod, 2);
    lua_setfield(L, -2, std::string(m.name).c_str());
  }
  lua_pushvalue(L, -1);
  ctx.metatables.emplace(key, luaL_ref(L, LUA_REGISTRYINDEX));
}

// rec.key for the record at index 1 (obj: what it holds, null once its run ended).
int RecordGet(lua_State* L, const hostbind::ClassDesc& c, const std::shared_ptr<hostbind::Object>* obj, Life life) {
  if (lua_type(L, 2) != LUA_TSTRING) {
    lua_pushnil(L);
    return 1;
  }
  size_t len = 0;
  const char* s = lua_tolstring(L, 2, &len);
  std::string_view key(s, len);
  // Fields are looked up first, so a field hides a method of the same name. Reading a field needs
  // a live record; fetching a method does not, and the check then happens when it is called.
  if (const hostbind::FieldDesc* f = c.Field(key)) {
    Push(L, f->get(*Live(obj, f->name)), life);
    return 1;
  }
  if (!FunctionFields(c)) {
    PushMethods(L, c);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    return 1;
  }
  if (const hostbind::MethodDesc* m = c.Method(key)) {
    // Each read makes a new closure that carries the record along, which is why `i.GetSubVal(...)`
    // works without passing `i`.
    lua_pushlightuserdata(L, const_cast<hostbind::MethodDesc*>(m));
    lua_pushvalue(L, 1);
    lua_pushcclosure(L, &CallBound, 2);
    return 1;
  }
  lua_pushnil(L);
  return 1;
}

// __index of an owned record: upvalue: its class.
int RecordIndex(lua_State* L) {
  return Guard(L, [&] {
    const auto* c = static_cast<const hostbind::ClassDesc*>(lua_touserdata(L, lua_upvalueindex(1)));
    Box* b = static_cast<Box*>(lua_touserdata(L, 1));
    return RecordGet(L, *c, b ? &b->obj : nullptr, Life::owned);
  });
}

void BuildRecord(lua_State* L, const void* kind) {
  const auto& c = *static_cast<const hostbind::ClassDesc*>(kind);
  if (!FunctionFields(c) && c.fields.empty()) {
    // Only `:` methods: obj:Method finds its closure with a table lookup.
    PushMethods(L, c);
    lua_setfield(L, -2, "__index");
    return;
  }
  lua_pushlightuserdata(L, const_cast<hostbind::ClassDesc*>(&c));
  lua_pushcclosure(L, &RecordIndex, 1);
  lua_setfield(L, -2, "__index");
}

void PushRecord(lua_State* L, const Value& v, hostbind::Object* o) {
  Box* b = PushBox(L, v, &o->Class(), &BuildRecord);
  // The aliasing constructor shares ownership with the value's host pointer while pointing at the
  // described record `o`.
  b->obj = std::shared_ptr<hostbind::Object>(v.as_host(), o);
}

// ---- run boxes ----

// A run box is a light userdata whose bits are the run's number and the slot's position + 1.
constexpr int kSlotBits = 16;
// The low 16 bits hold the position + 1, so the highest slot number, `kMaxRunBoxes`, has to fit in
// them.
static_assert(kMaxRunBoxes < (size_t{1} << kSlotBits));

// Keeps the low 48 bits of the run number, so that shifting it by `kSlotBits` loses nothing that
// `RunSlot` compares later.
uintptr_t RunStamp(uint64_t run) { return static_cast<uintptr_t>(run & (~uint64_t{0} >> kSlotBits)); }

// Decodes what `PushRun` encoded. The third box of run 5 is (5 << 16) | 3 = 327683: the low bits
// give slot 3, at index 2, and the rest must equal the stamp of the current run. During run 6 the
// same code gives null. The pointer returned holds until the next run box is pushed.
RunBox* RunSlot(lua_State* L, int idx) {
  auto code = reinterpret_cast<uintptr_t>(lua_touserdata(L, idx));
  StateCtx& c = Ctx(L);
  size_t i = code & ((uintptr_t{1} << kSlotBits) - 1);
  if (!c.in_run || i == 0 || i > c.run_boxes.size() || (code >> kSlotBits) != RunStamp(c.run)) return nullptr;
  return &c.run_boxes[i - 1];
}

[[noreturn]] void FinishedRun(lua_State* L) {
  std::string what = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "index";
  throw hostbind::ArgError(what + ": the host record belongs to a finished run");
}

int RunIndex(lua_State* L) {
  return Guard(L, [&] {
    RunBox* b = RunSlot(L, 1);
    if (!b) FinishedRun(L);
    if (b->kind == &kMapKind) return MapGet(L, b->v, Life::run);
    if (b->kind == &kListKind) return ListGet(L, b->v, Life::run);
    // `PushRun` is given the list kind, the map kind or a class descriptor, so whatever remains
    // here is a class.
    return RecordGet(L, *static_cast<const hostbind::ClassDesc*>(b->kind), &b->obj, Life::run);
  });
}

int RunLen(lua_State* L) {
  RunBox* b = RunSlot(L, 1);
  if (!b) RaiseText(L, "the host record belongs to a finished run", true);
  // The metatable is shared by all run boxes, so maps and records get here as well and have to be
  // refused by hand.
  if (b->kind != &kListKind) RaiseText(L, "attempt to get length of a userdata value", true);
  lua_pushnumber(L, static_cast<lua_Number>(std::as_const(b->v).as_list().size()));
  return 1;
}

// All light userdata share one metatable: the run boxes' (no other light userdata reaches scripts).
void SetRunMeta(lua_State* L) {
  // Lua keeps one metatable for the whole light userdata type, so setting it on a null pointer
  // sets it for all of them. It has no `__gc`, since `~RunScope` releases the values.
  lua_pushlightuserdata(L, nullptr);
  lua_newtable(L);
  lua_pushcfunction(L, &RunIndex);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, &RunLen);
  lua_setfield(L, -2, "__len");
  lua_pushcfunction(L, &ReadOnly);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  Ctx(L).run_meta = true;
}

// Pushes v as a box of the current run; false when there is no run or it has all its boxes.
bool PushRun(lua_State* L, const Value& v, const void* kind, hostbind::Object* o) {
  StateCtx& c = Ctx(L);
  if (!c.in_run || c.run_boxes.size() >= kMaxRunBoxes) return false;
  if (!c.run_meta) SetRunMeta(L);
  // `v` may be reached through a slot of `run_boxes`, so it is copied in full before `push_back`
  // can move the slots.
  RunBox b{v, o ? std::shared_ptr<hostbind::Object>(v.as_host(), o) : nullptr, kind};
  c.run_boxes.push_back(std::move(b));
  // After the `push_back`, `size()` is the new slot's position + 1, so the low bits are never 0.
  lua_pushlightuserdata(L, reinterpret_cast<void*>((RunStamp(c.run) << kSlotBits) | c.run_boxes.size()));
  return true;
}

// ---- host functions ----

int CallHost(lua_State* L) {
  return Guard(L, [&] {
    std::shared_ptr<hostbind::Callable> fn = static_cast<Box*>(lua_touserdata(L, lua_upvalueindex(1)))->fn;
    ArgScope scope(L);
    HostArgs av(L, 1, &scope);
    Push(L, fn->Call(av.span()));
    return 1;
  });
}

void PushFunction(lua_State* L, const Value& v) {
  auto fn = std::dynamic_pointer_cast<hostbind::Callable>(v.as_function());
  if (!fn) {
    lua_pushnil(L);
    return;
  }
  // A script function that is still callable goes back as itself, not wrapped in a host call.
  if (auto* lf = dynamic_cast<LuaFunction*>(fn.get()); lf && lf->Of(L)) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, lf->ref());
    return;
  }
  // The box becomes the closure's upvalue and keeps the callable alive until the closure is
  // collected; the script sees just the function.
  Box* b = PushBox(L, v, &kHolderKind, nullptr);
  b->fn = std::move(fn);
  lua_pushcclosure(L, &CallHost, 1);
}

// ---- Lua to host ----

[[noreturn]] void TooDeep() {
  throw ExportError("CodeRespExportFail: the value refers to itself or nests deeper than " +
                    std::to_string(codec::kMaxDepth) + " levels");
}

Value TableToHost(lua_State* L, int idx, ArgScope* scope, int depth) {
  // The depth limit is also what ends the walk of a table that contains itself.
  if (depth >= codec::kMaxDepth || !lua_checkstack(L, 4)) TooDeep();
  double largest = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    if (lua_type(L, -2) == LUA_TNUMBER) {
      double k = lua_tonumber(L, -2);
      // This pass decides the shape. `{10, 20, [4]=40, name="x"}` has largest key 4 and becomes
      // the list 10, 20, null, 40, with `name` dropped. `{[0]=1, [1.5]=2}` has no such key and
      // becomes a map with the keys "0" and "1.5"; an empty table becomes an empty map.
      if (k >= 1 && k <= kMaxListKey && k == std::floor(k) && k > largest) largest = k;
    }
    lua_pop(L, 1);
  }
  if (largest >= 1) {
    auto n = static_cast<size_t>(largest);
    codec::List out;
    out.reserve(n);
    for (size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, idx, static_cast<int>(i));
      out.push_back(ToHost(L, lua_gettop(L), scope, depth + 1));
      lua_pop(L, 1);
    }
    return Value(std::move(out));
  }
  codec::Map out;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    std::string k = KeyText(L, -2);
    // Different Lua keys can give the same text, such as `true` and "true"; the one `lua_next`
    // visits last wins, and that order is not defined.
    out.insert_or_assign(std::move(k), ToHost(L, lua_gettop(L), scope, depth + 1));
    lua_pop(L, 1);
  }
  return Value(std::move(out));
}

}  // namespace

ArgScope::~ArgScope() {
  for (auto& f : fns_) f->End();
}

Value ArgScope::Adopt(int idx) {
  lua_pushvalue(L_, idx);
  auto f = std::make_shared<LuaFunction>(L_, luaL_ref(L_, LUA_REGISTRYINDEX));
  fns_.push_back(f);
  return Value(std::static_pointer_cast<codec::Function>(std::move(f)));
}

Box* PushBox(lua_State* L, Value v, const void* kind, void (*build)(lua_State* L, const void* kind)) {
  PushMeta(L, kind, build);
  void* p = lua_newuserdata(L, sizeof(Box));
  Box* b = new (p) Box{std::move(v), nullptr, nullptr};
  lua_insert(L, -2);
  // The metatable, and with it `__gc`, is attached after the `Box` has been constructed, so the
  // finaliser cannot run on raw memory.
  lua_setmetatable(L, -2);
  return b;
}

Box* ToBox(lua_State* L, int idx) {
  void* p = lua_touserdata(L, idx);
  if (!p || lua_islightuserdata(L, idx) || !lua_getmetatable(L, idx)) return nullptr;
  // Userdata made by other code lacks this marker. The raw read keeps metamethods out of the test.
  lua_pushlightuserdata(L, const_cast<char*>(&kMarker));
  lua_rawget(L, -2);
  bool mine = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return mine ? static_cast<Box*>(p) : nullptr;
}

RunScope::RunScope(lua_State* L) : L_(L) {
  StateCtx& c = Ctx(L);
  // The new number makes the codes of earlier runs fail the stamp comparison in `RunSlot`, even
  // where their slot is in use again.
  ++c.run;
  c.in_run = true;
}

RunScope::~RunScope() {
  StateCtx& c = Ctx(L_);
  c.in_run = false;
  c.run_boxes.clear();
  // `clear` destroys the values but keeps the storage; after a run that needed more than 64 slots
  // the storage is given back too.
  if (c.run_boxes.capacity() > 64) std::vector<RunBox>().swap(c.run_boxes);
}

void Push(lua_State* L, const Value& v, Life life) {
  switch (v.kind()) {
    case Value::Kind::null: lua_pushnil(L); return;
    case Value::Kind::boolean: lua_pushboolean(L, v.as_bool()); return;
    // Lua numbers are doubles, so integers beyond 2^53 may be rounded.
    case Value::Kind::integer: lua_pushnumber(L, static_cast<lua_Number>(v.as_int())); return;
    case Value::Kind::real: lua_pushnumber(L, v.as_double()); return;
    case Value::Kind::text: lua_pushlstring(L, v.as_text().data(), v.as_text().size()); return;
    case Value::Kind::bytes: {
      std::string s = v.as_bytes().str();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case Value::Kind::list:
      // Falls back to an owned box when there is no run or its table is full, so the value is
      // still readable either way.
      if (life != Life::run || !PushRun(L, v, &kListKind, nullptr)) PushBox(L, v, &kListKind, &BuildList);
      return;
    case Value::Kind::map:
      if (life != Life::run || !PushRun(L, v, &kMapKind, nullptr)) PushBox(L, v, &kMapKind, &BuildMap);
      return;
    case Value::Kind::host: {
      if (hostbind::AsConfig(v)) {
        PushBox(L, v, &kConfigKind, &BuildConfig);
      } else if (hostbind::Object* o = hostbind::AsObject(v)) {
        if (life != Life::run || !PushRun(L, v, &o->Class(), o)) PushRecord(L, v, o);
      } else {
        // Without an `__index` the script cannot look inside, but it can pass the box back and
        // `ToHost` returns the same value.
        PushBox(L, v, &kOpaqueKind, nullptr);
      }
      return;
    }
    case Value::Kind::function: PushFunction(L, v); return;
  }
  lua_pushnil(L);
}

Value ToHost(lua_State* L, int idx, ArgScope* scope, int depth) {
  // Makes a relative index absolute, because the table walk pushes values and would shift it: with
  // 5 values on the stack, -1 becomes 5. Pseudo-indices are left as they are.
  if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN: return Value(lua_toboolean(L, idx) != 0);
    case LUA_TNUMBER: return Value(static_cast<double>(lua_tonumber(L, idx)));
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      return Value(std::string(s, n));
    }
    case LUA_TTABLE: return TableToHost(L, idx, scope, depth);
    case LUA_TUSERDATA: {
      Box* b = ToBox(L, idx);
      if (!b) return Value();
      if (const hostbind::ConfigNode* n = hostbind::AsConfig(b->v)) return n->Plain();
      return b->v;
    }
    case LUA_TLIGHTUSERDATA: {
      RunBox* b = RunSlot(L, idx);
      return b ? b->v : Value();
    }
    case LUA_TFUNCTION: return scope ? scope->Adopt(idx) : Value();
    default: return Value();
  }
}

std::string NumberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  // Takes the shortest digits that read back as the same double and picks the notation by
  // exponent: 100000 (exponent 5) stays "100000" and 0.0001 (exponent -4) stays "0.0001", while
  // 1000000 gives "1e+06" and 0.00001 gives "1e-05".
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string KeyText(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    // `lua_tolstring` is called on strings alone: on a number it would change the key in place and
    // confuse the `lua_next` loop in `TableToHost`.
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      return std::string(s, n);
    }
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER: return NumberText(lua_tonumber(L, idx));
    default: {
      char buf[64];
      // Tables, functions and userdata used as keys are named by type and address, so their text
      // differs from one execution to another.
      std::snprintf(buf, sizeof buf, "%s: %p", lua_typename(L, lua_type(L, idx)), lua_topointer(L, idx));
      return buf;
    }
  }
}

HostArgs::HostArgs(lua_State* L, int first, ArgScope* scope) {
  int top = lua_gettop(L);
  n_ = top >= first ? static_cast<size_t>(top - first + 1) : 0;
  Value* at = local_;
  // Up to 8 arguments stay in the object itself. With 10 values on the stack and `first` = 2 there
  // are 9, so they go to `heap_`, and `span` chooses by the same comparison.
  if (n_ > kLocal) {
    heap_.resize(n_);
    at = heap_.data();
  }
  for (size_t i = 0; i < n_; ++i) at[i] = ToHost(L, first + static_cast<int>(i), scope);
}

void SetBuiltinAndG(lua_State* L, const Env& env) {
  // Both globals are pushed with the default owned life, so they stay readable across runs.
  // Without a builtin object the global is set to nil.
  if (env.builtin) Push(L, hostbind::WrapBuiltin(env.builtin));
  else lua_pushnil(L);
  lua_setglobal(L, "Builtin");
  Push(L, env.G);
  lua_setglobal(L, "G");
}

}  // namespace quorbex::api::lua
