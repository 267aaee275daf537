#pragma once
// Quorbex native plug-in interface. A native bundle or an extension library is a shared object
// built against this header alone (C++20, the same compiler and standard library as the api).
//
// A native bundle exports its entries; each plays the role of a module's `main`:
//
//   #include "include/quorbex/plugin.h"   (or <quorbex/plugin.h> with -I.../include)
//   using namespace quorbex::plugin;
//   static Map Json(Input&) { return {{"max", int64_t{10}}}; }
//   static Map Public(Input&) { return {{"player:", List{"gold"}}}; }
//   static Map Add(Input& in) {
//     in.GetSubVal(in.UID, "bag", {"gold"});
//     in.GetAndLock();
//     ...
//     in.PutAndUnlock();
//     return {{"ok", true}};
//   }
//   QUORBEX_NATIVE_BUNDLE({"json", Json}, {"public", Public}, {"usr/add", Add});
//
// The api fills the bundle's Import table with "Builtin" (a BuiltinModule object, see
// ImportedBuiltin) and "G" (a map of the extension libraries' values) before any entry runs. Code
// that runs while the library loads (static constructors) runs before that and cannot use them.
// Entries are called by many requests at the same time, so they, the library's own state and the
// configuration map must tolerate concurrent use; the api adds no lock around them.
//
// Where entries run: a command's entry ("/call") and the "login" and "watch" entries run on a fiber
// of one of the api's I/O threads (the one that took the request, or a less busy one when that
// thread is busy), on a stack of 8 MiB with a guard page below it; GetAndLock, PutAndUnlock,
// DiscardAndUnlock and Sleep suspend the fiber, not the thread, and other requests of that thread
// run meanwhile. So an entry (and the extension code it calls) must not:
//   - block its thread any other way (sleeps, blocking sockets or files, waiting for a lock or a
//     condition that another request must release): every request of that thread waits with it;
//   - compute for long (more than a millisecond or so) between its data operations, for the same
//     reason;
//   - use more than about 8 MiB of stack (deep recursion, large local arrays): an overflow hits the
//     guard page and ends the api process;
//   - keep thread-local state, or a mutex locked, across a data operation: another entry may run on
//     the same thread before it resumes.
// The "json" and "public" entries run where the loader installs the bundle.
//
// An extension library "api.NAME.so" in the api's working directory publishes one value under NAME
// in every script's `G`:
//
//   QUORBEX_EXTENSION_GETG() { return std::make_shared<MyClient>(...); }
//
// Failures: Input::Throw raises UserError (the caller gets that code and text); misuse of the data
// operations raises the api's own errors, which must be left to travel (catch only what you
// raise). Any other exception that leaves an entry is answered as an unexpected failure.
//
// The loader refuses a library whose quorbex_plugin_abi descriptor is missing or differs from its
// own (another version of this header, other type sizes), before it looks up anything else.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorbex::plugin {

// Raised ABI version: bump it with every change of a type below.
inline constexpr uint32_t kAbiVersion = 1;

class Value;
class Object;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
// A host or script function: arguments in, one value out.
using Function = std::function<Value(const List& args)>;

// A byte string, kept apart from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Any host value: null, bool, int64, double, text, bytes, list, map, function, object. Lists and
// maps are shared on copy and copied before the first change (the const accessors never copy), so
// a value shared with other requests, such as Input::Json, is never changed in place.
class Value {
 public:
  enum class Kind { null, boolean, integer, real, text, bytes, list, map, function, object };

