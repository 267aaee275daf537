/*
 * Runs Starlark in two ways. For an installed bundle, Instance::New runs the decoded program's top
 * level on an interpreter thread of its own and freezes the globals; GetMain then finds a module's
 * `main`, and Main or Protect calls it. RunStarlark instead compiles a source text, runs it once
 * on a temporary interpreter thread under a time limit, and reports through a log. In both, a
 * Heap::Scope on the thread's heap is open before script values are made, and a RunScope covers
 * the script code while it runs.
 */
#include "internal/api/service/starlark/engine.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "internal/api/db/dboperate.h"
#include "internal/api/service/fiber/iofiber.h"
#include "internal/api/service/hostbind/limits.h"
#include "internal/api/service/starlark/compile.h"
#include "starlark/lib/time.h"

namespace quorbex::api::starlark {

namespace {

// Keeps a script function behind the engine-neutral MainFunc. The value belongs to its instance's
// heap, so it must be released before that heap goes.
struct StarMain final : api::script::MainFunc {
  explicit StarMain(sl::Value f) : fn(std::move(f)) {}
  sl::Value fn;
};

bool Callable(const sl::Value& v) { return v.kind() == sl::Kind::kFunction || v.kind() == sl::Kind::kBuiltin; }

// Rethrows the exception to get at its text; one not derived from std::exception has none to offer
// and gives "unknown error".
std::string RaisedText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Callers that arrive during the first call wait until it has finished, so none of them goes on to
// run a script without `time`.
void InitStarlark() {
  static std::once_flag once;
  std::call_once(once, [] { sl::SetUniversal("time", starlib::TimeModule()); });
}

Result<std::shared_ptr<const sl::Program>> CompileStarlark(const std::string* main) {
  if (!main) return Error("main bytes is nil");
  std::string err;
  auto prog = sl::Decode(*main, &err);
  if (!prog) return Error(err);
  return prog;
}

namespace {
// Builds a new module tree on each call: MakeGlobalThis wraps one as an install's shared value,
// while RunStarlark makes another for its own run.
sl::Value GlobalThisValue(const Env& env) {
    auto* g = new sl::ModuleValue("starlarkGlobal");
    sl::Value gv = sl::Value::Adopt(g);
    // The builtin record shows only its functions: a module without a name.
    auto b = env.builtin ? env.builtin : std::make_shared<const hostbind::Builtin>();
    sl::Value bv = ToStarlark(hostbind::WrapBuiltin(b));
    sl::Value mod = sl::Value::Adopt(new sl::ModuleValue(""));
    for (const auto& [k, v] : sl::As<sl::ModuleValue>(bv)->members) sl::As<sl::ModuleValue>(mod)->Set(k, v);
    g->Set("Builtin", mod);
    // A `G` that is not a map becomes an empty dict, so scripts can read `globalThis.G` without
    // testing for it.
    g->Set("G", env.G.is_map() ? ToStarlark(env.G) : sl::MakeDict());
    return gv;
}
}  // namespace

std::shared_ptr<const SharedValue> MakeGlobalThis(const Env& env) {
  return std::make_shared<const SharedValue>([&] { return GlobalThisValue(env); });
}

// ---------------------------------------------------------------- instances

namespace {
// An instance may run on a fiber of an I/O thread: it gives the thread to the other connections
// now and then (at loop back-edges and calls, once its slice is used up), and its depth limit is
// measured against the fiber's stack.
void ShareThread(sl::Thread& th) {
  th.periodic = &api::fiber::YieldIfDue;
  th.stack_of = &api::fiber::CurrentStack;
}
}  // namespace

Instance::Instance(std::shared_ptr<const Program> p) : program_(std::move(p)) { ShareThread(th_); }

// The cached functions and the run hold values of this thread's heap. Default member destruction
// would also drop them before th_, but without that heap being the current one.
Instance::~Instance() {
  sl::Heap::Scope hs(&th_.heap());
  mains_.clear();
  run_.reset();
}

// The memory limit is set before the first value is made, so the top level counts against it too.
// Whatever Init throws becomes an error: a script error keeps its own text, another exception gets
// the prefix "panic: ".
Result<std::unique_ptr<Instance>> Instance::New(std::shared_ptr<const Program> program) {
  InitStarlark();
  std::unique_ptr<Instance> inst(new Instance(program));
  const size_t limit = program->memoryLimit;
  inst->th_.SetMemoryLimit(limit);
  inst->th_.memory_error = hostbind::MemoryLimitText(limit);
  sl::Heap::Scope hs(&inst->th_.heap());
  sl::Value pre = sl::MakeDict();
  sl::DictSet(pre, sl::MakeString("globalThis"), program->globalThis->value());
  inst->run_ = std::make_unique<sl::Run>(program->code, pre);
  try {
    RunScope scope(inst->th_);
    inst->run_->Init(inst->th_);
  } catch (const sl::Error& e) {
    return Error(e.msg);
  } catch (...) {
    return Error("panic: " + RaisedText(std::current_exception()));
  }
  // Freezing has to wait until Init is done, because the top level still binds and changes
  // globals. Afterwards a call that appends to a module-level list fails.
  inst->run_->FreezeGlobals();
  return inst;
}

// Only successful lookups are cached; a failed one is repeated on the next call. The returned
// pointer is owned by mains_, which drops nothing before the destructor, so it is valid as long as
// the instance and must not be freed by the caller.
Result<api::script::MainFunc*> Instance::GetMain(const std::string& moduleName) {
  if (auto it = mains_.find(moduleName); it != mains_.end()) return it->second.get();
  sl::Heap::Scope hs(&th_.heap());
  sl::Value exports = run_->Global("module2exports");
  // Unset means the top level did not bind the name, which is a different error from binding it to
  // something other than a dict.
  if (exports.unset()) return Error("CodeNoFoundModule" + moduleName);
  if (exports.kind() != sl::Kind::kDict) return Error("module2exports is not dict");
  try {
    bool found = false;
    sl::Value mod = sl::DictGet(exports, sl::MakeString(moduleName), &found);
    if (!found) return Error("not found moduleName");
    if (mod.kind() != sl::Kind::kDict) return Error("moduleName is not dict");
    sl::Value fn = sl::DictGet(mod, sl::MakeString("main"), &found);
    if (!found) return Error("CodeNotFoundMain");
    if (!Callable(fn)) return Error("CodeMainIsntFunc");
    auto m = std::make_unique<StarMain>(std::move(fn));
    // Taken before the move, which leaves `m` empty.
    auto* p = m.get();
    mains_.emplace(moduleName, std::move(m));
    return static_cast<api::script::MainFunc*>(p);
  } catch (const sl::Error& e) {
    return Error(e.msg);
  }
}

// `fn` must come from GetMain of this instance, since the cast is unchecked and the function lives
// on this heap. The input's Json is overwritten with the install's configuration, or emptied when
// there is none. Only script errors are caught; a host exception passes through to the caller.
api::script::MainResult Instance::Main(api::script::MainFunc& fn, const std::shared_ptr<modbridge::Input>& input,
                                       bool haveRet) {
  auto& f = static_cast<StarMain&>(fn);
  input->Json = program_->config ? HoldShared(program_->config) : codec::Value();
  api::script::MainResult out;
  RunScope scope(th_);
  sl::Heap::Scope hs(&th_.heap());
  try {
    sl::Value r = th_.Call(f.fn, {LazyInput(input)});
    // The conversion stays inside the try because it can fail as well, for example on a list that
    // contains itself. Without haveRet it is skipped, so such a result is then no error.
    if (haveRet) out.value = ToHost(r, kInt64, &th_);
  } catch (const sl::Error& e) {
    out.error = Error(e.msg);
  }
  return out;
}

// Unlike Main, this leaves the input's Json as the caller set it, passes an eagerly converted
// input, and turns host exceptions into errors too.
Result<codec::Value> Instance::Protect(api::script::MainFunc& fn, const std::shared_ptr<modbridge::Input>& input) {
  auto& f = static_cast<StarMain&>(fn);
  RunScope scope(th_);
  sl::Heap::Scope hs(&th_.heap());
  try {
    sl::Value in = ToStarlark(hostbind::WrapInput(input));
    sl::Value r = th_.Call(f.fn, {in});
    return ToHost(r, kInt64, &th_);
  } catch (const sl::Error& e) {
    return Error(e.msg);
  } catch (...) {
    return Error("panic: " + RaisedText(std::current_exception()));
  }
}

// The closure shares ownership of the program, so it can go on building instances after the caller
// has dropped its own pointer.
api::script::Builder MakeBuilder(std::shared_ptr<const Program> program) {
  return [program]() -> Result<std::unique_ptr<api::script::Instance>> {
    auto inst = Instance::New(program);
    if (!inst.ok()) return inst.error();
    return std::unique_ptr<api::script::Instance>(std::move(inst).value());
  };
}

// ---------------------------------------------------------------- evaluation

namespace {

// The predeclared CmdUidKsuidInfoWatchuidRequ of an evaluation.
struct FillHolder final : sl::HostValue {
  std::string TypeName() const override { return "func"; }
  // Points into the caller's EvalOptions, which must outlive the run.
  const hostbind::FillInput* fill = nullptr;
  std::chrono::steady_clock::time_point deadline;
};

// Takes up to five texts and then a request dict. A missing or non-string text becomes empty, and
// the dict counts only in sixth place: with three strings and a dict, the dict's slot reads as
// empty text and the request stays empty.
sl::Value CallFill(sl::Thread& th, sl::Builtin& b, const sl::CallArgs& a) {
  auto* h = static_cast<FillHolder*>(b.recv.obj());
  std::string text[5];
  for (size_t i = 0; i < 5; ++i) {
    if (i < a.npos && sl::IsString(a.pos[i])) text[i] = sl::StrOf(a.pos[i]);
  }
  codec::Map requ;
  if (a.npos > 5) {
    codec::Value r = ToHost(a.pos[5], kInt64, &th);
    if (r.is_map()) requ = r.as_map();
  }
  if (!h->fill || !*h->fill) sl::Fail(b.name + ": not available here");
  (*h->fill)(text[0], text[1], text[2], text[3], text[4], std::move(requ), h->deadline);
  return sl::None();
}

// Cancels a thread when the limit passes, unless stopped first.
class Limit {
 public:
  // wait_for returns the predicate's value, so false means the time ran out with done_ still
  // unset; a spurious wake-up just resumes the wait.
  Limit(sl::Thread& th, std::chrono::milliseconds d) : task_([this, &th, d] {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [this] { return done_; })) th.Cancel("script timeout");
  }) {}
  // done_ changes under the mutex so the waiting task cannot miss it. The join makes sure that the
  // task no longer touches the interpreter thread once this destructor returns.
  ~Limit() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    task_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because the task starts at construction and uses the members above it at once.
  std::thread task_;
};

}  // namespace

