// Compiling a bundle, building instances (HostGlobal:Define, the module order, the factories) and
// calling mains.
#include <unordered_map>
#include <vector>

#include "internal/api/service/lua/bridge.h"
#include "internal/api/service/lua/engine.h"
#include "internal/api/service/lua/state.h"
#include "internal/api/service/script/modorder.h"

namespace quorbex::api::lua {

namespace {

// One module between its define call and the end of the build. exports and factory are registry
// references, so the table and the function stay alive without a stack slot. The exports reference
// outlives the build, because GetMain reads main through it.
struct Module {
  std::string name;
  std::vector<std::string> deps;  // cleared once the factory ran
  int exports = LUA_NOREF;
  int factory = LUA_NOREF;  // likewise
};

const char kHostGlobalKind = 'g';

// lua_dump hands over the chunk in pieces. Each is appended by its length, since bytecode may hold
// zero bytes, and the 0 returned tells lua_dump to go on.
int Writer(lua_State*, const void* p, size_t n, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
  return 0;
}

std::string DependencyName(lua_State* L, int idx, const std::string& module) {
  int t = lua_type(L, idx);
  // Numbers pass as well as strings. A nil from a hole in the list is refused here instead of
  // being taken for a name.
  if (t != LUA_TSTRING && t != LUA_TNUMBER)
    throw hostbind::ArgError("define: the dependencies of " + module + " must be texts");
  return KeyText(L, idx);
}

}  // namespace

// index maps a name to its position in modules, so entries are appended or replaced in place and
// never erased. mains holds the registry references that GetMain has already handed out.
struct Instance::Impl {
  State st;
  std::vector<Module> modules;
  std::unordered_map<std::string, size_t> index;
  std::unordered_map<std::string, int> mains;

  lua_State* L() const { return st.L(); }
  Error Build(const Program& program, const Env& env);
  // The failure of the outermost call whose status is given (its error value on top).
  Error Failure(int status);
  void Define(std::string name, std::vector<std::string> deps, int exports, int factory);
};

namespace {

Instance::Impl* ImplOf(lua_State* L) { return static_cast<Instance::Impl*>(Ctx(L).owner); }

// HostGlobal:Define(name, deps, factory)
int DefineFn(lua_State* L) {
  return Guard(L, [&] {
    // The colon call puts HostGlobal itself at 1, so name, deps and factory are at 2, 3 and 4.
    Box* self = ToBox(L, 1);
    Instance::Impl* im = ImplOf(L);
    if (!self || !im) throw hostbind::ArgError("Define must be called as HostGlobal:Define");
    int t = lua_type(L, 2);
    if (t != LUA_TSTRING && t != LUA_TNUMBER) throw hostbind::ArgError("define: the module name must be a text");
    std::string name = KeyText(L, 2);
    std::vector<std::string> deps;
    if (lua_istable(L, 3)) {
      size_t n = lua_objlen(L, 3);
      for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, 3, static_cast<int>(i));
        deps.push_back(DependencyName(L, -1, name));
        // Without the pop a long list would outgrow the 20 free stack slots that Lua guarantees to
        // a C function.
        lua_pop(L, 1);
      }
    } else if (!lua_isnil(L, 3)) {
      throw hostbind::ArgError("define: the dependencies of " + name + " must be a table");
    }
    if (!lua_isfunction(L, 4)) throw hostbind::ArgError("define: the factory of " + name + " must be a function");
    // The exports table is made here, before any factory runs, so that a dependent can be given it
    // by reference. luaL_ref pops what it stores.
    lua_newtable(L);
    int exports = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushvalue(L, 4);
    int factory = luaL_ref(L, LUA_REGISTRYINDEX);
    im->Define(std::move(name), std::move(deps), exports, factory);
    return 0;
  });
}

void BuildHostGlobal(lua_State* L, const void*) {
  lua_newtable(L);
  lua_pushcfunction(L, &DefineFn);
  lua_setfield(L, -2, "Define");
  // The table is its own __index, so a lookup of Define that goes through it as a metatable ends
  // in the same table.
  lua_setfield(L, -2, "__index");
}

}  // namespace

void Instance::Impl::Define(std::string name, std::vector<std::string> deps, int exports, int factory) {
  auto it = index.find(name);
  if (it == index.end()) {
    // The size before the push is the new entry's position, and name is copied into the index
    // before the next line moves it away.
    index.emplace(name, modules.size());
    modules.push_back(Module{std::move(name), std::move(deps), exports, factory});
    return;
  }
  // A second definition replaces the first (and keeps its place in the order).
  Module& m = modules[it->second];
  // Otherwise the registry would keep the replaced table and factory alive as long as the state.
  luaL_unref(L(), LUA_REGISTRYINDEX, m.exports);
  luaL_unref(L(), LUA_REGISTRYINDEX, m.factory);
  m.deps = std::move(deps);
  m.exports = exports;
  m.factory = factory;
}

// The text is copied before the stack is cleared. A pending host error wins over it, and status
// may be 0 when the script's own pcall took that error, in which case there is no error value to
// read.
Error Instance::Impl::Failure(int status) {
  std::string text = status ? ErrorText(L(), -1) : std::string();
  lua_settop(L(), 0);
  try {
    RethrowHostError(L());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("host error");
  }
  return Error(text);
}

