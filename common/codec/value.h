#pragma once
// The one dynamic value of the system: untyped client bodies, script values, configuration.
// Shared by the codecs, the script engines and the plug-in interface.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/codec/record.h"

namespace quorbex::codec {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A value owned by the host (an engine's record, a builder) that a script holds by reference.
class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual std::string_view TypeName() const = 0;
};

// A callable value (a script function or a host operation).
class Function {
 public:
  virtual ~Function() = default;
  virtual std::string_view Name() const { return {}; }
};

class Value {
 public:
  enum class Kind { null, boolean, integer, real, text, bytes, list, map, host, function };

  Value() = default;
  Value(std::nullptr_t) {}                                   // NOLINT
  Value(bool b) : v_(b) {}                                   // NOLINT
  Value(int v) : v_(int64_t{v}) {}                           // NOLINT
  Value(int64_t v) : v_(v) {}                                // NOLINT
  Value(uint32_t v) : v_(int64_t{v}) {}                      // NOLINT
  Value(double v) : v_(v) {}                                 // NOLINT
  Value(const char* s) : v_(std::string(s)) {}               // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                 // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}          // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}                       // NOLINT
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}  // NOLINT
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}    // NOLINT
  Value(std::shared_ptr<HostObject> h) : v_(std::move(h)) {}   // NOLINT
  Value(std::shared_ptr<Function> f) : v_(std::move(f)) {}     // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_double() const { return kind() == Kind::real; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_text() const { return kind() == Kind::text; }
  bool is_bytes() const { return kind() == Kind::bytes; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_map() const { return kind() == Kind::map; }
  bool is_host() const { return kind() == Kind::host; }
  bool is_function() const { return kind() == Kind::function; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // A number as double, whichever kind it holds.
  double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_double(); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  std::string& as_text() { return std::get<std::string>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  Bytes& as_bytes() { return std::get<Bytes>(v_); }
  // Lists and maps are shared on copy; mutate() gives this value a copy of its own first.
  const List& as_list() const { return *std::get<std::shared_ptr<List>>(v_); }
  List& as_list() { return *mutate<List>(); }
  const Map& as_map() const { return *std::get<std::shared_ptr<Map>>(v_); }
  Map& as_map() { return *mutate<Map>(); }
  const std::shared_ptr<HostObject>& as_host() const { return std::get<std::shared_ptr<HostObject>>(v_); }
  const std::shared_ptr<Function>& as_function() const { return std::get<std::shared_ptr<Function>>(v_); }

  // Map lookup; nullptr when this is not a map or has no such key.
  const Value* find(std::string_view key) const {
    if (!is_map()) return nullptr;
    const Map& m = as_map();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  T* mutate() {
    auto& p = std::get<std::shared_ptr<T>>(v_);
    if (p.use_count() > 1) p = std::make_shared<T>(*p);
    return p.get();
  }

  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<HostObject>, std::shared_ptr<Function>>
      v_;
};

inline bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::null: return true;
    case Value::Kind::boolean: return a.as_bool() == b.as_bool();
    case Value::Kind::integer: return a.as_int() == b.as_int();
    case Value::Kind::real: return a.as_double() == b.as_double();
    case Value::Kind::text: return a.as_text() == b.as_text();
    case Value::Kind::bytes: return a.as_bytes() == b.as_bytes();
    case Value::Kind::list: return a.as_list() == b.as_list();
    case Value::Kind::map: return a.as_map() == b.as_map();
    case Value::Kind::host: return a.as_host() == b.as_host();
    case Value::Kind::function: return a.as_function() == b.as_function();
  }
  return false;
}

}  // namespace quorbex::codec