  Value() = default;
  Value(std::nullptr_t) {}                                          // NOLINT
  Value(bool b) : v_(b) {}                                          // NOLINT
  Value(int v) : v_(int64_t{v}) {}                                  // NOLINT
  Value(int64_t v) : v_(v) {}                                       // NOLINT
  Value(double v) : v_(v) {}                                        // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                        // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                 // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}                              // NOLINT
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}       // NOLINT
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}         // NOLINT
  // Shares an existing list or map (its owner may be empty: a value the host keeps alive).
  explicit Value(std::shared_ptr<List> l) : v_(std::move(l)) {}
  explicit Value(std::shared_ptr<Map> m) : v_(std::move(m)) {}
  Value(Function f) : v_(std::make_shared<const Function>(std::move(f))) {}  // NOLINT
  Value(std::shared_ptr<Object> o) : v_(std::move(o)) {}            // NOLINT
  template <class T>
    requires std::is_base_of_v<Object, T>
  Value(std::shared_ptr<T> o) : v_(std::shared_ptr<Object>(std::move(o))) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_double() const { return kind() == Kind::real; }
  bool is_text() const { return kind() == Kind::text; }
  bool is_bytes() const { return kind() == Kind::bytes; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_map() const { return kind() == Kind::map; }
  bool is_function() const { return kind() == Kind::function; }
  bool is_object() const { return kind() == Kind::object; }

  // Each accessor throws std::bad_variant_access on another kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<List>>(v_); }
  List& as_list() { return *mutate<List>(); }
  const Map& as_map() const { return *std::get<std::shared_ptr<Map>>(v_); }
  Map& as_map() { return *mutate<Map>(); }
  const Function& as_function() const { return *std::get<std::shared_ptr<const Function>>(v_); }
  const std::shared_ptr<Object>& as_object() const { return std::get<std::shared_ptr<Object>>(v_); }

  // Map member, or nullptr when this is not a map or lacks the key.
  const Value* find(std::string_view key) const {
    if (!is_map()) return nullptr;
    auto it = as_map().find(key);
    return it == as_map().end() ? nullptr : &it->second;
  }
  // Calls a function value.
  Value operator()(const List& args) const { return as_function()(args); }

  // Deep for lists and maps; functions and objects compare by identity.
  friend bool operator==(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case Kind::null: return true;
      case Kind::boolean: return a.as_bool() == b.as_bool();
      case Kind::integer: return a.as_int() == b.as_int();
      case Kind::real: return a.as_double() == b.as_double();
      case Kind::text: return a.as_text() == b.as_text();
      case Kind::bytes: return a.as_bytes() == b.as_bytes();
      case Kind::list: return a.as_list() == b.as_list();
      case Kind::map: return a.as_map() == b.as_map();
      case Kind::function:
        return std::get<std::shared_ptr<const Function>>(a.v_) == std::get<std::shared_ptr<const Function>>(b.v_);
      case Kind::object: return a.as_object() == b.as_object();
    }
    return false;
  }

 private:
  template <class T>
  T* mutate() {
    auto& p = std::get<std::shared_ptr<T>>(v_);
    if (p.use_count() != 1) p = std::make_shared<T>(*p);
    return p.get();
  }

  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<const Function>, std::shared_ptr<Object>>
      v_;
};

// A host value with its own fields and methods (what an extension's GETG typically returns).
// Scripts of every engine read its fields and call its methods by name.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string TypeName() const { return "object"; }
  // The names Get answers for.
  virtual std::vector<std::string> Fields() const { return {}; }
  // A field's value; null for an unknown name.
  virtual Value Get(std::string_view field) const { return {}; }
  // Calls a method; an unknown name raises std::invalid_argument.
  virtual Value Call(std::string_view method, const List& args) {
    throw std::invalid_argument(TypeName() + " has no method " + std::string(method));
  }
};

// ----- Value-operation records ------------------------------------------------------------------
// The same fields, in the same order, as the records the api sends to the db nodes.

template <class T>
using Ref = std::shared_ptr<T>;

