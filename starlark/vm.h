// The Starlark machine: threads, calls and the interpreter of compiled functions.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "starlark/program.h"
#include "starlark/value.h"

namespace quorbex::starlark {

// An active Starlark frame (for tracebacks and the recursion rule).
struct Frame {
  const Funcode* code;
  uint32_t pc;
};

// A bump allocator of value slots for the frames of one thread (last in, first out).
class SlotStack {
 public:
  Value* Alloc(size_t n);
  void Free(Value* p, size_t n);
  ~SlotStack();

 private:
  struct Chunk {
    Value* mem;
    size_t size, used;
  };
  std::vector<Chunk> chunks_;
  size_t cur_ = 0;
};

class Thread {
 public:
  Thread();
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Called by print(); the default writes the line to standard error.
  std::function<void(Thread&, std::string_view)> print;
  // Runs a load statement's module and returns its exports (a dict or module value); unset means
  // the application has no loader.
  std::function<Value(Thread&, std::string_view module)> load;
  // Maximum number of steps (loop iterations and calls); 0 for no limit.
  uint64_t max_steps = 0;
  // A host's scheduler: called every kPeriodicSteps steps while set (at a loop back-edge or a
  // call, between instructions), e.g. to let other work of the OS thread run.
  void (*periodic)() = nullptr;
  static constexpr uint32_t kPeriodicSteps = 128;
  // The stack the outermost call runs on when it is not the OS thread's own (a fiber's): sets the
  // lowest usable address and the size, or returns false for the OS thread's stack.
  bool (*stack_of)(char** lowest, size_t* size) = nullptr;

  // Cancels the thread from any thread: it stops at its next loop back-edge or call with
  // "Starlark computation cancelled: REASON". The first reason given is kept.
  void Cancel(std::string_view reason);
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Bounds what the thread's runs may hold (see Heap): past it the run fails with memory_error at
  // the next back-edge, call or check of a built-in, and so does every later run of the thread.
  void SetMemoryLimit(size_t bytes) { heap_.SetMemoryLimit(bytes, &cancelled_); }
  bool OverMemory() const { return heap_.over(); }
  std::string memory_error = "memory limit exceeded";
  // Fails as a back-edge would when the thread was cancelled or is over its memory bound.
  void CheckStop() {
    if (cancelled_.load(std::memory_order_relaxed)) FailCancelled();
  }

  // Calls a callable value.
  Value Call(const Value& fn, const CallArgs& args);
  Value Call(const Value& fn, std::vector<Value> pos = {}, std::vector<std::pair<std::string, Value>> kw = {});

  Heap& heap() { return heap_; }
  const std::vector<Frame*>& frames() const { return frames_; }

  // Internal: the interpreter.
  Value RunFunction(Function* fn, const CallArgs& args);
  // Internal: a bound-method object that a call has finished with (receiver dropped), reused by
  // the next method binding instead of a new allocation.
  Value spare_method;

 private:
  friend struct Interp;
  void CheckStep() {
    if (cancelled_.load(std::memory_order_relaxed) || max_steps) CheckStepSlow();
    if (periodic && --periodic_left_ == 0) Periodic();
  }
  void CheckStepSlow();
  void Periodic();
  void MeasureStack(char* here);
  [[noreturn]] void FailCancelled();
  void Snapshot(Error& e);
  Heap heap_;
  // Bound-method objects for the calls of methods on built-in types, one per method, reused.
  std::vector<Value> method_spares_;
  SlotStack slots_;
  std::vector<Frame*> frames_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::string reason_;
  uint64_t steps_ = 0;
  uint32_t periodic_left_ = kPeriodicSteps;
  char* stack_base_ = nullptr;
  size_t stack_budget_ = 0;
};

// One run of a program: its module (constants and globals) after the top level.
class Run {
 public:
  // predeclared: a dict from name to value (or unset for none).
  Run(std::shared_ptr<const Program> prog, Value predeclared);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Runs the top level on th. Throws Error.
  Value Init(Thread& th);
  // Freezes every global.
  void FreezeGlobals();
  // The global of that name, or unset (also when the top level never assigned it).
  Value Global(std::string_view name) const;
  Module* module() const { return module_; }

 private:
  Module* module_;
};

// The process-wide universe: built-in functions and the json and math modules.
const Value* Universe(std::string_view name);
// Adds a name to the universe; only before any program runs.
void SetUniversal(std::string name, Value v);
std::vector<std::string> UniverseNames();

}  // namespace quorbex::starlark
