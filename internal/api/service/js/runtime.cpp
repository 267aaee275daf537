#include "internal/api/service/js/runtime.h"

#include <js/BuildId.h>
#include <js/CharacterEncoding.h>
#include <js/HelperThreadAPI.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <iostream>
#include <mutex>
#include <vector>

#include "common/rpc/iopool.h"
#include "internal/api/global/myrand.h"
#include "internal/api/scriptpool.h"
#include "internal/api/service/hostbind/records.h"

namespace quorbex::api::js {

namespace {

std::atomic<int> g_live{0};  // contexts alive

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Compiled bundles are kept in the interpreter's transcoding form, which is stamped with a build
// identity; the library it was made with is the one that reads it, in this process.
bool BuildId(JS::BuildIdCharVector* id) {
  static constexpr char kId[] = "quorbex-mozjs-102";
  return id->append(kId, sizeof kId - 1);
}

size_t HelperThreads() { return std::clamp<size_t>(rpc::UsableCores(), 1, 8); }
constexpr size_t kHelperStack = size_t{2} << 20;

std::mutex& ReleaseMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void()>& ReleaseAtExit() {
  static auto* f = new std::function<void()>;
  return *f;
}

// The library's background work (parts of each collection, off-thread compiles) runs on threads
// that start when there is some and end when idle, rather than on its own pool, whose threads (one
// per core) all stay for the process's life. A task handed over is run by whichever thread of the
// pool takes it; the library says how many it may hand over at once.
void DispatchHelperTask(JS::DispatchReason) {
  static auto* pool =
      new api::ScriptPool(static_cast<int>(HelperThreads()), std::chrono::seconds(2), "js-helper", kHelperStack);
  pool->Post([] { JS::RunHelperThreadTask(); });
}

void EnsureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!JS_Init()) {
      std::fprintf(stderr, "js: the interpreter failed to initialise\n");
      std::abort();
    }
    JS::SetProcessBuildIdOp(&BuildId);
    // Before the first context, which would start the library's own pool.
    JS::SetHelperThreadTaskCallback(&DispatchHelperTask, HelperThreads(), kHelperStack);
    // The library's helper threads must be stopped before its static objects go, or the process
    // crashes on its way out; that is only allowed once every context is gone, so whatever still
    // keeps instances (the api's installed bundle) lets them go first.
    std::atexit([] {
      std::function<void()> release;
      {
        std::lock_guard lk(ReleaseMu());
        release = ReleaseAtExit();
      }
      if (g_live.load() != 0 && release) release();
      if (g_live.load() == 0) JS_ShutDown();
    });
  });
}

// The interpreter's own library code (self-hosted code) is parsed once per process and kept in its
// encoded form, which every later context decodes instead of parsing it again: the parse was most
// of an instance's build, and the dispatch builds one per concurrent request. The encoded bytes
// must live until the library stops, so they are never freed.
std::atomic<const std::vector<uint8_t>*> g_selfHosted{nullptr};

bool KeepSelfHosted(JSContext*, JS::SelfHostedCache bytes) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (!g_selfHosted.load(std::memory_order_relaxed))
    g_selfHosted.store(new std::vector<uint8_t>(bytes.begin(), bytes.end()), std::memory_order_release);
  return true;
}

bool InitSelfHosted(JSContext* cx) {
  if (const std::vector<uint8_t>* kept = g_selfHosted.load(std::memory_order_acquire))
    return JS::InitSelfHostedCode(cx, JS::SelfHostedCache(kept->data(), kept->size()));
  // Contexts made before the first parse ended parse on their own; the first to end keeps its bytes.
  return JS::InitSelfHostedCode(cx, nullptr, &KeepSelfHosted);
}

// An allocation failed for good (past the heap's bound): the script may catch the error it gets,
// so the run is interrupted too, which it cannot.
void OnOutOfMemory(JSContext* cx, void*) {
  Runtime* rt = Runtime::From(cx);
  if (!rt) return;
  rt->out_of_memory = true;
  rt->stop = true;
  JS_RequestInterruptCallback(cx);
}

size_t UsableSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

// The bytes the context's heap holds: its cells and the memory they own outside the collected
// heap (elements of large arrays, characters of long strings, array buffers), which the heap's
// own bound does not see. It walks the heap, so it runs only after a full collection.
size_t HeldBytes(JSContext* cx, JS::HandleObject global) {
  JS::TabSizes sizes;
  if (!JS::AddSizeOfTab(cx, global, &UsableSize, nullptr, &sizes)) {
    JS_ClearPendingException(cx);
    return 0;
  }
  return sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
}