Error Instance::Impl::Build(const Program& program, const Env& env) {
  lua_State* L = st.L();
  // Must come before the chunk runs, because HostGlobal:Define finds this Impl through the
  // context.
  st.ctx().owner = this;
  PushBox(L, codec::Value(), &kHostGlobalKind, &BuildHostGlobal);
  lua_setglobal(L, "HostGlobal");
  SetBuiltinAndG(L, env);

  const std::string& chunk = program.compiled();
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=main") != 0) return Failure(1);
  if (int status = OuterCall(L, 0, 0); status != 0 || st.ctx().host_error) return Failure(status);

  std::vector<api::script::ModuleDeps> graph;
  graph.reserve(modules.size());
  // graph runs parallel to modules, so the positions in the returned order index modules directly.
  for (const auto& m : modules) graph.push_back({m.name, m.deps});
  auto order = api::script::ModuleOrder(graph, {"exports"});
  if (!order.ok()) return order.error();
  for (size_t i : *order) {
    Module& m = modules[i];
    // The factory and its arguments take one slot more than there are dependencies: three
    // dependencies use 4 slots and ask for 5.
    if (!lua_checkstack(L, static_cast<int>(m.deps.size()) + 2)) return Error("stack overflow");
    lua_rawgeti(L, LUA_REGISTRYINDEX, m.factory);
    for (const auto& d : m.deps) {
      int ref = m.exports;
      if (d != "exports") {
        auto it = index.find(d);
        if (it == index.end()) {
          lua_settop(L, 0);
          return Error("can't require:" + d);
        }
        ref = modules[it->second].exports;
      }
      lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    }
    if (int status = OuterCall(L, static_cast<int>(m.deps.size()), 0); status != 0 || st.ctx().host_error)
      return Failure(status);
    luaL_unref(L, LUA_REGISTRYINDEX, m.factory);
    m.factory = LUA_NOREF;
    m.deps.clear();
  }
  return {};
}

Result<std::shared_ptr<Program>> CompileLua(const std::string* main) {
  if (!main) return Error("main bytes is nil");
  std::string src;
  src.reserve(kPrefix.size() + main->size());
  src.append(kPrefix).append(*main);
  try {
    // This state only compiles. Nothing but the dumped bytes leaves it, so many instances can load
    // the same Program.
    State st;
    lua_State* L = st.L();
    if (LoadText(L, src, "=main") != 0) return Error(ErrorText(L, -1));
    std::string out;
    // In Lua 5.1 the dump keeps the debug information, so errors of a loaded bundle still name
    // "main" and the line.
    lua_dump(L, &Writer, &out);
    return std::make_shared<Program>(std::move(out));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Instance::Instance(std::shared_ptr<Program> program, std::unique_ptr<Impl> impl)
    : program_(std::move(program)), impl_(std::move(impl)) {}

Instance::~Instance() = default;

Result<std::unique_ptr<Instance>> Instance::New(std::shared_ptr<Program> program, Env env) {
  if (!program) return Error("lua: no compiled bundle");
  try {
    auto impl = std::make_unique<Impl>();
    // Set before Build, so the bundle's own chunk and the factories count against the bound too.
    impl->st.SetMemoryLimit(env.memoryLimit);
    if (Error e = impl->Build(*program, env)) return e;
    return std::unique_ptr<Instance>(new Instance(std::move(program), std::move(impl)));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

bool Instance::Spent() const { return impl_->st.ctx().mem_exceeded; }

int Instance::StackDepth() const { return lua_gettop(impl_->L()); }

Result<Instance::MainFunc> Instance::GetMain(const std::string& module) {
  // A main found once stays: if a script later assigns another exports.main, the first function is
  // still the one called. Failed lookups are not kept.
  if (auto it = impl_->mains.find(module); it != impl_->mains.end()) return MainFunc{it->second};
  auto m = impl_->index.find(module);
  if (m == impl_->index.end()) return Error("CodeNoFoundModule" + module);
  lua_State* L = impl_->L();
  lua_rawgeti(L, LUA_REGISTRYINDEX, impl_->modules[m->second].exports);
  lua_pushliteral(L, "main");
  // The raw read sees only the table's own field, so no metatable of the script runs code outside
  // a protected call.
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 2);
    return Error("CodeNotFoundMain");
  }
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return Error("CodeMainIsntFunc");
  }
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  // luaL_ref already popped main, so only the exports table is left, unlike the two values on the
  // failure paths.
  lua_pop(L, 1);
  impl_->mains.emplace(module, ref);
  return MainFunc{ref};
}

namespace {

// Calls f(in) on L with one result wanted and converts the result when wanted. Lua errors raise
// LuaError, host errors themselves; the stack is as before whatever happens.
Result<codec::Value> CallMain(lua_State* L, int fn, const std::shared_ptr<modbridge::Input>& in, bool haveRet) {
  int base = lua_gettop(L);
  // The ways out include throws, so a destructor resets the stack. Declared before run, it acts
  // after the run scope has ended.
  struct Restore {
    lua_State* L;
    int base;
    ~Restore() { lua_settop(L, base); }
  } restore{L, base};
  // The input and whatever the run reads through it end with the run.
  RunScope run(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, fn);
  Push(L, hostbind::WrapInput(in), Life::run);
  int status = OuterCall(L, 1, 1);
  if (status != 0) {
    std::string text = ErrorText(L, -1);
    RethrowHostError(L);
    throw LuaError(text);
  }
  // Status 0 does not rule out a host error: the script's pcall may have taken it, and the caller
  // must still get it.
  RethrowHostError(L);
  if (!haveRet) return codec::Value();
  try {
    return ToHost(L, -1, nullptr);
  } catch (const ExportError& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<codec::Value> Instance::Main(MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet) {
  in->Json = program_->Config();
  return CallMain(impl_->L(), f.ref, in, haveRet);
}

Result<codec::Value> Instance::Protect(MainFunc f, const std::shared_ptr<modbridge::Input>& in) {
  try {
    return CallMain(impl_->L(), f.ref, in, true);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace quorbex::api::lua
