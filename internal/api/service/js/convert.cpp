// Host values to script values and back.
//
// A described host record (hostbind) becomes a script object of one JS class whose reserved slot
// holds the host reference; its prototype, made once per context and class, carries one native
// function per method and one getter per field, so a call costs one slot read and the argument
// conversion. A method that returns the object it was called on (every builder) hands the script
// back the same script object. Maps become plain objects and lists arrays, copied at each read.
#include <cmath>
#include <thread>

#include "common/codec/common.h"
#include "internal/api/service/hostbind/records.h"
#include "internal/api/service/js/runtime.h"

namespace quorbex::api::js {

using codec::Value;

namespace {

// What a host-class object holds: a host value, or a host function.
struct Holder {
  std::shared_ptr<codec::HostObject> host;
  std::shared_ptr<hostbind::Object> obj;  // the same value when it is a described record
  std::shared_ptr<hostbind::Callable> fn;
  size_t charge = 0;  // host bytes reported to the collector as this wrapper's
};

// The collector sees a wrapper's few bytes only; told nothing, a context whose runs each leave a
// response tree behind reaches its next collection long after the process has run out of memory.
constexpr JS::MemoryUse kHostMemory = JS::MemoryUse::Embedding1;

void Uncharge(JSObject* obj, Holder& h) {
  if (h.charge) JS::RemoveAssociatedMemory(obj, h.charge, kHostMemory);
  h.charge = 0;
}

void FinalizeHolder(JS::GCContext*, JSObject* obj) {
  Holder* h = JS::GetMaybePtrFromReservedSlot<Holder>(obj, 0);
  if (!h) return;
  Uncharge(obj, *h);
  delete h;
}

const JSClassOps kHolderOps = [] {
  JSClassOps o{};
  o.finalize = &FinalizeHolder;
  return o;
}();

const JSClass kHolderClass = {"HostObject", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                              &kHolderOps, nullptr, nullptr, nullptr};

Holder* HolderOf(JSObject* obj) {
  if (!obj || JS::GetClass(obj) != &kHolderClass) return nullptr;
  return JS::GetMaybePtrFromReservedSlot<Holder>(obj, 0);
}

JSObject* NewHolder(JSContext* cx, JS::HandleObject proto, Holder h) {
  JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kHolderClass, proto));
  if (!obj) return nullptr;
  h.charge = sizeof(Holder) + (h.obj ? h.obj->HeldBytes() : 0);
  auto* held = new Holder(std::move(h));
  JS::SetReservedSlot(obj, 0, JS::PrivateValue(held));
  JS::AddAssociatedMemory(obj, held->charge, kHostMemory);
  return obj;
}

// The record a method was called on; the holder lives as long as `this`, which the call roots.
const std::shared_ptr<hostbind::Object>& ThisObject(JSContext* cx, const JS::CallArgs& args, std::string_view what) {
  Holder* h = args.thisv().isObject() ? HolderOf(&args.thisv().toObject()) : nullptr;
  if (!h || !h->obj)
    throw hostbind::ArgError(std::string(what) + " called on something that is no host record (or one of a finished run)");
  return h->obj;
}

// The arguments as host values; up to eight live on the stack.
class HostArgs {
 public:
  HostArgs(JSContext* cx, const JS::CallArgs& args) : n_(args.length()) {
    Value* at = local_;
    if (n_ > kLocal) {
      heap_.resize(n_);
      at = heap_.data();
    }
    for (unsigned i = 0; i < n_; ++i) at[i] = ToHost(cx, args[i], true);
  }
  std::span<const Value> span() const { return {n_ > kLocal ? heap_.data() : local_, n_}; }

 private:
  static constexpr unsigned kLocal = 8;
  unsigned n_;
  Value local_[kLocal];
  std::vector<Value> heap_;
};