struct GetRequSub {
  std::vector<std::string> SubVal;
  int32_t Range = 0;
  std::string Search;
  uint32_t MaxNum = 0;
  int64_t MaxVal = 0;
  uint32_t MinNum = 0;
  int64_t MinVal = 0;
  uint32_t Random = 0;
  bool Unique = false;
  bool Group = false;
  bool Len = false;
  bool Sum = false;
  std::string LinkMaster;
  std::string LinkSlave;
};
struct GetRequKey {
  std::map<std::string, Ref<GetRequSub>> KeySub;
};
struct GetAndLockRequ {
  std::map<std::string, Ref<GetRequKey>> IDKey;
};
struct GetRespSub {
  std::map<std::string, std::string> SubVal;
  std::map<std::string, std::string> Range;
  std::map<std::string, std::string> Search;
  std::map<std::string, std::string> Max;
  std::map<std::string, std::string> Min;
  std::map<std::string, std::string> Random;
  std::map<std::string, std::string> Unique;
  std::map<std::string, int32_t> Group;
  int32_t Len = 0;
  int64_t Sum = 0;
};
struct GetRespKey {
  std::map<std::string, Ref<GetRespSub>> KeySub;
};
struct GetAndLockResp {
  std::map<std::string, Ref<GetRespKey>> IDKey;
};
struct PutRequSub {
  std::map<std::string, std::string> SubVal;
  bool Clear = false;
  bool List = false;
  int32_t ListVal = 0;
  std::string LinkMaster;
  std::string LinkSlave;
};
struct PutRequKey {
  std::map<std::string, Ref<PutRequSub>> KeySub;
};
struct PutAndUnlockRequ {
  std::map<std::string, Ref<PutRequKey>> IDKey;
};
struct PutRespSub {
  std::map<std::string, std::string> SubVal;
  uint64_t Index = 0;
};
struct PutRespKey {
  std::map<std::string, Ref<PutRespSub>> KeySub;
};
struct PutAndUnlockResp {
  std::map<std::string, Ref<PutRespKey>> IDKey;
};

// The sub-value that GetResp holds for (id, key, sub), or nullptr.
inline const std::string* SubValueOf(const GetAndLockResp* r, std::string_view id, std::string_view key,
                                     std::string_view sub) {
  if (!r) return nullptr;
  auto i = r->IDKey.find(std::string(id));
  if (i == r->IDKey.end() || !i->second) return nullptr;
  auto k = i->second->KeySub.find(std::string(key));
  if (k == i->second->KeySub.end() || !k->second) return nullptr;
  auto s = k->second->SubVal.find(std::string(sub));
  return s == k->second->SubVal.end() ? nullptr : &s->second;
}

// ----- Failures ---------------------------------------------------------------------------------

// A failure raised on purpose (what Input::Throw raises); the caller receives Code and Error. MD5 is
// filled in by the api.
struct UserError : std::exception {
  std::string MD5;
  int64_t Code = 0;
  std::string Error;
  UserError() = default;
  UserError(int64_t code, std::string error) : Code(code), Error(std::move(error)) {}
  const char* what() const noexcept override { return Error.c_str(); }
};

// A failure other than a Throw, answered with its text. GitVer is filled in by the api.
struct GRPCERRMSG : std::exception {
  std::string Error;
  std::string GitVer;
  GRPCERRMSG() = default;
  explicit GRPCERRMSG(std::string error) : Error(std::move(error)) {}
  const char* what() const noexcept override { return Error.c_str(); }
};

// ----- Builders and the run's input -------------------------------------------------------------

namespace detail {
// What the api binds behind the builders; plug-ins never implement these.
class GetOptOps {
 public:
  virtual ~GetOptOps() = default;
  virtual void Max(uint32_t num, int64_t v) = 0;
  virtual void Min(uint32_t num, int64_t v) = 0;
  virtual void Range(int32_t v) = 0;
  virtual void Search(const std::string& v) = 0;
  virtual void Random(uint32_t v) = 0;
  virtual void Sum() = 0;
  virtual void Len() = 0;
  virtual void Unique() = 0;
  virtual void Group() = 0;
  virtual void Link(const std::vector<std::string>& slaveKeys) = 0;
};
class PutOptOps {
 public:
  virtual ~PutOptOps() = default;
  virtual void Clear() = 0;
  virtual void List(int32_t val) = 0;
  virtual void Link(const std::vector<std::string>& slaveKeys) = 0;
};
}  // namespace detail

