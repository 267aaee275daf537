/*
 * Turns host records into values that a script engine can hold and describes their fields and
 * methods by name. A bridge looks a member up in the class description and calls its function with
 * the wrapped object; method arguments are converted there by Args, and the result goes back as a
 * codec value. Response records need no hand-written list, since their descriptions are generated
 * from the codec field declarations and nested records are wrapped as they are read. Builders hold
 * a GetOpt or PutOpt and return themselves so that calls can be chained. The reply of a put may be
 * handed out before it is filled, in which case the first field read waits for it.
 */
#include "internal/api/service/hostbind/records.h"

#include <type_traits>
#include <utility>

#include "common/codec/record.h"
#include "internal/api/db/dboperate.h"

namespace quorbex::api::hostbind {

using codec::Value;
using modbridge::Input;

namespace {

// ---- response trees, read through their codec declarations ----

template <class R>
Value WrapRecord(codec::Ref<R> r);

// Picks the host form of a record member at compile time, and the order of the tests matters. Text
// comes before the containers because a string can be iterated too, and bool comes before the
// integers because it is an integral type and would otherwise read as 0 or 1.
template <class M>
Value ToValue(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return Value(m);
  } else if constexpr (std::is_same_v<M, bool>) {
    return Value(m);
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    // Version counters stay far below 2^63; a larger one would read as negative.
    return Value(static_cast<int64_t>(m));
  } else if constexpr (std::is_integral_v<M>) {
    return Value(static_cast<int64_t>(m));
  } else if constexpr (codec::is_ref<M>::value) {
    // Only the reference is wrapped, so a subtree is converted when a script reads into it. A null
    // reference becomes null.
    return WrapRecord(m);
  } else if constexpr (requires { m.begin()->second; }) {
    // Having pairs as elements is what marks a map; the last branch takes the other containers as
    // lists.
    codec::Map out;
    for (const auto& [k, v] : m) out.emplace(k, ToValue(v));
    return Value(std::move(out));
  } else {
    codec::List out;
    for (const auto& v : m) out.push_back(ToValue(v));
    return Value(std::move(out));
  }
}

// Heap bytes of a response member, roughly: what its texts, containers and referred records take
// (a shared subtree counts once for every record it is read through).
template <class M>
size_t Weight(const M& m) {
  constexpr size_t kNode = 48;  // a map node's own overhead
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, codec::Bytes>) {
    // A text with capacity up to 15 is counted as stored inside the string object and adds
    // nothing; one with capacity 31 adds 32, the terminator included.
    return m.capacity() > 15 ? m.capacity() + 1 : 0;
  } else if constexpr (codec::is_ref<M>::value) {
    if (!m) return 0;
    size_t n = sizeof(*m) + 16;  // with the shared count
    // Walks the same declarations that scripts read through, so a newly declared field is weighed
    // without a change here.
    codec::for_each_field<typename M::element_type>([&](const auto& f) { n += Weight((*m).*(f.ptr)); });
    return n;
  } else if constexpr (requires { m.begin()->second; }) {
    size_t n = 0;
    // With 32-byte strings, one entry whose key and value both have capacity 15 weighs 48 + 32 +
    // 32 = 112.
    for (const auto& [k, v] : m) n += kNode + sizeof(k) + sizeof(v) + Weight(k) + Weight(v);
    return n;
  } else if constexpr (requires { m.begin(); }) {
    // Counts the reserved room, not just the elements in use, since that is what the list holds on
    // the heap.
    size_t n = m.capacity() * sizeof(*m.begin());
    for (const auto& v : m) n += Weight(v);
    return n;
  } else {
    return 0;  // scalars and values live inside their record
  }
}