// After a full collection the next interrupt check measures the heap.
void OnGC(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status != JSGC_END) return;
  Runtime* rt = Runtime::From(cx);
  if (!rt || rt->out_of_memory) return;
  rt->measure_due = true;
  JS_RequestInterruptCallback(cx);
}

bool OnInterrupt(JSContext* cx) {
  Runtime* rt = Runtime::From(cx);
  if (rt && rt->measure_due) {
    rt->measure_due = false;
    if (HeldBytes(cx, rt->global()) > rt->max_bytes()) {
      rt->out_of_memory = true;
      rt->stop = true;
    }
  }
  if (rt && rt->stop.load()) {
    rt->interrupted = true;
    return false;  // ends the run; no script handler can catch it
  }
  return true;
}

// Math.random draws from the process random source shared by every engine.
bool MathRandom(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setDouble(global::MyRand().Float64());
  return true;
}

// One allocation, straight into the text (a script's strings may hold NUL too).
std::string Utf8(JSContext* cx, JSString* s) {
  JSLinearString* lin = JS_EnsureLinearString(cx, s);
  if (!lin) throw ScriptPending{};
  std::string out(JS::GetDeflatedUTF8StringLength(lin), '\0');
  out.resize(JS::DeflateStringToUTF8Buffer(lin, mozilla::Span<char>(out.data(), out.size())));
  return out;
}

}  // namespace

void SetReleaseAtExit(std::function<void()> release) {
  std::lock_guard lk(ReleaseMu());
  ReleaseAtExit() = std::move(release);
}

Runtime::Runtime(size_t maxBytes) {
  EnsureInit();
  max_bytes_ = std::min<size_t>(maxBytes ? maxBytes : hostbind::kDefaultScriptMemory, UINT32_MAX);
  cx_ = JS_NewContext(static_cast<uint32_t>(max_bytes_));
  if (!cx_) {
    init_error_ = Error("js: cannot make an interpreter context");
    return;
  }
  ++g_live;
  // A process keeps as many contexts as it has calls in flight, each with its own heap; the
  // library's default budgets suit one browser tab, and dozens of contexts each filling them
  // before their first collection add up to gigabytes. A small bundle's heap is a few MB, and
  // collecting it costs about a millisecond, once every few thousand calls at these budgets.
  JS_SetGCParameter(cx_, JSGC_MAX_NURSERY_BYTES, uint32_t{1} << 20);
  JS_SetGCParameter(cx_, JSGC_ALLOCATION_THRESHOLD, 4);   // MB of script heap
  JS_SetGCParameter(cx_, JSGC_MALLOC_THRESHOLD_BASE, 4);  // MB of memory its objects hold
  JS_SetNativeStackQuota(cx_, kStackQuota);
  ::js::UseInternalJobQueues(cx_);
  if (!InitSelfHosted(cx_)) {
    init_error_ = Error("js: cannot initialise the interpreter's built-in code");
    return;
  }
  JS_SetContextPrivate(cx_, this);
  JS_AddInterruptCallback(cx_, &OnInterrupt);
  JS::SetOutOfMemoryCallback(cx_, &OnOutOfMemory, nullptr);
  JS_SetGCCallback(cx_, &OnGC, nullptr);
  JS::RealmOptions options;
  // A collection would otherwise throw away the compiled code of every function not running at
  // that moment: each instance then compiled its bundle again after every collection, and each
  // compile toggles the code pages' protection, which every processor running one of the
  // process's threads has to hear of.
  options.creationOptions().setPreserveJitCode(true);
  global_ = new JS::PersistentRootedObject(
      cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!*global_) {
    init_error_ = Error("js: cannot make the global object");
    return;
  }
  realm_ = JS::EnterRealm(cx_, *global_);
  if (!JS::InitRealmStandardClasses(cx_)) {
    init_error_ = Error("js: cannot set up the standard classes");
    return;
  }
  JS::RootedValue math(cx_);
  if (!JS_GetProperty(cx_, *global_, "Math", &math) || !math.isObject()) {
    init_error_ = Error("js: no Math object");
    return;
  }
  JS::RootedObject m(cx_, &math.toObject());
  if (!JS_DefineFunction(cx_, m, "random", &MathRandom, 0, 0)) init_error_ = Error("js: cannot set Math.random");
}

Runtime::~Runtime() {
  if (!cx_) return;
  protos_.clear();
  run_bound_.reset();
  if (realm_) JS::LeaveRealm(cx_, realm_);
  delete global_;
  JS_DestroyContext(cx_);
  --g_live;
}

