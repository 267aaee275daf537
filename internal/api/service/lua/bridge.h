#pragma once
// Host values to Lua values and back. Internal to the engine.
//
// Host records, maps and lists reach scripts as userdata ("boxes") that hold the host value. Every
// box is read-only: a write raises an error, so the configuration, `G` and everything reached
// through them can be shared by all states of an install without a lock. A box's metatable is
// hidden from scripts (getmetatable answers false), so no script can call a box's finaliser.
//
// Two lives: an owned box is a full userdata that holds its value for as long as the script keeps
// it (the configuration, `G`, `Builtin`, what host functions return). What a run reads through its
// input (the input itself, the request, the responses, the builders, and everything reached from
// them) belongs to the run: such a box is a light userdata naming a slot of the state's run table,
// which the run's end empties, so the collector has neither an object nor a finaliser to handle
// for it. A run box kept past its run reads as "the host record belongs to a finished run". A run
// makes at most kMaxRunBoxes of them; later ones are owned boxes.
//
//   records   `.` reads a field; the data operations of `Input` and the functions of `Builtin`
//             are fields holding functions (i.GetSubVal(...)); other records' methods, the option
//             builders' among them, are called with `:` (opt:Max(1, 5)), and a builder hands back
//             the very box it was called on
//   maps      m.key or m[key] (a number key reads as its text)
//   lists     l[1] .. l[#l]
//   functions plain calls
//
// Lua values become host values by the result rules: numbers are doubles; a table with a
// whole-number key from 1 to 2^26-1 is a list up to its largest such key, any other table a map
// whose keys are written as text; a box gives its host value back. Functions become callables
// only as arguments of host functions, and only for the length of that call.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/codec/value.h"
#include "internal/api/service/hostbind/hostbind.h"
#include "internal/api/service/lua/engine.h"
#include "internal/api/service/lua/state.h"

namespace quorbex::api::lua {

// The largest list index a table key may have to make the table a list.
inline constexpr double kMaxListKey = 67108863;

// A host value held by a Lua userdata.
struct Box {
  codec::Value v;
  std::shared_ptr<hostbind::Object> obj;   // v's described record, if it is one
  std::shared_ptr<hostbind::Callable> fn;  // v's callable, if it is one
};

// Lua functions handed to one host call: they stay callable while the call runs, and only on the
// state's thread; afterwards a call of one fails.
class ArgScope {
 public:
  explicit ArgScope(lua_State* L) : L_(L) {}
  ~ArgScope();
  ArgScope(const ArgScope&) = delete;
  ArgScope& operator=(const ArgScope&) = delete;
  // A callable over the function at idx.
  codec::Value Adopt(int idx);

 private:
  lua_State* L_;
  std::vector<std::shared_ptr<class LuaFunction>> fns_;
};

// How long a box pushed now lives (see above). The configuration is always owned.
enum class Life { owned, run };
inline constexpr size_t kMaxRunBoxes = 1024;

// Pushes the Lua form of a host value.
void Push(lua_State* L, const codec::Value& v, Life life = Life::owned);

// A run of the state: run boxes pushed while it lasts end with it.
class RunScope {
 public:
  explicit RunScope(lua_State* L);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  lua_State* L_;
};
// Pushes a box of v with the metatable made once per state under `kind` by build (which fills the
// table on top of the stack, given kind; the marker, the finaliser, the refused writes and the
// hidden metatable are added here).
Box* PushBox(lua_State* L, codec::Value v, const void* kind, void (*build)(lua_State* L, const void* kind));
// The owned box at idx, or nullptr when the value there is none.
Box* ToBox(lua_State* L, int idx);

// The host form of the Lua value at idx. Functions become callables of scope, or null without
// one. Throws ExportError for a value that refers to itself or nests deeper than the codecs read.
codec::Value ToHost(lua_State* L, int idx, ArgScope* scope, int depth = 0);
// The text a table key becomes in a map: texts unchanged, "true"/"false", numbers in their
// shortest form (1, 2.5, 1e+06, 1.5e-05).
std::string KeyText(lua_State* L, int idx);
std::string NumberText(double d);

// The arguments from index `first` on, as host values.
class HostArgs {
 public:
  HostArgs(lua_State* L, int first, ArgScope* scope);
  std::span<const codec::Value> span() const { return {n_ > kLocal ? heap_.data() : local_, n_}; }

 private:
  static constexpr size_t kLocal = 8;
  size_t n_ = 0;
  codec::Value local_[kLocal];
  std::vector<codec::Value> heap_;
};

// Sets the globals `Builtin` and `G`.
void SetBuiltinAndG(lua_State* L, const Env& env);

}  // namespace quorbex::api::lua
