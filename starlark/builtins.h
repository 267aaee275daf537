// Helpers shared by the built-in functions and methods.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "starlark/ops.h"
#include "starlark/value.h"
#include "starlark/vm.h"

namespace quorbex::starlark {

// Binds a built-in's arguments to parameters by position or name. A name ending in "?" is
// optional (its slot stays unset when absent). Fails with "NAME: ..." texts.
void UnpackArgs(const std::string& fn, const CallArgs& a, std::initializer_list<const char*> names,
                std::initializer_list<Value*> slots);
// No named arguments allowed, between min and max positional ones. Inline, so that a
// built-in's few slots are filled without a loop.
[[noreturn]] void FailPositional(const std::string& fn, const CallArgs& a, size_t min, size_t max);
inline void UnpackPositional(const std::string& fn, const CallArgs& a, size_t min, size_t max,
                             std::initializer_list<Value*> slots) {
  if (a.nkw || a.npos < min || a.npos > max) FailPositional(fn, a, min, max);
  size_t i = 0;
  for (Value* s : slots) {
    if (i < a.npos) *s = a.pos[i];
    ++i;
  }
}
[[noreturn]] void FailIn(const Builtin& b, const std::string& msg);

struct MethodDef {
  MethodDef(const char* n, BuiltinFn f) : name(n), fn(f) {}
  std::string name;  // a string, so that binding a method copies it without measuring it
  BuiltinFn fn;
};
// The methods of a built-in type, sorted by name; empty for types without methods.
const std::vector<MethodDef>& MethodsOf(Kind k);
// The built-in types that have methods, numbered 0..4 (string, bytes, list, dict, set); -1 for
// the others. No type has more than kMaxMethods methods.
inline int MethodKindSlot(Kind k) {
  switch (k) {
    case Kind::kString: return 0;
    case Kind::kBytes: return 1;
    case Kind::kList: return 2;
    case Kind::kDict: return 3;
    case Kind::kSet: return 4;
    default: return -1;
  }
}
constexpr size_t kMaxMethods = 64;
void RegisterUniverse();

// Collects the elements of an iterable, or fails "NAME: got T, want iterable".
std::vector<Value> Elements(const std::string& fn, const Value& x);
// The hint for a misspelt keyword or attribute ("" when no candidate is near).
std::string Nearest(std::string_view name, const std::vector<std::string>& candidates);
// Hash of a key; an unhashable one fails "FN: unhashable type: T".
uint64_t HashIn(const std::string& fn, const Value& k);
int64_t IntArg(const std::string& fn, const char* what, const Value& v);
const std::string& StrArg(const std::string& fn, const char* what, const Value& v);

}  // namespace quorbex::starlark