// The builder of the pending read of one (ID, key); each method edits it and returns the builder.
class GetOpt {
 public:
  explicit GetOpt(std::shared_ptr<detail::GetOptOps> ops) : ops_(std::move(ops)) {}
  GetOpt& Max(uint32_t num, int64_t v) { return ops_->Max(num, v), *this; }
  GetOpt& Min(uint32_t num, int64_t v) { return ops_->Min(num, v), *this; }
  GetOpt& Range(int32_t v) { return ops_->Range(v), *this; }
  GetOpt& Search(const std::string& v) { return ops_->Search(v), *this; }
  GetOpt& Random(uint32_t v) { return ops_->Random(v), *this; }
  GetOpt& Sum() { return ops_->Sum(), *this; }
  GetOpt& Len() { return ops_->Len(), *this; }
  GetOpt& Unique() { return ops_->Unique(), *this; }
  GetOpt& Group() { return ops_->Group(), *this; }
  GetOpt& Link(const std::vector<std::string>& slaveKeys = {}) { return ops_->Link(slaveKeys), *this; }

 private:
  std::shared_ptr<detail::GetOptOps> ops_;
};

// The builder of the pending write of one (ID, key).
class PutOpt {
 public:
  explicit PutOpt(std::shared_ptr<detail::PutOptOps> ops) : ops_(std::move(ops)) {}
  PutOpt& Clear() { return ops_->Clear(), *this; }
  // List mode (also with val 0) with ListVal = val.
  PutOpt& List(int32_t val) { return ops_->List(val), *this; }
  PutOpt& Link(const std::vector<std::string>& slaveKeys = {}) { return ops_->Link(slaveKeys), *this; }

 private:
  std::shared_ptr<detail::PutOptOps> ops_;
};

struct Input;

// The operations of one run, bound by the api; plug-ins never implement this.
class Host {
 public:
  virtual ~Host() = default;
  [[noreturn]] virtual void Throw(Input& in, int64_t code, const std::string& msg) = 0;
  virtual void Log(Input& in, const Value& v) = 0;
  virtual void Sleep(Input& in, int64_t milliseconds, const std::string& ksuid, const std::string& cmd,
                     const Value& obj) = 0;
  virtual GetOpt GetSubValAll(Input& in, const std::string& id, const std::string& key) = 0;
  virtual void GetAndLock(Input& in) = 0;
  virtual Ref<PutAndUnlockResp> DiscardAndUnlock(Input& in) = 0;
  virtual Ref<PutAndUnlockResp> PutAndUnlock(Input& in) = 0;
  virtual GetOpt GetSubVal(Input& in, const std::string& id, const std::string& key,
                           const std::vector<std::string>& subKeys) = 0;
  virtual PutOpt PutSubVal(Input& in, const std::string& id, const std::string& key,
                           const std::vector<std::string>& pairs) = 0;
};

// What an entry sees of one run. One Input belongs to one run and one thread at a time.
struct Input {
  std::string UID;          // the user the run is for
  std::string KSUID;        // identity of the call: empty for a client call
  std::string Info;         // the login record's Info, for "login"
  std::string WATCHUID;     // the user the caller asks to watch, for "watch"
  Map Requ;                 // the call body
  Value Json;               // the bundle's configuration: the map that its "json" entry returned
  Ref<GetAndLockResp> GetResp;  // what GetAndLock read; null before it

