#include "internal/api/service/lua/state.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "internal/api/service/fiber/iofiber.h"
#include "internal/api/service/hostbind/limits.h"
#include "internal/api/service/lua/alloc.h"
#include "internal/api/service/lua/engine.h"
#include "internal/api/service/lua/patterns.h"

namespace quorbex::api::lua {

namespace {

// An error outside every protected call (only running out of memory can cause one where the host
// calls the interpreter directly): raised as a C++ exception instead of ending the process. The
// interpreter has reset the state's stack by then.
int Panic(lua_State* L) {
  throw LuaError("lua: " + ErrorText(L, -1));
}

void Hook(lua_State* L, lua_Debug* ar);

// The hook a state runs with when nothing stops it: every call (for the depth limit) and every
// kClockEvery instructions (the time limit, and the share of a fiber's thread).
void ArmHook(lua_State* L, const StateCtx&) {
  lua_sethook(L, &Hook, LUA_MASKCALL | LUA_MASKCOUNT, State::kClockEvery);
}

// A state may run on a fiber of an I/O thread: once its slice is used up, it lets the other
// connections of that thread run before it goes on (the run is not stopped).
void ShareThread() { api::fiber::YieldIfDue(); }

void Hook(lua_State* L, lua_Debug* ar) {
  StateCtx& c = Ctx(L);
  if (ar->event == LUA_HOOKCALL) {
    // The hook sees the new call's frame index directly, so the check costs the same at any depth;
    // a tail call reuses its frame and is not counted, as in the interpreter's own limit.
    if (ar->i_ci > State::kMaxFrames) RaiseText(L, "stack overflow", true);
    return;
  }
  if (!c.stopping) {
    CheckClock(L);
    ShareThread();
    return;
  }
  RaiseText(L, c.stop_text);
}

int LoadResult(lua_State* L, int status) {
  if (status == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// loadstring(text [, name]) for text only.
int SafeLoadString(lua_State* L) {
  size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  const char* name = luaL_optstring(L, 2, s);
  return LoadResult(L, LoadText(L, std::string_view(s, n), name));
}

// load(reader [, name]) for text only: the pieces are joined first, so that the first byte decides.
int SafeLoad(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  const char* name = luaL_optstring(L, 2, "=(load)");
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (;;) {
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
    if (lua_objlen(L, -1) == 0) {
      lua_pop(L, 1);
      break;
    }
    luaL_addvalue(&b);
  }
  luaL_pushresult(&b);
  size_t n = 0;
  const char* s = lua_tolstring(L, -1, &n);
  return LoadResult(L, LoadText(L, std::string_view(s, n), name));
}

void Open(lua_State* L, lua_CFunction f, const char* name) {
  lua_pushcfunction(L, f);
  lua_pushstring(L, name);
  lua_call(L, 1, 0);
}

// print(...) as the base library's, flushed at once: standard output of an api node is a pipe or
// a log file, where the C library would keep the line until its buffer fills.
int FlushedPrint(lua_State* L) {
  int n = lua_gettop(L);
  lua_getglobal(L, "tostring");
  std::string line;
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (!s) return luaL_error(L, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
    if (i > 1) line += '\t';
    line.append(s, len);
    lua_pop(L, 1);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// The base library without the functions that reach files or other modules; the coroutine
// library that its opener adds goes too. The table of loaded modules keeps only what exists.
void HackLua(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "_G");
  for (const char* f : {"dofile", "loadfile", "require", "module", "coroutine"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, f);
  }
  lua_pushcfunction(L, &SafeLoad);
  lua_setfield(L, -2, "load");
  lua_pushcfunction(L, &SafeLoadString);
  lua_setfield(L, -2, "loadstring");
  lua_pushcfunction(L, &FlushedPrint);
  lua_setfield(L, -2, "print");
  lua_pop(L, 1);
  lua_pushnil(L);
  lua_setfield(L, -2, "coroutine");
  lua_pop(L, 1);
}

}  // namespace

State::State() {
  L_ = lua_newstate(&CountingAlloc, &ctx_);
  if (!L_) throw std::bad_alloc();
  ctx_.L = L_;
  lua_atpanic(L_, &Panic);
  try {
    Open(L_, luaopen_base, "");
    HackLua(L_);
    Open(L_, luaopen_table, LUA_TABLIBNAME);
    Open(L_, luaopen_string, LUA_STRLIBNAME);
    OpenBoundedStrings(L_);
    Open(L_, luaopen_math, LUA_MATHLIBNAME);
    ArmHook(L_, ctx_);
  } catch (...) {
    lua_close(L_);
    throw;
  }
}

State::~State() { lua_close(L_); }

StateCtx& Ctx(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<StateCtx*>(ud);
}

void SetDeadline(lua_State* L, std::chrono::steady_clock::time_point deadline) {
  StateCtx& c = Ctx(L);
  c.timed = true;
  c.deadline = deadline;
  ArmHook(L, c);
}

void CheckClock(lua_State* L) {
  StateCtx& c = Ctx(L);
  if (c.stopping) RaiseText(L, c.stop_text);
  if (!c.timed || std::chrono::steady_clock::now() < c.deadline) return;
  c.expired = true;
  c.stopping = true;
  // The position of the innermost script function (a host function has none).
  std::string where;
  lua_Debug ar;
  for (int level = 0; where.empty() && lua_getstack(L, level, &ar); ++level) {
    luaL_where(L, level);
    where = lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  c.stop_text = where + "context deadline exceeded";
  lua_sethook(L, &Hook, LUA_MASKCOUNT, 1);
  RaiseText(L, c.stop_text);
}

void StopForMemory(StateCtx& c) {
  if (c.mem_exceeded) return;
  c.mem_exceeded = true;
  if (!c.stopping) {
    c.stopping = true;
    c.stop_text = hostbind::MemoryLimitText(c.mem_limit);
  }
  if (c.L) lua_sethook(c.L, &Hook, LUA_MASKCOUNT, 1);
}

int OuterCall(lua_State* L, int nargs, int nresults) {
  int status = lua_pcall(L, nargs, nresults, 0);
  StateCtx& c = Ctx(L);
  if (status != 0 && c.mem_exceeded) {
    // Whatever the script made of the refusal (a caught "not enough memory", a later error), the
    // call ended because the state reached its bound.
    // The text is made with the bound lifted: even a small string may need the interpreter's
    // string table to grow, and the state is not used for another call anyway.
    lua_pop(L, 1);
    size_t limit = std::exchange(c.mem_limit, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_pushlstring(L, c.stop_text.data(), c.stop_text.size());
    c.mem_limit = limit;
  }
  if (c.stopping && !c.expired && !c.mem_exceeded) {
    // A host error ended this call; the next one starts afresh.
    c.stopping = false;
    c.stop_text.clear();
    ArmHook(L, c);
  }
  return status;
}

void RethrowHostError(lua_State* L) {
  StateCtx& c = Ctx(L);
  if (!c.host_error) return;
  std::exception_ptr e = std::move(c.host_error);
  c.host_error = nullptr;
  std::rethrow_exception(e);
}

std::string ErrorText(lua_State* L, int idx) {
  int t = lua_type(L, idx);
  if (t == LUA_TSTRING || t == LUA_TNUMBER) {
    lua_pushvalue(L, idx);  // a number is turned into text in place: on a copy
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    std::string out(s, n);
    lua_pop(L, 1);
    return out;
  }
  return std::string("(error object is a ") + lua_typename(L, t) + " value)";
}

int LoadText(lua_State* L, std::string_view text, const char* name) {
  if (!text.empty() && text[0] == LUA_SIGNATURE[0]) {
    lua_pushliteral(L, "attempt to load a binary chunk");
    return LUA_ERRSYNTAX;
  }
  return luaL_loadbuffer(L, text.data(), text.size(), name);
}

void NoteHostError(lua_State* L, std::exception_ptr e) {
  StateCtx& c = Ctx(L);
  if (c.stopping) return;  // already ending: the first error is the one raised
  c.host_error = e;
  c.stopping = true;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    c.stop_text = x.what();
  } catch (...) {
    c.stop_text = "host error";
  }
  if (c.stop_text.empty()) c.stop_text = "host error";
  lua_sethook(L, &Hook, LUA_MASKCOUNT, 1);
}

void RaiseText(lua_State* L, const std::string& text, bool where) {
  if (where) luaL_where(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  if (where) lua_concat(L, 2);
  lua_error(L);
  std::abort();  // lua_error does not return
}

}  // namespace quorbex::api::lua
