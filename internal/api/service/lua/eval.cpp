// The one-shot evaluation run behind "/eval": a fresh state, a time limit, and a log that collects
// everything the run says.
#include <chrono>

#include "internal/api/service/hostbind/evallog.h"
#include "internal/api/service/lua/bridge.h"
#include "internal/api/service/lua/engine.h"
#include "internal/api/service/lua/state.h"

namespace quorbex::api::lua {

namespace {

// Shared by the whole run: RunLua stores its address as the context's owner, and FillFn reads the
// options and deadline back through it.
struct EvalState {
  const EvalOptions* opt;
  std::chrono::steady_clock::time_point deadline;
};

// CmdUidKsuidInfoWatchuidRequ(cmd, uid, ksuid, info, watchuid, requ)
int FillFn(lua_State* L) {
  return Guard(L, [&] {
    auto* st = static_cast<EvalState*>(Ctx(L).owner);
    HostArgs av(L, 1, nullptr);
    hostbind::Args a(av.span());
    std::string t[5];
    for (size_t i = 0; i < 5; ++i) t[i] = a.Text(i);
    const codec::Value& requ = a.Any(5);
    if (!requ.is_null() && !requ.is_map()) throw hostbind::ArgError("requ must be a table of named values");
    if (!st->opt->fill) throw hostbind::ArgError("CmdUidKsuidInfoWatchuidRequ is not available here");
    // A nil requ becomes an empty map, so fill always gets a map. An exception from fill, even
    // inside a script's pcall, is raised again by RunLua.
    st->opt->fill(t[0], t[1], t[2], t[3], t[4], requ.is_map() ? requ.as_map() : codec::Map{}, st->deadline);
    return 0;
  });
}

}  // namespace

void RunLua(const std::string& src, const LogSink& log, const std::shared_ptr<modbridge::Input>& in,
            const EvalOptions& opt) {
  State st;
  st.SetMemoryLimit(opt.env.memoryLimit);
  lua_State* L = st.L();
  // One deadline is fixed before the source is compiled, so loading, the top level, main and fill
  // calls draw on the same time budget.
  EvalState es{&opt, std::chrono::steady_clock::now() + opt.timeout};
  st.ctx().owner = &es;
  SetDeadline(L, es.deadline);
  lua_pushcfunction(L, &FillFn);
  lua_setglobal(L, "CmdUidKsuidInfoWatchuidRequ");

  if (LoadText(L, src, "=eval") != 0) {
    log(ErrorText(L, -1) + "\n");
    return;
  }
  int status = OuterCall(L, 0, 0);
  if (status != 0) {
    std::string text = ErrorText(L, -1);
    lua_settop(L, 0);
    // The text was copied before the stack is cleared. A pending host exception leaves here, ahead
    // of the log line, so it is raised and not logged.
    RethrowHostError(L);
    log(text + "\n");
    return;
  }
  // Needed after success too: a script's pcall may have swallowed the host error.
  RethrowHostError(L);

  lua_getglobal(L, "main");
  if (lua_isnil(L, -1)) {
    log("not found main\n");
    return;
  }
  if (!lua_isfunction(L, -1)) {
    log("main isn't callable\n");
    return;
  }
  int fn = lua_gettop(L);
  SetBuiltinAndG(L, opt.env);

  // Made before the run line, so its cost line closes the log on each later exit, including the
  // throw.
  hostbind::CostGuard cost(log);
  log(hostbind::kRunLine);
  RunScope run(L);
  lua_pushvalue(L, fn);
  Push(L, hostbind::WrapInput(in), Life::run);
  status = OuterCall(L, 1, 1);
  if (status != 0) {
    std::string text = ErrorText(L, -1);
    RethrowHostError(L);
    throw LuaError(text);
  }
  RethrowHostError(L);
  log(hostbind::kReturnLine);
  codec::Value v;
  try {
    v = ToHost(L, -1, nullptr);
  } catch (const ExportError& e) {
    // A result that can't be exported ends the run with a log line, while an error inside main is
    // thrown.
    log(std::string(e.what()) + "\n");
    return;
  }
  auto json = hostbind::IndentedJSON(v);
  log((json.ok() ? *json : json.error().text()) + "\n");
}

}  // namespace quorbex::api::lua