// Each failure handled here writes one line and ends the run. Failures before `main` is called
// leave neither a run line nor a cost line.
void RunStarlark(const std::string& src, const LogSink& log, const std::shared_ptr<modbridge::Input>& in,
                 const EvalOptions& opt) {
  InitStarlark();
  auto line = [&](const std::string& t) { log(t + "\n"); };
  sl::Thread th;
  th.SetMemoryLimit(opt.env.memoryLimit);
  th.memory_error = hostbind::MemoryLimitText(opt.env.memoryLimit);
  sl::Heap::Scope hs(&th.heap());
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  // Declared after `th`, so it is destroyed first and its task has ended before the interpreter
  // thread goes. The time starts before compilation, which therefore uses up part of the limit.
  Limit limit(th, opt.timeout);

  sl::Value pre = sl::MakeDict();
  sl::DictSet(pre, sl::MakeString("globalThis"), GlobalThisValue(opt.env));  // this run's own
  auto* fh = new FillHolder();
  fh->fill = &opt.fill;
  fh->deadline = deadline;
  sl::DictSet(pre, sl::MakeString("CmdUidKsuidInfoWatchuidRequ"),
              sl::MakeBuiltin("CmdUidKsuidInfoWatchuidRequ", &CallFill, sl::Value::Adopt(fh)));

  auto prog = CompileSource(src);
  if (!prog.ok()) {
    line(prog.error().text());
    return;
  }
  RunScope scope(th);
  sl::Run run(prog.value(), pre);
  try {
    run.Init(th);
  } catch (const sl::Error& e) {
    line(e.msg);
    return;
  }
  run.FreezeGlobals();
  sl::Value main = run.Global("main");
  if (main.unset()) {
    line("not found main");
    return;
  }
  if (!Callable(main)) {
    line("main isn't callable");
    return;
  }
  // Placed after the checks and before the call, so that its destructor writes the cost line on
  // each exit from here on, including a host exception leaving `main`.
  hostbind::CostGuard cost(log);
  log(hostbind::kRunLine);
  sl::Value r;
  try {
    r = th.Call(main, {LazyInput(in)});
  } catch (const sl::Error& e) {
    line(e.msg);
    return;
  }
  log(hostbind::kReturnLine);
  codec::Value host;
  // The return line is already out at this point, so a result that cannot be converted shows its
  // error below that line.
  try {
    host = ToHost(r, kInt64, &th);
  } catch (const sl::Error& e) {
    line(e.msg);
    return;
  }
  auto text = hostbind::IndentedJSON(host);
  line(text.ok() ? text.value() : text.error().text());
}

}  // namespace quorbex::api::starlark