// A record seen by scripts. One that a put in flight is still filling (db::TakeUnfilled) waits for
// the put's reply before it is read; until then it reports only its own size.
template <class R>
class RecordObject final : public Object {
 public:
  // A null filling means that the record is complete and can be read at once.
  explicit RecordObject(codec::Ref<R> r, std::shared_ptr<const db::PendingPut> filling = nullptr)
      : r_(std::move(r)), filling_(std::move(filling)) {}
  const ClassDesc& Class() const override { return Desc(); }
  size_t HeldBytes() const override {
    // Weighing walks the whole record, which the put may still be writing. The JS bridge asks for
    // this size when it creates a wrapper, so a put still in flight is charged there at the size
    // of this object alone.
    if (filling_ && !filling_->Filled()) return sizeof(*this);
    return sizeof(*this) + Weight(r_);
  }
  const R& rec() const {
    // Field reads come through here, so a script blocks at its first look into the reply and not
    // at the PutAndUnlock call.
    if (filling_) filling_->Await();
    return *r_;
  }

  static const ClassDesc& Desc() {
    // Both statics are built once per record type and last as long as the program. The JS bridge
    // caches prototypes by the address of a description, so that address must stay the same.
    static const std::vector<FieldDesc> fields =
        MakeFields(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(R::kFields)>>>());
    static const ClassDesc desc{R::kName, fields, {}};
    return desc;
  }

 private:
  template <size_t I>
  static Value Get(const Object& self) {
    const auto& rec = static_cast<const RecordObject&>(self).rec();
    // Nested records are wrapped without a pending put, because rec() has already waited for the
    // whole reply by the time one is reached.
    return ToValue(rec.*(std::get<I>(R::kFields).ptr));
  }
  template <size_t... I>
  static std::vector<FieldDesc> MakeFields(std::index_sequence<I...>) {
    // Expands to one entry per declared field, pairing its key with the getter instantiated for
    // its position.
    return {FieldDesc{std::get<I>(R::kFields).key, &Get<I>}...};
  }
  codec::Ref<R> r_;
  std::shared_ptr<const db::PendingPut> filling_;
};

template <class R>
Value WrapRecord(codec::Ref<R> r) {
  if (!r) return Value();
  return Value(std::static_pointer_cast<codec::HostObject>(std::make_shared<RecordObject<R>>(std::move(r))));
}

// Reduces the pointer to the base type that a Value carries; UnwrapInput recovers the concrete
// type with a dynamic_cast.
Value Host(std::shared_ptr<Object> o) { return Value(std::static_pointer_cast<codec::HostObject>(std::move(o))); }

template <class F>
const F& Bound(const F& f, const char* name) {
  // The function is evaluated before its arguments, so an unset Throw reports "Throw is not
  // available here" even when the arguments would not convert either.
  if (!f) throw ArgError(std::string(name) + " is not available here");
  return f;
}

// ---- Input ----

class InputObject final : public Object {
 public:
  explicit InputObject(std::shared_ptr<Input> in) : in_(std::move(in)) {}
  const ClassDesc& Class() const override { return InputClass(); }
  Input& in() const { return *in_; }
  const std::shared_ptr<Input>& ptr() const { return in_; }

 private:
  std::shared_ptr<Input> in_;
};

// The const of the wrapper does not extend to the Input, so methods can change it through this
// reference.
Input& In(const Object& o) { return static_cast<const InputObject&>(o).in(); }

// Getters run at each read. GetResp therefore shows the reply held at that moment, in a new
// wrapper each time, and null while there is none.
const FieldDesc kInputFields[] = {
    {"UID", [](const Object& o) { return Value(In(o).UID); }},
    {"KSUID", [](const Object& o) { return Value(In(o).KSUID); }},
    {"Info", [](const Object& o) { return Value(In(o).Info); }},
    {"WATCHUID", [](const Object& o) { return Value(In(o).WATCHUID); }},
    {"Requ", [](const Object& o) { return Value(In(o).Requ); }},
    {"Json", [](const Object& o) { return In(o).Json; }},
    {"GetResp", [](const Object& o) { return Wrap(In(o).GetResp); }},
};

