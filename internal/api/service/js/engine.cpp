// Compiling a bundle, building instances (modules, factories, require) and calling mains.
#include <js/Transcoding.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <deque>
#include <iostream>

#include "common/base/log.h"
#include "internal/api/service/js/runtime.h"
#include "internal/api/service/js/worker.h"

namespace quorbex::api::js {

namespace {

// An assignment to an undeclared name works only in non-strict code. Standing before the bundle,
// this statement also keeps a "use strict" at the bundle's top from being a directive. It ends
// without a line break, so the bundle's line numbers hold, while columns on its first line sit 25
// further on.
constexpr std::string_view kPrefix = "define=HostGlobal.Define;";

// A registered module. Its values live on the C++ heap, where the collector would not find them,
// so persistent roots keep them alive and up to date when objects move.
struct Module {
  std::unique_ptr<JS::PersistentRootedObject> exports;
  std::vector<std::string> deps;                     // cleared once the factory ran
  std::unique_ptr<JS::PersistentRootedValue> factory;  // likewise
};

bool Define(JSContext* cx, unsigned argc, JS::Value* vp);
bool Require(JSContext* cx, unsigned argc, JS::Value* vp);

}  // namespace

struct Instance::Impl {
  Worker worker;  // declared first: outlives everything below, which it tears down
  std::unique_ptr<Runtime> rt;
  std::unordered_map<std::string, Module> modules;
  std::unique_ptr<JS::PersistentRootedValue> require;
  std::unordered_map<std::string, size_t> main_index;
  std::vector<std::unique_ptr<JS::PersistentRootedValue>> mains;

  // Persistent roots must go before their context, and the context must be destroyed on the thread
  // that made it, so all of this runs on the worker. The idle callback is removed first because it
  // uses rt. A Build that failed halfway ends here too: empty containers and null pointers are
  // fine.
  ~Impl() {
    worker.Run([this] {
      worker.SetIdle(std::chrono::milliseconds(0), nullptr);
      mains.clear();
      modules.clear();
      require.reset();
      rt.reset();
    });
  }

  Error Build(const Program& program, const Env& env);
  Error Order(std::vector<Module*>& order);
};

namespace {

// Relies on Build setting the runtime's owner before any script runs. Impl stays at one heap
// address, so the pointer holds for the instance's life.
Instance::Impl* ImplOf(JSContext* cx) { return static_cast<Instance::Impl*>(Runtime::From(cx)->owner); }

// Only records the module; its factory waits until Build knows the order. A bundle may therefore
// define modules before their dependencies. Arguments left out read as undefined and end in the
// ArgErrors below.
bool Define(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return Guard(cx, [&] {
    Instance::Impl* im = ImplOf(cx);
    std::string name = ToText(cx, args.get(0));
    Module m;
    bool is_array = false;
    JS::RootedObject deps(cx, args.get(1).isObject() ? &args.get(1).toObject() : nullptr);
    if (deps && !JS::IsArrayObject(cx, deps, &is_array)) return false;
    if (!is_array) throw hostbind::ArgError("define: the dependencies of " + name + " must be an array");
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx, deps, &n)) return false;
    JS::RootedValue e(cx);
    for (uint32_t i = 0; i < n; ++i) {
      if (!JS_GetElement(cx, deps, i, &e)) return false;
      m.deps.push_back(ToText(cx, e));
    }
    if (!args.get(2).isObject() || !JS::IsCallable(&args.get(2).toObject()))
      throw hostbind::ArgError("define: the factory of " + name + " must be a function");
    // The exports object exists from registration on and is never replaced by a factory, so
    // dependents and require share this one object and see whatever the factory puts on it.
    JS::RootedObject exports(cx, JS_NewPlainObject(cx));
    if (!exports) return false;
    m.exports = std::make_unique<JS::PersistentRootedObject>(cx, exports);
    m.factory = std::make_unique<JS::PersistentRootedValue>(cx, args.get(2));
    // A second define under the same name replaces the whole earlier entry, its exports object
    // included.
    im->modules.insert_or_assign(std::move(name), std::move(m));
    args.rval().setUndefined();
    return true;
  });
}