  // Ends the run; a "/call" caller receives the code and the text.
  [[noreturn]] void Throw(int64_t code, const std::string& msg) {
    host()->Throw(*this, code, msg);
    throw UserError(code, msg);  // a host's Throw never returns
  }
  void Log(const Value& v) { host()->Log(*this, v); }
  // After that many milliseconds the module cmd runs for the same UID with KSUID = ksuid and obj
  // as its body.
  void Sleep(int64_t milliseconds, const std::string& ksuid, const std::string& cmd, const Value& obj) {
    host()->Sleep(*this, milliseconds, ksuid, cmd, obj);
  }
  // Names all sub-keys of (id, key) for the next GetAndLock.
  GetOpt GetSubValAll(const std::string& id, const std::string& key) { return host()->GetSubValAll(*this, id, key); }
  // Locks and reads everything named so far and sets GetResp; later calls do nothing.
  void GetAndLock() { host()->GetAndLock(*this); }
  // After GetAndLock and before a put: releases the locks without writing; else null.
  Ref<PutAndUnlockResp> DiscardAndUnlock() { return host()->DiscardAndUnlock(*this); }
  // After GetAndLock, once: writes what was set and releases every lock; else null.
  Ref<PutAndUnlockResp> PutAndUnlock() { return host()->PutAndUnlock(*this); }
  // Names sub-keys of (id, key) for the next GetAndLock (none listed: all of them).
  GetOpt GetSubVal(const std::string& id, const std::string& key, const std::vector<std::string>& subKeys = {}) {
    return host()->GetSubVal(*this, id, key, subKeys);
  }
  // pairs alternate sub-key and value, for an (id, key) named for reading before.
  PutOpt PutSubVal(const std::string& id, const std::string& key, const std::vector<std::string>& pairs) {
    return host()->PutSubVal(*this, id, key, pairs);
  }

  // Bound by the api for the run; null in an Input that nobody bound.
  Host* host_ = nullptr;

 private:
  Host* host() const {
    if (!host_) throw std::logic_error("Input operation called on an unbound Input");
    return host_;
  }
};

// ----- Builtins and imports ---------------------------------------------------------------------

// The builtin functions every script sees as `Builtin`; Import["Builtin"] holds one.
class BuiltinModule : public Object {
 public:
  std::function<std::string()> MakeKSUID;  // a new KSUID text
  // Calls f with each key of m when m is a map; does nothing for any other value.
  std::function<void(const Value& m, const std::function<void(const Value& key)>& f)> MapKeys;
  // Ends the watch of uid on watchuid on every gateway.
  std::function<void(const std::string& watchuid, const std::string& uid)> WatchKick;
  // Ends every watch on watchuid.
  std::function<void(const std::string& watchuid)> WatchClear;

  std::string TypeName() const override { return "Builtin"; }
  std::vector<std::string> Fields() const override { return {"MakeKSUID", "MapKeys", "WatchKick", "WatchClear"}; }
  Value Call(std::string_view method, const List& args) override {
    auto text = [&](size_t i) -> std::string {
      return i < args.size() && args[i].is_text() ? args[i].as_text() : std::string();
    };
    if (method == "MakeKSUID") return MakeKSUID();
    if (method == "MapKeys") {
      if (args.size() == 2 && args[1].is_function()) {
        Function f = args[1].as_function();
        MapKeys(args[0], [&](const Value& k) { f({k}); });
      }
      return {};
    }
    if (method == "WatchKick") return WatchKick(text(0), text(1)), Value();
    if (method == "WatchClear") return WatchClear(text(0)), Value();
    return Object::Call(method, args);
  }
};

// The builtins the api put into a bundle's Import, or nullptr before it did.
inline BuiltinModule* ImportedBuiltin(const Map& import) {
  auto it = import.find("Builtin");
  if (it == import.end() || !it->second.is_object()) return nullptr;
  return dynamic_cast<BuiltinModule*>(it->second.as_object().get());
}
// The extension libraries' values (G), or nullptr before the api set them.
inline const Map* ImportedG(const Map& import) {
  auto it = import.find("G");
  return it != import.end() && it->second.is_map() ? &it->second.as_map() : nullptr;
}

// ----- Exported symbols -------------------------------------------------------------------------

// An entry of a native bundle.
using Entry = Map (*)(Input& in);
using ExportTable = std::map<std::string, Entry, std::less<>>;
// An extension library's GETG.
using Getter = Value();