// Operations with no result return an empty Value, which the JS bridge shows as null.
const MethodDesc kInputMethods[] = {
    {"Throw",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       Bound(In(*s).Throw, "Throw")(a.Int64(0), a.Text(1));
       return Value();
     }},
    {"Log",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       Bound(In(*s).Log, "Log")(a.Any(0));
       return Value();
     }},
    {"Sleep",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       Bound(In(*s).Sleep, "Sleep")(a.Int64(0), a.Text(1), a.Text(2), a.Any(3));
       return Value();
     }},
    {"GetSubValAll",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       return WrapGetOpt(Bound(In(*s).GetSubValAll, "GetSubValAll")(a.Text(0), a.Text(1)));
     }},
    {"GetAndLock",
     [](const std::shared_ptr<Object>& s, const Args&) {
       Bound(In(*s).GetAndLock, "GetAndLock")();
       return Value();
     }},
    {"DiscardAndUnlock",
     [](const std::shared_ptr<Object>& s, const Args&) {
       return Wrap(Bound(In(*s).DiscardAndUnlock, "DiscardAndUnlock")());
     }},
    {"PutAndUnlock",
     [](const std::shared_ptr<Object>& s, const Args&) {
       codec::Ref<modbridge::PutAndUnlockResp> r = Bound(In(*s).PutAndUnlock, "PutAndUnlock")();
       if (!r) return Value();
       // Must come before the next line, which moves r away. The pending put travels with the
       // record so that reads can wait on it.
       std::shared_ptr<const db::PendingPut> filling = db::TakeUnfilled(r.get());
       return Host(std::make_shared<RecordObject<modbridge::PutAndUnlockResp>>(std::move(r), std::move(filling)));
     }},
    {"GetSubVal",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       return WrapGetOpt(Bound(In(*s).GetSubVal, "GetSubVal")(a.Text(0), a.Text(1), a.Texts(2)));
     }},
    {"PutSubVal",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       return WrapPutOpt(Bound(In(*s).PutSubVal, "PutSubVal")(a.Text(0), a.Text(1), a.Texts(2)));
     }},
};

// ---- builders ----

template <class Opt>
class OptObject final : public Object {
 public:
  // The description is kept by reference, so it must outlive the object; WrapGetOpt and WrapPutOpt
  // pass function-local statics.
  OptObject(Opt o, const ClassDesc& d) : opt_(std::move(o)), desc_(d) {}
  const ClassDesc& Class() const override { return desc_; }
  Opt& opt() { return opt_; }

 private:
  Opt opt_;
  const ClassDesc& desc_;
};

modbridge::GetOpt& G(const std::shared_ptr<Object>& s) {
  return static_cast<OptObject<modbridge::GetOpt>&>(*s).opt();
}
modbridge::PutOpt& P(const std::shared_ptr<Object>& s) {
  return static_cast<OptObject<modbridge::PutOpt>&>(*s).opt();
}

// Builders edit their pending record and hand back the very object they were called on.
#define QB_GET(NAME, CALL)                                                      \
  {                                                                             \
    NAME, [](const std::shared_ptr<Object>& s, const Args& a) {                 \
      (void)a;                                                                  \
      G(s).CALL;                                                                \
      return Self(s);                                                           \
    }                                                                           \
  }
// CALL is pasted after the dot and may use a: List(a.Int32(0)) becomes P(s).List(a.Int32(0)). The
// cast to void keeps entries without arguments, such as Clear(), from leaving a unused.
#define QB_PUT(NAME, CALL)                                                      \
  {                                                                             \
    NAME, [](const std::shared_ptr<Object>& s, const Args& a) {                 \
      (void)a;                                                                  \
      P(s).CALL;                                                                \
      return Self(s);                                                           \
    }                                                                           \
  }

// For Max the count comes first and the value second: Max(5, -7) sets MaxNum to 5 and MaxVal to
// -7.
const MethodDesc kGetOptMethods[] = {
    QB_GET("Max", Max(a.Uint32(0), a.Int64(1))),
    QB_GET("Min", Min(a.Uint32(0), a.Int64(1))),
    QB_GET("Range", Range(a.Int32(0))),
    QB_GET("Search", Search(a.Text(0))),
    QB_GET("Random", Random(a.Uint32(0))),
    QB_GET("Sum", Sum()),
    QB_GET("Len", Len()),
    QB_GET("Unique", Unique()),
    QB_GET("Group", Group()),
    QB_GET("Link", Link(a.Texts(0))),
};