// require(names, resolve, reject): what bundlers emit inside a promise executor for a dynamic
// import. Failures of resolve or reject are logged and dropped.
bool Require(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return Guard(cx, [&] {
    Instance::Impl* im = ImplOf(cx);
    // Rejection is the default: fn, tag and text change together, and only a single name that is
    // registered turns the call into a resolve.
    JS::RootedValue fn(cx, args.get(2));
    JS::RootedValue arg(cx);
    const char* tag = "reject not 1";
    std::string text = "only support one module";
    bool is_array = false;
    uint32_t n = 0;
    JS::RootedObject names(cx, args.get(0).isObject() ? &args.get(0).toObject() : nullptr);
    if (names && !JS::IsArrayObject(cx, names, &is_array)) return false;
    if (is_array && !JS::GetArrayLength(cx, names, &n)) return false;
    if (is_array && n == 1) {
      JS::RootedValue e(cx);
      if (!JS_GetElement(cx, names, 0, &e)) return false;
      auto it = im->modules.find(ToText(cx, e));
      if (it != im->modules.end()) {
        fn = args.get(1);
        arg.setObject(**it->second.exports);
        tag = "resolve";
      } else {
        tag = "reject not found";
        text = "not found module";
      }
    }
    // Exports are always an object, so an undefined arg means that one of the rejections was
    // chosen and the message has to be passed instead.
    if (arg.isUndefined()) {
      JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
      if (!s) return false;
      arg.setString(s);
    }
    JS::RootedValue r(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(arg), &r)) {
      if (!JS_IsExceptionPending(cx)) return false;  // interrupted or a host error: the run ends
      std::string err = Runtime::From(cx)->ExceptionText();
      log::error().err(err).str("promise", tag).msg("api js promise err");
    }
    args.rval().setUndefined();
    return true;
  });
}

}  // namespace

// The result is a byte form of the compiled script, not a live one, so it outlasts the interpreter
// used here and each instance can decode it on its own thread.
Result<std::shared_ptr<Program>> CompileJS(const std::string* main) {
  if (!main) return Error("main bytes is nil");
  std::string src;
  src.reserve(kPrefix.size() + main->size());
  src.append(kPrefix).append(*main);
  Result<std::shared_ptr<Program>> out = Error("js: not compiled");
  Worker w;
  w.Run([&] {
    Runtime rt;
    if (rt.init_error()) {
      out = rt.init_error();
      return;
    }
    JSContext* cx = rt.cx();
    JS::CompileOptions opts(cx);
    opts.setFileAndLine("", 1);
    // Every function compiled now, once, rather than again in every instance on its first call.
    opts.setForceFullParse();
    JS::SourceText<mozilla::Utf8Unit> text;
    // Borrowed means the text is not copied: src must stay alive and unchanged until compilation
    // is over.
    if (!text.init(cx, src.data(), src.size(), JS::SourceOwnership::Borrowed)) {
      out = rt.Failure();
      return;
    }
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, opts, text);
    if (!stencil) {
      out = rt.Failure();
      return;
    }
    JS::TranscodeBuffer buf;
    if (JS::EncodeStencil(cx, stencil, buf) != JS::TranscodeResult::Ok) {
      JS_ClearPendingException(cx);
      out = Error("js: cannot keep the compiled bundle");
      return;
    }
    out = std::make_shared<Program>(std::vector<uint8_t>(buf.begin(), buf.end()));
  });
  return out;
}

// Appends the modules so that each one follows its registered dependencies. With b listing a, and
// c listing b, there are two edges; a starts with no incoming edge, its removal frees b, and that
// frees c, giving a, b, c.
Error Instance::Impl::Order(std::vector<Module*>& order) {
  // Kahn's algorithm over the table's own (unspecified) order: an edge D -> M for each listed
  // dependency D of M that is a registered module.
  std::vector<std::pair<const std::string*, Module*>> nodes;
  // The keys are views of the names held in modules, so the table must not change while this index
  // is in use.
  std::unordered_map<std::string_view, size_t> index;
  for (auto& [name, m] : modules) {
    index.emplace(name, nodes.size());
    nodes.emplace_back(&name, &m);
  }
  std::vector<std::vector<size_t>> out(nodes.size());
  std::vector<size_t> incoming(nodes.size(), 0);
  size_t edges = 0;
  for (size_t i = 0; i < nodes.size(); ++i)
    for (const auto& d : nodes[i].second->deps) {
      // These two names are filled in by Build and never wait for a module.
      if (d == "exports" || d == "require") continue;
      auto it = index.find(d);
      // An unregistered name adds no edge and is no error here; Build reports it on reaching the
      // module that lists it. A cycle elsewhere is therefore reported first.
      if (it == index.end()) continue;
      // A dependency listed twice gives two edges and a count of two; both are taken off when that
      // dependency leaves the queue, so duplicates do no harm.
      out[it->second].push_back(i);
      ++incoming[i];
      ++edges;
    }
  std::deque<size_t> queue;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (incoming[i] == 0) queue.push_back(i);
  while (!queue.empty()) {
    size_t n = queue.front();
    queue.pop_front();
    order.push_back(nodes[n].second);
    for (size_t m : out[n]) {
      --edges;
      if (--incoming[m] == 0) queue.push_back(m);
    }
  }
  // Modules in a cycle, or behind one, never reach a count of zero, so their edges remain. A
  // module that lists itself is the smallest case, with one edge left over.
  if (edges != 0) return Error("cycle detected");
  return {};
}

