#pragma once
// The Lua engine (Lua 5.1, the library's C++ build). A bundle is one source text of define(name,
// deps, factory) calls; the api calls the `main` of a module by name ("usr/" + command, "login",
// "watch", "json", "public", trigger commands).
//
// A bundle is compiled once per install (CompileLua) into the interpreter's binary form; every
// Instance is one interpreter state that loads it, runs it (the define calls register the modules),
// orders the modules by their dependencies and calls each factory once. An instance serves calls of
// `main` one at a time, from any thread, keeping its script state between them.
//
// Errors: a Lua error in `main` is raised on the host side as LuaError; a host error raised inside a
// script's call (a `Throw`, a misuse of the data operations) cannot be caught by the script's pcall
// and is raised again here as itself. C++ exceptions never cross the interpreter's frames
// unhandled: every host function catches at its boundary.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "internal/api/service/hostbind/evallog.h"
#include "internal/api/service/hostbind/limits.h"
#include "internal/api/service/hostbind/records.h"
#include "modbridge/input/input.h"

namespace quorbex::api::lua {

// What every instance and evaluation run shows scripts as `Builtin` and `G`.
struct Env {
  std::shared_ptr<const hostbind::Builtin> builtin;
  codec::Value G;  // the extension table, a map
  // The bytes one instance's (or evaluation run's) interpreter state may hold.
  size_t memoryLimit = hostbind::kDefaultScriptMemory;
};

// A Lua error that ended a call of `main`: the interpreter's message ("main:3: boom").
class LuaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The compiled bundle of one install, with the configuration view the loader made for it.
class Program {
 public:
  explicit Program(std::string compiled) : compiled_(std::move(compiled)) {}
  const std::string& compiled() const { return compiled_; }
  // Set by the loader once, after its first instance ran the "json" module and before the install
  // is published; read by every call of `main`.
  void SetConfig(codec::Value v) { config_ = std::move(v); }
  const codec::Value& Config() const { return config_; }

 private:
  std::string compiled_;
  codec::Value config_;
};

// The one line in front of every bundle: `define` is a local of the chunk that forwards to
// HostGlobal:Define, and bundle line 1 is line 2 of the chunk.
inline constexpr std::string_view kPrefix = "local function define(a,b,c)return HostGlobal:Define(a,b,c)end\n";

// Compiles kPrefix followed by the bundle as one chunk named "main". nullptr (nothing fetched):
// "main bytes is nil"; a syntax error is the interpreter's message ("main:2: ...").
Result<std::shared_ptr<Program>> CompileLua(const std::string* main);

class Instance {
 public:
  // A looked-up `main`, valid for the instance that gave it.
  struct MainFunc {
    int ref = 0;
  };

  // Builds an instance: runs the chunk with HostGlobal, Builtin and G set, orders the modules
  // ("cycle detected") and calls the factories ("can't require:" + name).
  static Result<std::unique_ptr<Instance>> New(std::shared_ptr<Program> program, Env env);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // "CodeNoFoundModule" + name, "CodeNotFoundMain", "CodeMainIsntFunc"; cached per module.
  Result<MainFunc> GetMain(const std::string& module);
  // Sets the input's Json to the install's configuration and calls main(input) with one result
  // wanted. A Lua error raises LuaError, a host error raised inside raises itself again; a result
  // that refers to itself or nests too deep is the error "CodeRespExportFail: ...". Without
  // haveRet the result is dropped (null). The state is left as it was before the call.
  Result<codec::Value> Main(MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet);
  // The loader's protected call of the "json" and "public" modules: like Main with a result, but
  // the input's Json stays as the caller set it, and every failure is the error.
  Result<codec::Value> Protect(MainFunc f, const std::shared_ptr<modbridge::Input>& in);

  const std::shared_ptr<Program>& program() const { return program_; }
  // True once the state reached its memory bound: the call that did failed with
  // MemoryLimitText, and the instance must not serve again.
  bool Spent() const;
  // The number of values on the state's stack (between calls always the same).
  int StackDepth() const;

  struct Impl;

 private:
  Instance(std::shared_ptr<Program> program, std::unique_ptr<Impl> impl);
  std::shared_ptr<Program> program_;
  std::unique_ptr<Impl> impl_;
};

struct EvalOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};  // debugTimeoutSecond
  Env env;
  hostbind::FillInput fill;  // behind the script's CmdUidKsuidInfoWatchuidRequ
};

// Receives the text of an evaluation's log, piece by piece.
using LogSink = hostbind::LogSink;

// The one-shot evaluation run of "/eval": a fresh state runs src (text only), then its global
// main(in) under the time limit; the run's lines go to log. A Lua error in main (the time limit's
// "context deadline exceeded" among them) raises LuaError and a host error raises itself, each
// after the cost line was written.
void RunLua(const std::string& src, const LogSink& log, const std::shared_ptr<modbridge::Input>& in,
            const EvalOptions& opt);

}  // namespace quorbex::api::lua
