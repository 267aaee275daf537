#pragma once
// One SpiderMonkey context with its global, made and used on one thread (worker.h), and the
// bridge between host values and script values. Internal to the engine: only its .cpp files
// include the interpreter's headers.
#include <jsapi.h>
#include <js/Array.h>
#include <js/GCVector.h>
#include <js/MemoryFunctions.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <jsfriendapi.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/hostbind/hostbind.h"
#include "internal/api/service/hostbind/limits.h"
#include "internal/api/service/js/engine.h"

namespace quorbex::api::js {

// Thrown by host code after a script function it called failed with an exception, which stays
// pending in the context for the script that called the host to see.
struct ScriptPending {};
// Thrown by host code after a script function it called ended without an exception: interrupted,
// or a host error was stored on the way.
struct ScriptStopped {};

// A value that cannot become a host value (too deep, or refers to itself).
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Runtime {
 public:
  // Native stack the interpreter may use on its thread (the thread has Worker::kStackBytes).
  static constexpr size_t kStackQuota = size_t{12} << 20;

  // maxBytes bounds the context's heap (at most 4 GiB); a run that passes it fails with
  // MemoryLimitText, which no script handler can catch, and the runtime is spent.
  explicit Runtime(size_t maxBytes = hostbind::kDefaultScriptMemory);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime* From(JSContext* cx) { return static_cast<Runtime*>(JS_GetContextPrivate(cx)); }

  // Empty when the context was made; else why not.
  const Error& init_error() const { return init_error_; }
  JSContext* cx() const { return cx_; }
  JS::HandleObject global() const { return *global_; }

  // The engine part that owns this runtime (its module table), for the natives.
  void* owner = nullptr;
  // A host error raised inside a native: the run ends uncatchably and it is raised again.
  std::exception_ptr host_error;
  // Set by a time limit before it interrupts the context.
  std::atomic<bool> stop{false};
  bool interrupted = false;
  // Set when an allocation failed at the heap's bound: the run stops at once and the context is
  // not used for another run.
  bool out_of_memory = false;
  // A full collection ended: the next interrupt check measures what the heap holds.
  bool measure_due = false;
  size_t max_bytes() const { return max_bytes_; }

  // An outermost call of fn with this undefined; promise jobs are drained after it. A host error
  // raised meanwhile is raised again here.
  Error Call(JS::HandleValue fn, const JS::HandleValueArray& args, JS::MutableHandleValue rval);
  // Compiles and runs src as a non-strict script named "", then drains jobs.
  Error Evaluate(const std::string& src);
  // Runs an instantiated script, then drains jobs.
  Error Execute(JS::HandleScript script);
  // After a call returned false: rethrows a stored host error, else the failure's text.
  Error Failure();
  // The pending exception's text ("Error: no gold at 3:9"); clears it.
  std::string ExceptionText();

  // A full collection that also hands the heap's empty chunks back (the step of an idle instance).
  void CollectIdle();
  // After a posted run, once its reply is on its way: a full collection when the heap grew by
  // kTidyGrowth since the last one or kTidyRuns runs went by. A run's host wrappers have finalizers,
  // so they live in the collected heap, not the nursery, and only a full collection frees them; at
  // the collector's own pace every instance of a node would fill its whole allowance first.
  void Tidy();
  static constexpr size_t kTidyGrowth = size_t{1} << 20;
  static constexpr unsigned kTidyRuns = 256;
  // Bytes of the context's script heap now.
  size_t HeapBytes() const;

  // Sets the globals `Builtin` and `G`; on failure prints the diagnostic line.
  Error SetBuiltinAndG(const Env& env);

  // The prototype of a described class in this context, made on first use.
  JSObject* Proto(const hostbind::ClassDesc& c);

  // One run of a main with its input, for as long as this lives. When it ends, the wrappers of
  // the run's input and of its request builders made meanwhile are cut loose from their host
  // values: a script that kept one in a global finds a dead wrapper in the next run (the error
  // "... called on something that is no host record (or one of a finished run)"), not the
  // finished data session, whose memory the collector does not see and would otherwise keep until
  // its next full collection, which a small heap reaches late.
  class Run {
   public:
    explicit Run(Runtime& rt);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    Runtime& rt_;
    size_t mark_;
  };
  // Keeps a run-bound wrapper (convert.cpp) to be cut loose when the current run ends; false with
  // an exception pending.
  bool DetachAtRunEnd(JS::HandleObject wrapper);

 private:
  void DrainJobs();

  Error init_error_;
  size_t max_bytes_ = 0;
  JSContext* cx_ = nullptr;
  JS::PersistentRootedObject* global_ = nullptr;
  JS::Realm* realm_ = nullptr;
  std::unordered_map<const hostbind::ClassDesc*, std::unique_ptr<JS::PersistentRootedObject>> protos_;
  int run_depth_ = 0;
  size_t heap_after_tidy_ = 0;
  unsigned runs_since_tidy_ = 0;
  std::unique_ptr<JS::PersistentRootedVector<JSObject*>> run_bound_;
};

// Host value to script value; false with an exception pending on failure.
bool ToJS(JSContext* cx, const codec::Value& v, JS::MutableHandleValue out);
// Script value to host value. Functions become callables when functions is true (arguments of host
// methods), null otherwise (results). Throws ExportError, ScriptPending or ScriptStopped.
codec::Value ToHost(JSContext* cx, JS::HandleValue v, bool functions, int depth = 0);
// A text argument: JS ToString, as UTF-8. Throws ScriptPending.
std::string ToText(JSContext* cx, JS::HandleValue v);

// The configuration view as a proxy that never writes (configproxy.cpp).
bool MakeConfigProxy(JSContext* cx, std::shared_ptr<const hostbind::ConfigNode> node, JS::MutableHandleValue out);
// The node behind one of those proxies, or nullptr.
const hostbind::ConfigNode* ConfigOfProxy(JSObject* obj);

// Runs the body of a native: host exceptions never cross into the interpreter. Argument and export
// errors become script errors; any other exception is stored and ends the run uncatchably.
template <class F>
bool Guard(JSContext* cx, F&& f) {
  try {
    return f();
  } catch (const ScriptPending&) {
    return false;
  } catch (const ScriptStopped&) {
    return false;
  } catch (const hostbind::ArgError& e) {
    JS_ReportErrorUTF8(cx, "%s", e.what());
    return false;
  } catch (const ExportError& e) {
    JS_ReportErrorUTF8(cx, "%s", e.what());
    return false;
  } catch (...) {
    JS_ClearPendingException(cx);
    Runtime::From(cx)->host_error = std::current_exception();
    return false;
  }
}

}  // namespace quorbex::api::js