bool CallMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return Guard(cx, [&] {
    const auto* m = static_cast<const hostbind::MethodDesc*>(::js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
    const auto& self = ThisObject(cx, args, m->name);
    HostArgs av(cx, args);
    Value r = m->call(self, hostbind::Args(av.span()));
    if (r.is_host() && r.as_host().get() == static_cast<codec::HostObject*>(self.get())) {
      args.rval().set(args.thisv());
      return true;
    }
    return ToJS(cx, r, args.rval());
  });
}

bool GetField(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return Guard(cx, [&] {
    const auto* f = static_cast<const hostbind::FieldDesc*>(::js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
    const auto& self = ThisObject(cx, args, f->name);
    return ToJS(cx, f->get(*self), args.rval());
  });
}

bool CallHostFunction(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  return Guard(cx, [&] {
    Holder* h = HolderOf(&::js::GetFunctionNativeReserved(&args.callee(), 0).toObject());
    HostArgs av(cx, args);
    return ToJS(cx, h->fn->Call(av.span()), args.rval());
  });
}

// A script function handed to the host. It may be called only on its interpreter's thread while
// that interpreter lives; anywhere else it refuses.
class ScriptFunction final : public hostbind::Callable {
 public:
  ScriptFunction(JSContext* cx, JS::HandleValue fn)
      : cx_(cx), thread_(std::this_thread::get_id()), fn_(std::make_unique<JS::PersistentRootedValue>(cx, fn)) {}
  ~ScriptFunction() override {
    // Unrooting touches the interpreter: only on its own thread.
    if (std::this_thread::get_id() != thread_) (void)fn_.release();
  }
  Value Call(std::span<const Value> args) override {
    if (std::this_thread::get_id() != thread_)
      throw hostbind::ArgError("a script function was called outside its interpreter");
    JS::RootedValueVector argv(cx_);
    for (const auto& a : args) {
      JS::RootedValue v(cx_);
      if (!ToJS(cx_, a, &v) || !argv.append(v)) throw ScriptPending{};
    }
    JS::RootedValue fn(cx_, *fn_);
    JS::RootedValue r(cx_);
    if (!JS::Call(cx_, JS::UndefinedHandleValue, fn, argv, &r)) {
      if (JS_IsExceptionPending(cx_)) throw ScriptPending{};
      throw ScriptStopped{};
    }
    return ToHost(cx_, r, true);
  }

 private:
  JSContext* cx_;
  std::thread::id thread_;
  std::unique_ptr<JS::PersistentRootedValue> fn_;
};

const hostbind::ClassDesc kOpaqueClass{"HostObject", {}, {}};

// The run's input and the builders of its pending requests: each keeps the run's whole data
// session, which is finished once the run ends.
bool RunBound(const hostbind::ClassDesc& c) {
  return &c == &hostbind::InputClass() || &c == &hostbind::GetOptClass() || &c == &hostbind::PutOptClass();
}

bool WrapHost(JSContext* cx, const std::shared_ptr<codec::HostObject>& host, JS::MutableHandleValue out) {
  if (hostbind::AsConfig(codec::Value(host)))
    return MakeConfigProxy(cx, std::static_pointer_cast<const hostbind::ConfigNode>(host), out);
  Holder h;
  h.host = host;
  h.obj = std::dynamic_pointer_cast<hostbind::Object>(host);
  const hostbind::ClassDesc& c = h.obj ? h.obj->Class() : kOpaqueClass;
  Runtime* rt = Runtime::From(cx);
  JS::RootedObject proto(cx, rt->Proto(c));
  if (!proto) return false;
  JS::RootedObject obj(cx, NewHolder(cx, proto, std::move(h)));
  if (!obj) return false;
  if (RunBound(c) && !rt->DetachAtRunEnd(obj)) return false;
  out.setObject(*obj);
  return true;
}

bool WrapFunction(JSContext* cx, const std::shared_ptr<codec::Function>& f, JS::MutableHandleValue out) {
  auto callable = std::dynamic_pointer_cast<hostbind::Callable>(f);
  if (!callable) {
    out.setNull();
    return true;
  }
  std::string name(f->Name());
  JSFunction* fn = ::js::NewFunctionWithReserved(cx, &CallHostFunction, 0, 0, name.c_str());
  if (!fn) return false;
  JS::RootedObject fobj(cx, JS_GetFunctionObject(fn));
  JS::RootedObject holder(cx, NewHolder(cx, nullptr, Holder{nullptr, nullptr, std::move(callable)}));
  if (!holder) return false;
  ::js::SetFunctionNativeReserved(fobj, 0, JS::ObjectValue(*holder));
  out.setObject(*fobj);
  return true;
}

bool IsIntegral(double d) {
  return std::isfinite(d) && d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63;
}

}  // namespace