// What the loader checks before it uses a library: the header version and the sizes of every type
// that crosses between the api and the library.
struct AbiDescriptor {
  uint32_t magic;
  uint32_t version;
  uint32_t cxx11_abi;
  uint32_t sizes[14];
};

inline constexpr uint32_t kAbiMagic = 0x51504c47;  // "QPLG"

inline constexpr AbiDescriptor kAbi = {
    kAbiMagic,
    kAbiVersion,
#if defined(_GLIBCXX_USE_CXX11_ABI)
    _GLIBCXX_USE_CXX11_ABI,
#else
    2,
#endif
    {sizeof(Value), sizeof(List), sizeof(Map), sizeof(std::string), sizeof(Function), sizeof(Bytes),
     sizeof(Input), sizeof(GetAndLockResp), sizeof(GetRespSub), sizeof(PutAndUnlockResp),
     sizeof(PutRespSub), sizeof(UserError), sizeof(GRPCERRMSG), sizeof(BuiltinModule)},
};

inline bool SameAbi(const AbiDescriptor& a, const AbiDescriptor& b) {
  if (a.magic != b.magic || a.version != b.version || a.cxx11_abi != b.cxx11_abi) return false;
  for (size_t i = 0; i < sizeof(a.sizes) / sizeof(a.sizes[0]); ++i) {
    if (a.sizes[i] != b.sizes[i]) return false;
  }
  return true;
}

// The type text the loader compares for an exported symbol: the kinds it can use, "other" for any
// other type (which it refuses).
template <class T>
constexpr const char* TypeText() {
  return "other";
}
template <>
constexpr const char* TypeText<Getter>() {
  return "quorbex.plugin.Getter/1";
}
template <>
constexpr const char* TypeText<ExportTable>() {
  return "quorbex.plugin.ExportTable/1";
}
template <>
constexpr const char* TypeText<Map>() {
  return "quorbex.plugin.Map/1";
}

}  // namespace quorbex::plugin

#define QUORBEX_PLUGIN_EXPORTED __attribute__((visibility("default"), used))

// The ABI descriptor; QUORBEX_NATIVE_BUNDLE and QUORBEX_EXTENSION_GETG define it, once per library.
#define QUORBEX_PLUGIN_ABI() \
  extern "C" QUORBEX_PLUGIN_EXPORTED const ::quorbex::plugin::AbiDescriptor quorbex_plugin_abi = ::quorbex::plugin::kAbi

// Publishes the type of an exported symbol for the loader (quorbex_type_SYMBOL).
#define QUORBEX_PLUGIN_TYPE_OF(sym)                                          \
  extern "C" QUORBEX_PLUGIN_EXPORTED const char* const quorbex_type_##sym = \
      ::quorbex::plugin::TypeText<decltype(sym)>()

// A native bundle: the ABI descriptor, Export (the entries by module name, given as
// {"name", function} pairs) and Import (filled by the api). Use once, in one source file.
#define QUORBEX_NATIVE_BUNDLE(...)                                                                   \
  QUORBEX_PLUGIN_ABI();                                                                             \
  extern "C" {                                                                                      \
  QUORBEX_PLUGIN_EXPORTED ::quorbex::plugin::ExportTable Export = ::quorbex::plugin::ExportTable{__VA_ARGS__}; \
  QUORBEX_PLUGIN_EXPORTED ::quorbex::plugin::Map Import{};                                          \
  }                                                                                                 \
  QUORBEX_PLUGIN_TYPE_OF(Export);                                                                   \
  QUORBEX_PLUGIN_TYPE_OF(Import)

// An extension library's GETG; write its body after the macro: QUORBEX_EXTENSION_GETG() { ... }
#define QUORBEX_EXTENSION_GETG()                                  \
  QUORBEX_PLUGIN_ABI();                                           \
  extern "C" QUORBEX_PLUGIN_EXPORTED ::quorbex::plugin::Value GETG(); \
  QUORBEX_PLUGIN_TYPE_OF(GETG);                                   \
  extern "C" ::quorbex::plugin::Value GETG()
