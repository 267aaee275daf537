#pragma once
// One interpreter state with exactly the libraries scripts get, the per-state context that host
// functions reach it by, and the boundary every host function runs its body in. Internal to the
// engine: only its .cpp files include the interpreter's headers.
//
// The library is the C++ build of Lua 5.1: a Lua error is a C++ exception (a pointer to the
// interpreter's own jump record) that unwinds to the nearest protected call, so the host's objects
// on the way are destroyed properly. Host exceptions must never reach the interpreter's protected
// calls (they would swallow them): Guard catches them, keeps the exception and raises a Lua error
// that the script cannot stop, and the outermost call raises the kept exception again.
#include <lua.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/api/service/hostbind/hostbind.h"

namespace quorbex::api::lua {

// A Lua function the host called failed with this message; the script that called the host may
// catch it.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A Lua function the host called was stopped (a host error is pending, or the time limit passed):
// the whole call ends.
struct ScriptStopped {};
// A Lua value that cannot become a host value (it refers to itself or nests too deep).
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A host value a run read through its input (see bridge.h): held by the state while the run lasts.
struct RunBox {
  codec::Value v;
  std::shared_ptr<hostbind::Object> obj;  // v's described record, if it is one
  const void* kind;                       // the box kind: a map, a list, or the record's class
};

struct StateCtx {
  // The first host error a host function caught during the current outermost call.
  std::exception_ptr host_error;
  // Set once the current call must end: every instruction then raises stop_text again, so no
  // pcall of the script can keep it running.
  bool stopping = false;
  std::string stop_text;
  // The time limit of an evaluation run.
  bool timed = false;
  bool expired = false;
  std::chrono::steady_clock::time_point deadline;
  // What owns the state (the instance's module table, an evaluation run).
  void* owner = nullptr;
  // The state itself (set once it exists).
  lua_State* L = nullptr;
  // The bytes the state holds and its bound (0: none). Once the allocator refused to grow past the
  // bound, mem_exceeded stays set: the current call ends with MemoryLimitText and the state is
  // not used again.
  size_t mem_used = 0;
  size_t mem_limit = 0;
  bool mem_exceeded = false;
  // Registry references of this state's metatables, by the address that names their kind, and
  // of the records' method tables, by the address of their class's method list.
  std::unordered_map<const void*, int> metatables;
  // The boxes of the current run, its number (a run's boxes carry it) and whether one is on.
  std::vector<RunBox> run_boxes;
  uint64_t run = 0;
  bool in_run = false;
  bool run_meta = false;  // the metatable of run boxes is set
};

class State {
 public:
  // Instructions between two looks at the clock (the time limit, the fiber's slice).
  static constexpr int kClockEvery = 1000;
  // Frames a call may nest (Lua and host functions alike); a deeper call fails with "stack
  // overflow" at the position of the call, which a pcall of the script may catch.
  static constexpr int kMaxFrames = 1024;

  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  lua_State* L() const { return L_; }
  StateCtx& ctx() { return ctx_; }
  // Bounds the bytes the state may hold from now on (0: no bound).
  void SetMemoryLimit(size_t bytes) { ctx_.mem_limit = bytes; }

 private:
  StateCtx ctx_;  // first: the state's allocator points at it
  lua_State* L_ = nullptr;
};

StateCtx& Ctx(lua_State* L);

// From now on the state stops at its first instruction after `deadline` with the error
// "<position>context deadline exceeded", which no pcall can catch.
void SetDeadline(lua_State* L, std::chrono::steady_clock::time_point deadline);

// Raises the time-limit error when the deadline has passed, as the count hook does: for work
// that runs long inside one host function (the pattern matcher).
void CheckClock(lua_State* L);

// The allocator refused to grow the state past its bound: the current call ends uncatchably with
// MemoryLimitText (alloc.cpp calls it).
void StopForMemory(StateCtx& c);

// The outermost protected call of the function below its nargs arguments; the status. A stop
// caused by a host error is over afterwards (the state serves the next call); the host error stays
// in the context for RethrowHostError.
int OuterCall(lua_State* L, int nargs, int nresults);
// Raises the host error the last outermost call kept, if any (and forgets it).
void RethrowHostError(lua_State* L);

// The text of the error value at idx ("(error object is a table value)" for what has none).
std::string ErrorText(lua_State* L, int idx);

// Loads text as a chunk named name; a binary chunk is refused (status LUA_ERRSYNTAX, message
// pushed), since the interpreter does not check precompiled code.
int LoadText(lua_State* L, std::string_view text, const char* name);

// Keeps a host error and makes the current call end uncatchably.
void NoteHostError(lua_State* L, std::exception_ptr e);

// Raises a Lua error with the message (a normal, catchable one), after the position of the
// calling Lua function when where is set.
[[noreturn]] void RaiseText(lua_State* L, const std::string& text, bool where = false);

// Runs the body of a host function (it returns the number of results it pushed). Lua errors pass
// through; argument and conversion errors and failures of Lua functions the host called become
// catchable Lua errors; every other exception is a host error (NoteHostError).
template <class F>
int Guard(lua_State* L, F&& f) {
  std::string err;
  bool where = false;
  try {
    return f();
  } catch (void*) {
    throw;  // the interpreter's own error, on its way to its protected call
  } catch (const hostbind::ArgError& e) {
    err = e.what();
    where = true;
  } catch (const ExportError& e) {
    err = e.what();
    where = true;
  } catch (const ScriptError& e) {
    err = e.what();  // it names its own position
  } catch (const ScriptStopped&) {
    err = Ctx(L).stop_text;
  } catch (...) {
    NoteHostError(L, std::current_exception());
    err = Ctx(L).stop_text;
  }
  RaiseText(L, err, where);
}

}  // namespace quorbex::api::lua