void Detach(JSObject* wrapper) {
  if (Holder* h = HolderOf(wrapper)) {
    h->host.reset();
    h->obj.reset();
    Uncharge(wrapper, *h);
  }
}

bool Runtime::DetachAtRunEnd(JS::HandleObject wrapper) {
  if (run_depth_ == 0) return true;  // no run: nothing ends it
  if (!run_bound_) run_bound_ = std::make_unique<JS::PersistentRootedVector<JSObject*>>(cx_);
  if (run_bound_->append(wrapper)) return true;
  JS_ReportOutOfMemory(cx_);
  return false;
}

Runtime::Run::Run(Runtime& rt) : rt_(rt), mark_(rt.run_bound_ ? rt.run_bound_->length() : 0) { ++rt.run_depth_; }

Runtime::Run::~Run() {
  --rt_.run_depth_;
  if (!rt_.run_bound_) return;
  auto& v = *rt_.run_bound_;
  for (size_t i = mark_; i < v.length(); ++i) Detach(v[i]);
  v.shrinkBy(v.length() - mark_);
}

JSObject* Runtime::Proto(const hostbind::ClassDesc& c) {
  auto it = protos_.find(&c);
  if (it != protos_.end()) return *it->second;
  JS::RootedObject proto(cx_, JS_NewPlainObject(cx_));
  if (!proto) return nullptr;
  for (const auto& m : c.methods) {
    std::string name(m.name);
    JSFunction* fn = ::js::NewFunctionWithReserved(cx_, &CallMethod, 0, 0, name.c_str());
    if (!fn) return nullptr;
    JS::RootedObject fobj(cx_, JS_GetFunctionObject(fn));
    ::js::SetFunctionNativeReserved(fobj, 0, JS::PrivateValue(const_cast<hostbind::MethodDesc*>(&m)));
    if (!JS_DefineProperty(cx_, proto, name.c_str(), fobj, 0)) return nullptr;
  }
  for (const auto& f : c.fields) {
    std::string name(f.name);
    JSFunction* fn = ::js::NewFunctionWithReserved(cx_, &GetField, 0, 0, name.c_str());
    if (!fn) return nullptr;
    JS::RootedObject getter(cx_, JS_GetFunctionObject(fn));
    ::js::SetFunctionNativeReserved(getter, 0, JS::PrivateValue(const_cast<hostbind::FieldDesc*>(&f)));
    if (!JS_DefineProperty(cx_, proto, name.c_str(), getter, nullptr, JSPROP_ENUMERATE)) return nullptr;
  }
  auto& slot = protos_[&c];
  slot = std::make_unique<JS::PersistentRootedObject>(cx_, proto);
  return *slot;
}

