#pragma once
// One description of every host record that scripts see (fields they read, methods they call),
// written once here and walked by each engine's bridge (JavaScript, Lua, Starlark). A bridge
// knows only three things: a host Object has a ClassDesc; a field read gives a codec::Value; a
// method call takes codec::Values and gives one back. Nested records come back as Objects again,
// so a bridge wraps them the same way.
//
// Argument conversion is lenient in the way scripts expect: a missing or null argument reads as the
// zero value of its kind, a number where a text is wanted reads as its decimal text, a fractional
// number where an integer is wanted is truncated and then wrapped to the width of the parameter.
// Anything else that does not fit (a list where a text is wanted) raises ArgError, which every
// bridge turns into a script error the script can catch. Any other exception a method raises (a
// `Throw`, a data-operation misuse) is a host error: bridges carry it past the interpreter and
// raise it again on the host side, never unwinding C++ through interpreter frames.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec/value.h"

namespace quorbex::api::hostbind {

// A script passed a value a host method cannot take.
class ArgError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A function that the host can call with host values: a script function handed to the host (the
// callback of `MapKeys`) or a host function handed to a script. A script function may be called
// only on the thread of the interpreter that made it, while its run lasts.
class Callable : public codec::Function {
 public:
  virtual codec::Value Call(std::span<const codec::Value> args) = 0;
};

// The arguments of one method call, converted on demand.
class Args {
 public:
  explicit Args(std::span<const codec::Value> v) : v_(v) {}
  size_t size() const { return v_.size(); }
  // The argument as given; null past the end.
  const codec::Value& Any(size_t i) const;
  std::string Text(size_t i) const;
  int64_t Int64(size_t i) const;
  int32_t Int32(size_t i) const { return static_cast<int32_t>(static_cast<uint32_t>(Int64(i))); }
  uint32_t Uint32(size_t i) const { return static_cast<uint32_t>(Int64(i)); }
  // Arguments i, i+1, ... to the end, each as a text (the variadic tail of a method).
  std::vector<std::string> Texts(size_t from) const;
  // A callable argument; ArgError when it is not one.
  std::shared_ptr<Callable> Func(size_t i) const;

 private:
  std::span<const codec::Value> v_;
};

class Object;

struct FieldDesc {
  std::string_view name;
  codec::Value (*get)(const Object& self);
};

struct MethodDesc {
  std::string_view name;
  // self is the object the method was called on: builders return it so that calls chain.
  codec::Value (*call)(const std::shared_ptr<Object>& self, const Args& args);
};

struct ClassDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  std::span<const MethodDesc> methods;

  const FieldDesc* Field(std::string_view n) const {
    for (const auto& f : fields)
      if (f.name == n) return &f;
    return nullptr;
  }
  const MethodDesc* Method(std::string_view n) const {
    for (const auto& m : methods)
      if (m.name == n) return &m;
    return nullptr;
  }
};

// A host record as scripts see it.
class Object : public codec::HostObject, public std::enable_shared_from_this<Object> {
 public:
  virtual const ClassDesc& Class() const = 0;
  std::string_view TypeName() const override { return Class().name; }
  // About how many bytes of host memory this record keeps alive (itself and what it refers to):
  // a collecting interpreter is told, since it cannot see them and a wrapper holding a large
  // response tree looks as small to it as any other.
  virtual size_t HeldBytes() const { return sizeof(*this); }
};

// The Object behind a host value, or nullptr when the value is no described record.
Object* AsObject(const codec::Value& v);

inline codec::Value Self(const std::shared_ptr<Object>& self) {
  return codec::Value(std::static_pointer_cast<codec::HostObject>(self));
}

}  // namespace quorbex::api::hostbind