// Must run on the worker's thread, as New arranges. The order is fixed: owner and HostGlobal
// before the bundle, since its first statement reads HostGlobal and define looks up the owner;
// then the bundle, which fills modules; then the sort and the factories.
Error Instance::Impl::Build(const Program& program, const Env& env) {
  rt = std::make_unique<Runtime>(env.memoryLimit);
  if (rt->init_error()) return rt->init_error();
  rt->owner = this;
  JSContext* cx = rt->cx();
  worker.SetIdle(kIdleCollectAfter, [this] { rt->CollectIdle(); });

  JSFunction* req = JS_NewFunction(cx, &Require, 3, 0, "require");
  if (!req) return rt->Failure();
  require = std::make_unique<JS::PersistentRootedValue>(cx, JS::ObjectValue(*JS_GetFunctionObject(req)));

  JS::RootedObject host(cx, JS_NewPlainObject(cx));
  if (!host || !JS_DefineFunction(cx, host, "Define", &Define, 3, 0) ||
      !JS_DefineProperty(cx, rt->global(), "HostGlobal", host, 0)) {
    Error e = rt->Failure();
    std::cout << "set HostGlobal err: " << e.text() << std::endl;
    return e;
  }

  JS::DecodeOptions dopts;
  JS::TranscodeRange range(program.compiled().data(), program.compiled().size());
  JS::Stencil* raw = nullptr;
  if (JS::DecodeStencil(cx, dopts, range, &raw) != JS::TranscodeResult::Ok || !raw) {
    JS_ClearPendingException(cx);
    return Error("js: the compiled bundle cannot be read");
  }
  // DecodeStencil hands over a reference that is already counted; adopting it without counting
  // again lets the stencil be released exactly once.
  RefPtr<JS::Stencil> stencil = already_AddRefed<JS::Stencil>(raw);
  JS::InstantiateOptions iopts;
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, iopts, stencil));
  if (!script) return rt->Failure();
  if (Error e = rt->Execute(script)) return e;

  std::vector<Module*> order;
  if (Error e = Order(order)) return e;
  for (Module* m : order) {
    // Arguments follow the order of the dependency list: a module b defined with ["require",
    // "exports", "a"] has its factory called with the require function, b's own exports and a's
    // exports.
    JS::RootedValueVector argv(cx);
    for (const auto& d : m->deps) {
      JS::RootedValue a(cx);
      if (d == "exports") {
        a.setObject(**m->exports);
      } else if (d == "require") {
        a.set(*require);
      } else {
        // Thanks to the order, the factory of d has already run, so its exports are filled by now.
        auto it = modules.find(d);
        if (it == modules.end()) return Error("can't require:" + d);
        a.setObject(**it->second.exports);
      }
      if (!argv.append(a)) return rt->Failure();
    }
    JS::RootedValue factory(cx, *m->factory);
    JS::RootedValue r(cx);
    // The returned value is not used: a module publishes by adding to its exports object.
    if (Error e = rt->Call(factory, argv, &r)) return e;
    m->deps.clear();
    m->factory.reset();
  }
  // Comes last, so the bundle's top level and the factories run before Builtin and G are set;
  // script code should read them inside main.
  return rt->SetBuiltinAndG(env);
}

Instance::Instance(std::shared_ptr<Program> program, std::unique_ptr<Impl> impl)
    : program_(std::move(program)), impl_(std::move(impl)) {}

// Defined here because Impl is incomplete in the header, and destroying impl_ needs the full type.
Instance::~Instance() = default;

// Read between runs, by the thread that lent the instance: the flag is written by the instance's
// own thread during a run, which the lender waited for.
bool Instance::Spent() const { return impl_->rt && impl_->rt->out_of_memory; }

// Run waits for the job, so capturing locals by reference is sound. When Build fails, impl is
// destroyed on return and takes its half-built interpreter down on its own thread.
Result<std::unique_ptr<Instance>> Instance::New(std::shared_ptr<Program> program, Env env) {
  if (!program) return Error("js: no compiled bundle");
  auto impl = std::make_unique<Impl>();
  Error err;
  impl->worker.Run([&] { err = impl->Build(*program, env); });
  if (err) return err;
  return std::unique_ptr<Instance>(new Instance(std::move(program), std::move(impl)));
}