const MethodDesc kPutOptMethods[] = {
    QB_PUT("Clear", Clear()),
    QB_PUT("List", List(a.Int32(0))),
    QB_PUT("Link", Link(a.Texts(0))),
};
#undef QB_GET
#undef QB_PUT

// ---- Builtin ----

class BuiltinObject final : public Object {
 public:
  explicit BuiltinObject(std::shared_ptr<const Builtin> b) : b_(std::move(b)) {}
  const ClassDesc& Class() const override { return BuiltinClass(); }
  const Builtin& b() const { return *b_; }

 private:
  std::shared_ptr<const Builtin> b_;
};

const Builtin& B(const std::shared_ptr<Object>& s) { return static_cast<BuiltinObject&>(*s).b(); }

const MethodDesc kBuiltinMethods[] = {
    {"MakeKSUID",
     [](const std::shared_ptr<Object>& s, const Args&) { return Value(Bound(B(s).MakeKSUID, "MakeKSUID")()); }},
    {"MapKeys",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       const auto& mapkeys = Bound(B(s).MapKeys, "MapKeys");
       // Tested before the second argument is converted, so a list together with 3 returns null,
       // while a map together with 3 raises ArgError.
       if (!a.Any(0).is_map()) return Value();  // nothing to call the function with
       auto f = a.Func(1);
       // The span covers a single key and is good for this call only, so a callable that wants to
       // keep the key must copy it. What the callable returns is ignored.
       mapkeys(a.Any(0), [&](const Value& k) { f->Call(std::span<const Value>(&k, 1)); });
       return Value();
     }},
    {"WatchKick",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       Bound(B(s).WatchKick, "WatchKick")(a.Text(0), a.Text(1));
       return Value();
     }},
    {"WatchClear",
     [](const std::shared_ptr<Object>& s, const Args& a) {
       Bound(B(s).WatchClear, "WatchClear")(a.Text(0));
       return Value();
     }},
};

}  // namespace

// The address identifies the class: the JS bridge compares it to decide which wrappers to detach
// when a run ends, so this must keep returning the same object.
const ClassDesc& InputClass() {
  static const ClassDesc d{"Input", kInputFields, kInputMethods};
  return d;
}
const ClassDesc& GetOptClass() {
  static const ClassDesc d{"GetOpt", {}, kGetOptMethods};
  return d;
}
const ClassDesc& PutOptClass() {
  static const ClassDesc d{"PutOpt", {}, kPutOptMethods};
  return d;
}
const ClassDesc& BuiltinClass() {
  static const ClassDesc d{"BuiltinModule", {}, kBuiltinMethods};
  return d;
}

// The wrapper shares ownership, so the Input lives at least as long as a value that refers to it.
Value WrapInput(std::shared_ptr<Input> in) { return Host(std::make_shared<InputObject>(std::move(in))); }
Value WrapGetOpt(modbridge::GetOpt opt) {
  return Host(std::make_shared<OptObject<modbridge::GetOpt>>(std::move(opt), GetOptClass()));
}
Value WrapPutOpt(modbridge::PutOpt opt) {
  return Host(std::make_shared<OptObject<modbridge::PutOpt>>(std::move(opt), PutOptClass()));
}
Value WrapBuiltin(std::shared_ptr<const Builtin> b) { return Host(std::make_shared<BuiltinObject>(std::move(b))); }
Value Wrap(codec::Ref<modbridge::GetAndLockResp> r) { return WrapRecord(std::move(r)); }
// Treats the reply as already filled. The PutAndUnlock method builds its RecordObject directly
// because it has a pending put to attach.
Value Wrap(codec::Ref<modbridge::PutAndUnlockResp> r) { return WrapRecord(std::move(r)); }

std::shared_ptr<Input> UnwrapInput(const Value& v) {
  if (!v.is_host()) return nullptr;
  // Another kind of host object, such as a wrapped builder, fails the cast and gives nullptr.
  auto* o = dynamic_cast<InputObject*>(v.as_host().get());
  return o ? o->ptr() : nullptr;
}

}  // namespace quorbex::api::hostbind
