#pragma once
// The JavaScript engine (SpiderMonkey). A bundle is one script text that registers AMD-style
// modules with define(name, deps, factory); the api calls the `main` of a module by name.
//
// A bundle is compiled once per install (CompileJS). Every Instance is one interpreter on an OS
// thread of its own, because an interpreter may only be touched by the thread that made it:
// callers post their run to that thread and wait for it. Building an instance runs the compiled
// bundle, orders the registered modules by their dependencies and calls each factory once; the
// instance then serves calls of `main` one at a time, keeping its script state between them.
//
// Errors a script throws come back as Error values (their text is the interpreter's). Errors the
// host raises inside a script's call (a `Throw`, a misuse of the data operations) are carried past
// the interpreter, which the script cannot catch, and raised again here, on the caller's thread:
// C++ never unwinds through interpreter frames.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "internal/api/service/hostbind/evallog.h"
#include "internal/api/service/hostbind/limits.h"
#include "internal/api/service/hostbind/records.h"
#include "modbridge/input/input.h"

namespace quorbex::api::js {

// What every instance and evaluation run shows scripts once the modules are built.
struct Env {
  std::shared_ptr<const hostbind::Builtin> builtin;  // `Builtin`
  codec::Value G;                                    // `G`: the extension table, a map
  size_t memoryLimit = hostbind::kDefaultScriptMemory;  // the heap bound of each context
};

// The compiled bundle of one install, with the configuration view the loader made for it.
class Program {
 public:
  explicit Program(std::vector<uint8_t> compiled) : compiled_(std::move(compiled)) {}
  const std::vector<uint8_t>& compiled() const { return compiled_; }
  // Set by the loader once, after its first instance ran the "json" module and before the
  // install is published; read by every call of `main`.
  void SetConfig(codec::Value v) { config_ = std::move(v); }
  const codec::Value& Config() const { return config_; }

 private:
  std::vector<uint8_t> compiled_;
  codec::Value config_;
};

// Compiles "define=HostGlobal.Define;" followed by the bundle, as a non-strict script with an empty
// name. nullptr (no bytes fetched): "main bytes is nil".
Result<std::shared_ptr<Program>> CompileJS(const std::string* main);

class Instance {
 public:
  // A looked-up `main`, valid for the instance that gave it.
  struct MainFunc {
    size_t index = 0;
  };

  // Builds an instance: runs the bundle, orders the modules ("cycle detected"), calls the
  // factories ("can't require:" + name), then sets `Builtin` and `G`.
  static Result<std::unique_ptr<Instance>> New(std::shared_ptr<Program> program, Env env);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // "CodeNoFoundModule" + name, "CodeNotFoundMain", "CodeMainIsntFunc"; cached per module.
  Result<MainFunc> GetMain(const std::string& module);
  // Sets the input's Json to the install's configuration and calls main(input). With haveRet the
  // result is exported (undefined or null: "CodeRespExportFail"); without it, null is returned.
  // Host errors raised inside the call are raised again here.
  Result<codec::Value> Main(MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet);
  // The loader's protected call of the "json" and "public" modules: calls main(input) with the
  // input's Json as the caller set it (the fetched configuration for "json", the new view for
  // "public"); a null or undefined result is null, so the caller can say which module gave none;
  // a host error becomes the error "panic: " + its text.
  Result<codec::Value> Protect(MainFunc f, const std::shared_ptr<modbridge::Input>& in);

  const std::shared_ptr<Program>& program() const { return program_; }
  // True once a run passed the context's heap bound: the instance must not serve again.
  bool Spent() const;

  // Runs job on the instance's thread and returns at once: a request handler on an I/O thread posts
  // its whole run here (GetMain, Main, the data session's blocking calls) and resumes when the job
  // reports back, so neither an I/O thread blocks nor a second thread waits for this one. The
  // calls above made from inside the job run at once, without a hand-off. job must not throw.
  // After job the instance may collect its garbage (Runtime::Tidy), off the run's path once job
  // has handed its result back.
  void Post(std::function<void()> job);
  // Whether the caller is the instance's thread.
  bool OnThread() const;
  // Calls handed to the instance's thread from other threads so far (each Post, and each call above
  // made from another thread).
  uint64_t HandOffs() const;
  // Bytes of the instance's script heap now.
  size_t HeapBytes();

  // How long an instance waits without a call before it collects its garbage and hands empty
  // memory back: a node keeps up to its bound of instances, and one that serves no call would
  // otherwise keep what its last calls left until a later call filled its heap to the next
  // collection.
  static constexpr std::chrono::milliseconds kIdleCollectAfter{1000};

  struct Impl;

 private:
  Instance(std::shared_ptr<Program> program, std::unique_ptr<Impl> impl);
  Result<codec::Value> Call(MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet, bool noneOk);
  std::shared_ptr<Program> program_;
  std::unique_ptr<Impl> impl_;
};

using FillInput = hostbind::FillInput;

struct EvalOptions {
  std::chrono::seconds timeout{60};  // debugTimeoutSecond
  Env env;
  FillInput fill;  // behind the script's CmdUidKsuidInfoWatchuidRequ
};

// Receives the text of an evaluation's log, piece by piece, on the run's thread.
using LogSink = hostbind::LogSink;

// The one-shot evaluation run of "/eval": a fresh interpreter runs src, then its global main(in);
// everything the run says goes to log (the session's own Log lines go wherever the session sends
// them: the same log, for an evaluation session). Host errors raised by the script's calls are
// raised again here, after the cost line was written.
void RunJS(const std::string& src, const LogSink& log, const std::shared_ptr<modbridge::Input>& in,
           const EvalOptions& opt);
// RunJS on a thread of its own, for callers that must not block (a handler on an I/O thread):
// returns at once; done is called on that thread when the run ends, with the host error it raised
// or null. The caller keeps in, log's target and opt's captures alive until then.
void StartJS(std::string src, LogSink log, std::shared_ptr<modbridge::Input> in, EvalOptions opt,
             std::function<void(std::exception_ptr)> done);
// The same, appending to a text.
void RunJS(const std::string& src, std::string& log, const std::shared_ptr<modbridge::Input>& in,
           const EvalOptions& opt);

// Called at process exit, before the interpreter library stops, while instances still live: lets
// go of those a process keeps for its lifetime (the api's installed bundle), since the library
// cannot stop with contexts alive and the process would crash on its way out.
void SetReleaseAtExit(std::function<void()> release);

}  // namespace quorbex::api::js