// Only successes are cached; a failed lookup is made again on the next call. Once cached, the
// function itself is kept, so a script that later assigns another main to its exports does not
// change what gets called.
Result<Instance::MainFunc> Instance::GetMain(const std::string& module) {
  if (auto it = impl_->main_index.find(module); it != impl_->main_index.end()) return MainFunc{it->second};
  Result<MainFunc> out = Error("");
  impl_->worker.Run([&] {
    auto m = impl_->modules.find(module);
    if (m == impl_->modules.end()) {
      out = Error("CodeNoFoundModule" + module);
      return;
    }
    JSContext* cx = impl_->rt->cx();
    JS::RootedValue fn(cx);
    JS::RootedObject exports(cx, *m->second.exports);
    // A missing property is no failure and reads as undefined; false means that the lookup itself
    // threw, for example in a getter.
    if (!JS_GetProperty(cx, exports, "main", &fn)) {
      out = impl_->rt->Failure();
      return;
    }
    if (fn.isUndefined()) {
      out = Error("CodeNotFoundMain");
      return;
    }
    if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
      out = Error("CodeMainIsntFunc");
      return;
    }
    impl_->mains.push_back(std::make_unique<JS::PersistentRootedValue>(cx, fn));
    // mains only grows until teardown, so an index stays valid for the instance's life: the first
    // main found gets 0, the next 1.
    impl_->main_index.emplace(module, impl_->mains.size() - 1);
    out = MainFunc{impl_->mains.size() - 1};
  });
  return out;
}

// One call of a looked-up main with the input as it stands. A null or undefined result is the
// error "CodeRespExportFail" unless noneOk, which gives null instead.
Result<codec::Value> Instance::Call(MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet,
                                    bool noneOk) {
  // Starts as null, which is what the caller gets when haveRet is false, or when noneOk is set and
  // main returned nothing.
  Result<codec::Value> out = codec::Value();
  impl_->worker.Run([&] {
    Runtime& rt = *impl_->rt;
    JSContext* cx = rt.cx();
    Runtime::Run run(rt);
    JS::RootedValue arg(cx);
    if (!ToJS(cx, hostbind::WrapInput(in), &arg)) {
      out = rt.Failure();
      return;
    }
    JS::RootedValue fn(cx, *impl_->mains.at(f.index));
    JS::RootedValue r(cx);
    if (Error e = rt.Call(fn, JS::HandleValueArray(arg), &r)) {
      out = e;
      return;
    }
    // Leaves before the conversion, so a result that could not be exported is no error for a
    // caller that does not want it.
    if (!haveRet) return;
    if (r.isNullOrUndefined()) {
      if (!noneOk) out = Error("CodeRespExportFail");
      return;
    }
    // Exporting can fail after main itself succeeded. These failures become Error values; other
    // exceptions are not caught here, and Protect is the caller that turns them into errors.
    try {
      out = ToHost(cx, r, false);
    } catch (const ExportError& e) {
      out = Error(e.what());
    } catch (const ScriptPending&) {
      out = rt.Failure();
    } catch (const ScriptStopped&) {
      out = rt.Failure();
    }
  });
  return out;
}

// Overwrites Json on the caller's own input, which must not be null. Protect leaves that field
// alone because the loader's calls come with their own.
Result<codec::Value> Instance::Main(MainFunc f, const std::shared_ptr<modbridge::Input>& in, bool haveRet) {
  in->Json = program_->Config();
  return Call(f, in, haveRet, false);
}

void Instance::Post(std::function<void()> job) {
  // The instance lives until its thread has run this: its teardown is queued behind it.
  impl_->worker.Post([im = impl_.get(), job = std::move(job)] {
    job();
    if (im->rt) im->rt->Tidy();
  });
}

bool Instance::OnThread() const { return impl_->worker.OnThread(); }

uint64_t Instance::HandOffs() const { return impl_->worker.HandOffs(); }

size_t Instance::HeapBytes() {
  size_t n = 0;
  impl_->worker.Run([&] { n = impl_->rt->HeapBytes(); });
  return n;
}

Result<codec::Value> Instance::Protect(MainFunc f, const std::shared_ptr<modbridge::Input>& in) {
  try {
    return Call(f, in, true, true);
  } catch (const std::exception& e) {
    return Error(std::string("panic: ") + e.what());
  } catch (...) {
    return Error("panic: unknown error");
  }
}

}  // namespace quorbex::api::js
