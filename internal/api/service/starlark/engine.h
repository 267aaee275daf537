#pragma once
// The Starlark engine. A bundle is a compiled Starlark program ("!sky") whose top level binds the
// global `module2exports` to a dict from module name to the module's exports, a dict with its
// `main`. The program is decoded once per install; each instance is a thread on which the top
// level ran once, with every global frozen afterwards, so no call changes what the next one sees.
//
// The one predeclared name is `globalThis`, a module "starlarkGlobal" with `Builtin` (MakeKSUID,
// MapKeys, WatchKick, WatchClear) and `G` (the extension table). It and the configuration value are
// made once per install as shared values (frozen, uncounted) that every instance reads from any
// thread; `globalThis` is kept while Starlark bundles follow one another. `json`, `time` and
// `math` are universal names, added once at start.
//
// A Starlark interpreter is not bound to an OS thread, so calls run on the caller's thread.
// Script errors come back as errors; host errors raised inside a call (a `Throw`) leave it as
// C++ exceptions.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "internal/api/service/hostbind/evallog.h"
#include "internal/api/service/hostbind/limits.h"
#include "internal/api/service/hostbind/records.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/script/engine.h"
#include "internal/api/service/starlark/bridge.h"
#include "modbridge/input/input.h"
#include "starlark/program.h"

namespace quorbex::api::db {
class DBOperate;
}

namespace quorbex::api::starlark {

// What `globalThis` shows.
struct Env {
  std::shared_ptr<const hostbind::Builtin> builtin;  // `Builtin`
  codec::Value G;                                    // `G`: the extension table, a map
  size_t memoryLimit = hostbind::kDefaultScriptMemory;  // what an instance or evaluation run may hold
};

// The process-wide preparation: json, time and math as universal names. Idempotent; the engine's
// entries call it themselves.
void InitStarlark();

// Decodes the bundle; null: "main bytes is nil".
Result<std::shared_ptr<const sl::Program>> CompileStarlark(const std::string* main);

// The eager `globalThis` of env, as a shared value.
std::shared_ptr<const SharedValue> MakeGlobalThis(const Env& env);

// One install: the decoded program, its `globalThis` and, once the "json" module ran, its
// configuration value.
struct Program {
  std::shared_ptr<const sl::Program> code;
  std::shared_ptr<const SharedValue> globalThis;
  std::shared_ptr<const SharedValue> config;  // null until set by the install
  size_t memoryLimit = hostbind::kDefaultScriptMemory;  // what each of its instances may hold
};

class Instance final : public api::script::Instance {
 public:
  // Runs the top level and freezes the globals (newStarlark).
  static Result<std::unique_ptr<Instance>> New(std::shared_ptr<const Program> program);
  ~Instance() override;

  // "CodeNoFoundModule" + name, "module2exports is not dict", "not found moduleName",
  // "moduleName is not dict", "CodeNotFoundMain", "CodeMainIsntFunc"; cached per module.
  Result<api::script::MainFunc*> GetMain(const std::string& moduleName) override;
  // main(lazy input) with the install's configuration as Json; the result converted back (dict
  // entries with non-text keys dropped, integers as 64-bit).
  api::script::MainResult Main(api::script::MainFunc& fn, const std::shared_ptr<modbridge::Input>& input,
                               bool haveRet) override;
  // True once a run passed the thread's memory bound (the program's memoryLimit): the run failed
  // with MemoryLimitText and the instance must not serve again.
  bool Spent() const override { return th_.OverMemory(); }
  // The loader's call (protectStarlarkFunc): main(eager input); a raised host error becomes the
  // error "panic: " + its text.
  Result<codec::Value> Protect(api::script::MainFunc& fn, const std::shared_ptr<modbridge::Input>& input);

  sl::Thread& thread() { return th_; }

 private:
  explicit Instance(std::shared_ptr<const Program> p);
  std::shared_ptr<const Program> program_;  // the shared values outlive the thread's heap
  sl::Thread th_;
  std::unique_ptr<sl::Run> run_;
  std::map<std::string, std::unique_ptr<api::script::MainFunc>, std::less<>> mains_;
};

// The builder the dispatch grows its free list with (newStarlark with no program).
api::script::Builder MakeBuilder(std::shared_ptr<const Program> program);

struct EvalOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // debugTimeoutSecond
  Env env;
  hostbind::FillInput fill;   // behind CmdUidKsuidInfoWatchuidRequ
};

// The evaluation run of "/eval" (runStarlark): compiles src with every dialect option off, runs
// it, then main(lazy input); its lines go to log. A host error raised by main leaves after the cost
// line was written.
using LogSink = hostbind::LogSink;
void RunStarlark(const std::string& src, const LogSink& log, const std::shared_ptr<modbridge::Input>& in,
                 const EvalOptions& opt);
}  // namespace quorbex::api::starlark