bool ToJS(JSContext* cx, const Value& v, JS::MutableHandleValue out) {
  switch (v.kind()) {
    case Value::Kind::null: out.setNull(); return true;
    case Value::Kind::boolean: out.setBoolean(v.as_bool()); return true;
    case Value::Kind::integer: out.setNumber(static_cast<double>(v.as_int())); return true;
    case Value::Kind::real: out.setDouble(v.as_double()); return true;
    case Value::Kind::text:
    case Value::Kind::bytes: {
      const std::string& s = v.is_text() ? v.as_text() : v.as_bytes().str();
      JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
      if (!str) return false;
      out.setString(str);
      return true;
    }
    case Value::Kind::list: {
      const auto& l = v.as_list();
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, l.size()));
      if (!arr) return false;
      JS::RootedValue e(cx);
      for (size_t i = 0; i < l.size(); ++i)
        if (!ToJS(cx, l[i], &e) || !JS_DefineElement(cx, arr, static_cast<uint32_t>(i), e, JSPROP_ENUMERATE))
          return false;
      out.setObject(*arr);
      return true;
    }
    case Value::Kind::map: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue e(cx);
      for (const auto& [k, val] : v.as_map()) {
        if (!ToJS(cx, val, &e)) return false;
        JS::RootedString key(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(k.data(), k.size())));
        JS::RootedId id(cx);
        if (!key || !JS_StringToId(cx, key, &id) || !JS_DefinePropertyById(cx, obj, id, e, JSPROP_ENUMERATE))
          return false;
      }
      out.setObject(*obj);
      return true;
    }
    case Value::Kind::host: return WrapHost(cx, v.as_host(), out);
    case Value::Kind::function: return WrapFunction(cx, v.as_function(), out);
  }
  out.setUndefined();
  return true;
}

Value ToHost(JSContext* cx, JS::HandleValue v, bool functions, int depth) {
  if (v.isNullOrUndefined()) return Value();
  if (v.isBoolean()) return Value(v.toBoolean());
  if (v.isInt32()) return Value(int64_t{v.toInt32()});
  if (v.isDouble()) {
    double d = v.toDouble();
    if (IsIntegral(d)) return Value(static_cast<int64_t>(d));
    return Value(d);
  }
  if (v.isString()) return Value(ToText(cx, v));
  if (!v.isObject()) return Value();  // symbols and big integers have no host form
  JS::RootedObject obj(cx, &v.toObject());
  if (Holder* h = HolderOf(obj)) {
    if (h->fn) return Value(std::static_pointer_cast<codec::Function>(h->fn));
    if (!h->host) return Value();
    return Value(h->host);
  }
  if (const hostbind::ConfigNode* node = ConfigOfProxy(obj)) return node->Plain();
  if (JS::IsCallable(obj)) {
    if (!functions) return Value();
    return Value(std::static_pointer_cast<codec::Function>(std::make_shared<ScriptFunction>(cx, v)));
  }
  // A value that refers to itself never ends; one nested deeper than the codecs read could not be
  // sent anyway.
  if (depth >= codec::kMaxDepth)
    throw ExportError("CodeRespExportFail: the value refers to itself or nests deeper than " +
                      std::to_string(codec::kMaxDepth) + " levels");
  bool is_array = false;
  if (!JS::IsArrayObject(cx, obj, &is_array)) throw ScriptPending{};
  JS::RootedValue e(cx);
  if (is_array) {
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx, obj, &n)) throw ScriptPending{};
    codec::List out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (!JS_GetElement(cx, obj, i, &e)) throw ScriptPending{};
      out.push_back(ToHost(cx, e, functions, depth + 1));
    }
    return Value(std::move(out));
  }
  JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
  if (!JS_Enumerate(cx, obj, &ids)) throw ScriptPending{};
  codec::Map out;
  JS::RootedValue key(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    JS::RootedId id(cx, ids[i]);
    if (id.isSymbol()) continue;
    if (!JS_IdToValue(cx, id, &key) || !JS_GetPropertyById(cx, obj, id, &e)) throw ScriptPending{};
    std::string k = ToText(cx, key);
    out.insert_or_assign(std::move(k), ToHost(cx, e, functions, depth + 1));
  }
  return Value(std::move(out));
}

}  // namespace quorbex::api::js
