/*
 * Converts script arguments to the C++ types that host methods take. Text and Int64 fetch the
 * value through Any, so a missing argument follows the same path as an explicit null, and switch
 * on its kind; Texts builds on Text. Kinds that don't fit raise ArgError naming the argument's
 * position.
 */
#include "internal/api/service/hostbind/hostbind.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quorbex::api::hostbind {

namespace {
// Any returns a reference, so an index past the end needs a null that outlives the call.
const codec::Value kNull;

// Scripts' authors count from one: index 0 reads "argument 1".
std::string Ordinal(size_t i) { return "argument " + std::to_string(i + 1); }
}  // namespace

Object* AsObject(const codec::Value& v) {
  return v.is_host() ? dynamic_cast<Object*>(v.as_host().get()) : nullptr;
}

const codec::Value& Args::Any(size_t i) const { return i < v_.size() ? v_[i] : kNull; }

std::string Args::Text(size_t i) const {
  const codec::Value& v = Any(i);
  switch (v.kind()) {
    case codec::Value::Kind::null: return {};
    case codec::Value::Kind::text: return v.as_text();
    case codec::Value::Kind::bytes: return v.as_bytes().str();
    case codec::Value::Kind::boolean: return v.as_bool() ? "true" : "false";
    case codec::Value::Kind::integer: return std::to_string(v.as_int());
    case codec::Value::Kind::real: {
      // The shortest form that reads back as the same double takes at most 24 characters, so the
      // buffer suffices and r.ec needs no check.
      char b[32];
      auto r = std::to_chars(b, b + sizeof b, v.as_double());
      return std::string(b, r.ptr);
    }
    default: throw ArgError(Ordinal(i) + " must be a text");
  }
}

int64_t Args::Int64(size_t i) const {
  const codec::Value& v = Any(i);
  switch (v.kind()) {
    case codec::Value::Kind::null: return 0;
    case codec::Value::Kind::boolean: return v.as_bool() ? 1 : 0;
    case codec::Value::Kind::integer: return v.as_int();
    case codec::Value::Kind::real: {
      // Truncates toward zero: -2.7 gives -2.
      double d = std::trunc(v.as_double());
      if (std::isnan(d)) return 0;
      // Beyond the range a double cannot be cast without undefined behaviour: saturate.
      if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
      // Strict, unlike the upper test: -2^63 itself fits an int64_t, 2^63 does not. Int32 and
      // Uint32 keep the low 32 bits of the result, so 4294967297 arrives there as 1.
      if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default: throw ArgError(Ordinal(i) + " must be a number");
  }
}

std::vector<std::string> Args::Texts(size_t from) const {
  std::vector<std::string> out;
  // A from past the end gives an empty list; an unfit element is reported under its own position
  // in the call.
  for (size_t i = from; i < v_.size(); ++i) out.push_back(Text(i));
  return out;
}

std::shared_ptr<Callable> Args::Func(size_t i) const {
  const codec::Value& v = Any(i);
  if (v.is_function())
    if (auto c = std::dynamic_pointer_cast<Callable>(v.as_function())) return c;
  // Reached both by values that are no function and by functions that are not a Callable.
  throw ArgError(Ordinal(i) + " must be a function");
}

}  // namespace quorbex::api::hostbind