void Runtime::DrainJobs() {
  ::js::RunJobs(cx_);
  // A job's own failure was reported by the queue; nothing waits for it.
  JS_ClearPendingException(cx_);
  if (host_error) {
    std::exception_ptr e = std::move(host_error);
    host_error = nullptr;
    std::rethrow_exception(e);
  }
}

Error Runtime::Failure() {
  if (host_error) {
    JS_ClearPendingException(cx_);
    std::exception_ptr e = std::move(host_error);
    host_error = nullptr;
    std::rethrow_exception(e);
  }
  if (out_of_memory) {
    JS_ClearPendingException(cx_);
    return Error(hostbind::MemoryLimitText(max_bytes_));
  }
  if (JS_IsExceptionPending(cx_)) return Error(ExceptionText());
  if (interrupted) return Error("script timeout");
  return Error("script stopped");
}

Error Runtime::Call(JS::HandleValue fn, const JS::HandleValueArray& args, JS::MutableHandleValue rval) {
  Error err;
  if (!JS::Call(cx_, JS::UndefinedHandleValue, fn, args, rval)) err = Failure();
  if (!interrupted) DrainJobs();
  return err;
}

Error Runtime::Evaluate(const std::string& src) {
  JS::CompileOptions opts(cx_);
  opts.setFileAndLine("", 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx_, src.data(), src.size(), JS::SourceOwnership::Borrowed)) return Failure();
  JS::RootedValue rval(cx_);
  Error err;
  if (!JS::Evaluate(cx_, opts, text, &rval)) err = Failure();
  if (!interrupted) DrainJobs();
  return err;
}

Error Runtime::Execute(JS::HandleScript script) {
  JS::RootedValue rval(cx_);
  Error err;
  if (!JS_ExecuteScript(cx_, script, &rval)) err = Failure();
  if (!interrupted) DrainJobs();
  return err;
}

std::string Runtime::ExceptionText() {
  JS::ExceptionStack es(cx_);
  if (!JS::StealPendingExceptionStack(cx_, &es)) return "unknown error";
  JS::RootedValue exn(cx_, es.exception());
  std::string where;
  if (exn.isObject()) {
    JS::RootedObject o(cx_, &exn.toObject());
    if (JSErrorReport* rep = JS_ErrorFromException(cx_, o); rep && rep->lineno)
      where = " at " + std::to_string(rep->lineno) + ":" + std::to_string(rep->column + 1);
  }
  JSString* s = JS::ToString(cx_, exn);
  if (!s) {
    JS_ClearPendingException(cx_);
    return "uncaught exception" + where;
  }
  try {
    return Utf8(cx_, s) + where;
  } catch (const ScriptPending&) {
    JS_ClearPendingException(cx_);
    return "uncaught exception" + where;
  }
}

Error Runtime::SetBuiltinAndG(const Env& env) {
  auto builtin = env.builtin ? env.builtin : std::make_shared<const hostbind::Builtin>();
  JS::RootedValue v(cx_);
  if (!ToJS(cx_, hostbind::WrapBuiltin(builtin), &v) || !JS_DefineProperty(cx_, global(), "Builtin", v, 0)) {
    Error e = Failure();
    std::cout << "set Builtin err: " << e.text() << std::endl;
    return e;
  }
  codec::Value g = env.G.is_null() ? codec::Value(codec::Map{}) : env.G;
  if (!ToJS(cx_, g, &v) || !JS_DefineProperty(cx_, global(), "G", v, 0)) {
    Error e = Failure();
    std::cout << "set G err: " << e.text() << std::endl;
    return e;
  }
  return {};
}

void Runtime::CollectIdle() {
  JS::PrepareForFullGC(cx_);
  JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
}

void Runtime::Tidy() {
  const size_t now = HeapBytes();
  if (++runs_since_tidy_ < kTidyRuns && now < heap_after_tidy_ + kTidyGrowth) return;
  JS::PrepareForFullGC(cx_);
  JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
  runs_since_tidy_ = 0;
  heap_after_tidy_ = HeapBytes();
}

size_t Runtime::HeapBytes() const { return JS_GetGCParameter(cx_, JSGC_BYTES); }

std::string ToText(JSContext* cx, JS::HandleValue v) {
  if (v.isString()) return Utf8(cx, v.toString());
  JSString* s = JS::ToString(cx, v);
  if (!s) throw ScriptPending{};
  return Utf8(cx, s);
}

}  // namespace quorbex::api::js
