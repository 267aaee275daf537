#pragma once
// Host values in Starlark and back. Three directions:
//
//   Eager   copies a host value into ordinary Starlark values (globalThis, the configuration, the
//           loader's input). Records become module values of their fields (and, for the Input,
//           its data operations as builtins).
//   Lazy    wraps a host value so that a script reads and writes it in place, converting only what
//           it touches: records, maps and lists become host values of the runtime; a null record,
//           map or list becomes UserNone, which reads as false and answers every attribute with
//           UserNone again.
//   Back    makes host values of Starlark values; integers are sized by the kind of the place that
//           receives them (see IntKind).
//
// Starlark values are counted without atomics and belong to one thread at a time. Values that
// several instances share are made once as a SharedValue: frozen and never counted, so instances on
// different threads read them without a race.
//
// A Starlark function handed to the host (the callback of MapKeys) is bound to the run that
// converted it: a RunScope on the stack of the thread that runs the script. Called after that run
// ended, or from another thread, it refuses with the diagnostic line and never touches the
// finished run's state.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/codec/value.h"
#include "internal/api/service/hostbind/hostbind.h"
#include "modbridge/input/input.h"
#include "starlark/value.h"
#include "starlark/vm.h"

namespace quorbex::api::starlark {

namespace sl = ::quorbex::starlark;

// The kinds of a receiving place, by number.
enum IntKind : int {
  kBool = 1, kIntMachine = 2, kInt8 = 3, kInt16 = 4, kInt32 = 5, kInt64 = 6,
  kUintMachine = 7, kUint8 = 8, kUint16 = 9, kUint32 = 10, kUint64 = 11, kUintPtr = 12,
  kFloat32 = 13, kFloat64 = 14,
};

// Deepest nesting the conversions follow; a deeper or self-containing value fails.
inline constexpr int kMaxDepth = 32;

// The stand-in for a host null that a script can still reach into.
sl::Value UserNone();
bool IsUserNone(const sl::Value& v);

sl::Value ToStarlark(const codec::Value& v);
sl::Value Lazy(const codec::Value& v);
// The lazy Input of a call: its Requ is read and written in place.
sl::Value LazyInput(std::shared_ptr<modbridge::Input> in);

// A Starlark value as a host value. th: the thread the script runs on (a Starlark function becomes
// a host function only with one, inside a RunScope of that thread). Fails (sl::Error) on a value
// nested deeper than kMaxDepth, which is also how a value holding itself ends.
codec::Value ToHost(const sl::Value& v, int kind = kInt64, sl::Thread* th = nullptr);
// An integer for a place of that kind: bool, int64, or double; past 64 bits, or negative for an
// unsigned kind, 0; narrower kinds keep the low bits.
codec::Value IntToHost(const sl::Value& i, int kind);

// A value made once and read by many threads: built on a heap of its own, then frozen and made
// uncounted; freed when the last owner lets go (after every instance that used it).
class SharedValue {
 public:
  explicit SharedValue(const std::function<sl::Value()>& build);
  ~SharedValue();
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;
  const sl::Value& value() const { return root_; }

 private:
  sl::Heap heap_;
  sl::Value root_;
  std::vector<sl::Object*> objects_;
};

// A host value that carries a shared Starlark value (the configuration as the Input's Json); the
// lazy wrapping gives the Starlark value itself.
codec::Value HoldShared(std::shared_ptr<const SharedValue> v);

// One run of script code on a thread: converted Starlark functions live as long as it does.
class RunScope {
 public:
  explicit RunScope(sl::Thread& th);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  struct State;

 private:
  std::shared_ptr<State> st_;
  RunScope* prev_;
  friend codec::Value ToHost(const sl::Value&, int, sl::Thread*);
};

// Where diagnostic lines ("MakeFunc.CallInternal err:...") go; standard error when unset.
void SetDiag(std::function<void(const std::string&)> f);
void Diag(const std::string& line);

// A Starlark builtin over a host function (a hostbind::Callable); arguments converted with kind 6.
sl::Value HostFunction(std::shared_ptr<codec::Function> f);

}  // namespace quorbex::api::starlark
