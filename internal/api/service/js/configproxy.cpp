// The configuration view in a context: a proxy over one node of the shared parsed configuration.
// Reads come from the host tree; every write, delete or extension change reports success and does
// nothing, so strict code raises nothing either and no instance can change what another reads.
// (Built without RTTI: the proxy handler's base class comes from the interpreter's library.)
#include <js/Proxy.h>

#include <charconv>
#include <optional>

#include "internal/api/service/js/runtime.h"

namespace quorbex::api::js {

namespace {

using Node = std::shared_ptr<const hostbind::ConfigNode>;

// Only the address matters, as the tag of this handler family.
const char kFamily = 0;

// The private slot points to a heap-allocated shared_ptr, so the first dereference gives that
// pointer and the second the node.
const hostbind::ConfigNode& NodeOf(JSObject* proxy) {
  return **static_cast<Node*>(::js::GetProxyPrivate(proxy).toPrivate());
}

// The element index an id names, negative ones included ("-1" is a string id); nullopt for others.
std::optional<int64_t> IndexOf(JSContext* cx, JS::HandleId id) {
  if (id.isInt()) return id.toInt();
  if (!id.isString()) return std::nullopt;
  JS::RootedValue v(cx);
  if (!JS_IdToValue(cx, id, &v)) return std::nullopt;
  std::string s = ToText(cx, v);
  int64_t i = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), i);
  // Only the canonical spelling of a negative number passes. "-01" parses as -1 but prints back as
  // "-1", and "-0" prints back as "0", so both are refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty() || s[0] != '-' ||
      std::to_string(i) != s)
    return std::nullopt;
  return i;
}

bool IsLength(JSContext* cx, JS::HandleId id) {
  if (!id.isString()) return false;
  bool match = false;
  return JS_StringEqualsLiteral(cx, id.toString(), "length", &match) && match;
}

// The own property id names: found (with its value) or not; false on a script failure.
bool Lookup(JSContext* cx, JS::HandleObject proxy, JS::HandleId id, bool* found, JS::MutableHandleValue vp) {
  return Guard(cx, [&] {
    const auto& node = NodeOf(proxy);
    *found = false;
    std::optional<codec::Value> v;
    if (node.IsArray()) {
      // Only lists treat length specially; in a map it is a key like any other.
      if (IsLength(cx, id)) {
        *found = true;
        vp.setNumber(static_cast<double>(node.Length()));
        return true;
      }
      if (auto i = IndexOf(cx, id)) v = node.Element(*i);
    } else if (!id.isSymbol()) {
      // An integer id becomes text here, so cfg[5] on a map looks up the key "5".
      JS::RootedValue key(cx);
      if (!JS_IdToValue(cx, id, &key)) return false;
      v = node.Member(ToText(cx, key));
    }
    // A miss is no failure: returning true with found unset lets get go on to the prototype, which
    // is how array methods are reached.
    if (!v) return true;
    *found = true;
    // A nested node gets a new proxy at each read, so cfg.a === cfg.a is false.
    return ToJS(cx, *v, vp);
  });
}

class ConfigHandler final : public ::js::BaseProxyHandler {
 public:
  // Asks the engine to follow the prototype chain when an own property is missing.
  constexpr ConfigHandler() : ::js::BaseProxyHandler(&kFamily, /*aHasPrototype=*/true) {}

  bool getOwnPropertyDescriptor(JSContext* cx, JS::HandleObject proxy, JS::HandleId id,
                                JS::MutableHandle<mozilla::Maybe<JS::PropertyDescriptor>> desc) const override {
    bool found = false;
    JS::RootedValue v(cx);
    if (!Lookup(cx, proxy, id, &found, &v)) return false;
    if (!found) {
      desc.set(mozilla::Nothing());
      return true;
    }
    bool length = NodeOf(proxy).IsArray() && IsLength(cx, id);
    // As on a real array, length is neither enumerable nor configurable. Nothing is marked
    // read-only, because that could make an assignment in strict code raise an error.
    unsigned attrs = length ? JSPROP_PERMANENT : JSPROP_ENUMERATE;
    desc.set(mozilla::Some(JS::PropertyDescriptor::Data(v, attrs)));
    return true;
  }

  bool defineProperty(JSContext*, JS::HandleObject, JS::HandleId, JS::Handle<JS::PropertyDescriptor>,
                      JS::ObjectOpResult& result) const override {
    return result.succeed();
  }

  bool ownPropertyKeys(JSContext* cx, JS::HandleObject proxy, JS::MutableHandleIdVector props) const override {
    return Guard(cx, [&] {
      const auto& node = NodeOf(proxy);
      if (node.IsArray()) {
        // Lists 0 to length - 1 only. Negative indexes can be read but are second names for the
        // same elements, and listing them would show each element twice.
        for (size_t i = 0; i < node.Length(); ++i)
          if (!props.append(JS::PropertyKey::Int(static_cast<int32_t>(i)))) return false;
        return AppendName(cx, "length", props);
      }
      for (const auto& k : node.Keys())
        if (!AppendName(cx, k, props)) return false;
      return true;
    });
  }

  bool delete_(JSContext*, JS::HandleObject, JS::HandleId, JS::ObjectOpResult& result) const override {
    return result.succeed();
  }

  bool getPrototypeIfOrdinary(JSContext*, JS::HandleObject proxy, bool* isOrdinary,
                              JS::MutableHandleObject protop) const override {
    *isOrdinary = true;
    // Reporting an ordinary prototype lets the engine use the one fixed when the proxy was made.
    protop.set(::js::GetStaticPrototype(proxy));
    return true;
  }

  bool preventExtensions(JSContext*, JS::HandleObject, JS::ObjectOpResult& result) const override {
    return result.succeed();
  }

  // Stays true even after Object.preventExtensions has reported success.
  bool isExtensible(JSContext*, JS::HandleObject, bool* extensible) const override {
    *extensible = true;
    return true;
  }

  bool get(JSContext* cx, JS::HandleObject proxy, JS::HandleValue receiver, JS::HandleId id,
           JS::MutableHandleValue vp) const override {
    bool found = false;
    if (!Lookup(cx, proxy, id, &found, vp)) return false;
    if (found) return true;
    JS::RootedObject proto(cx, ::js::GetStaticPrototype(proxy));
    if (!proto) {
      vp.setUndefined();
      return true;
    }
    // Passing the receiver on keeps the proxy as `this` for an inherited getter.
    return JS_ForwardGetPropertyTo(cx, proto, id, receiver, vp);
  }

  bool set(JSContext*, JS::HandleObject, JS::HandleId, JS::HandleValue, JS::HandleValue,
           JS::ObjectOpResult& result) const override {
    return result.succeed();
  }

  // Makes Array.isArray true for list nodes, so JSON.stringify writes them in brackets.
  bool isArray(JSContext*, JS::HandleObject proxy, JS::IsArrayAnswer* answer) const override {
    *answer = NodeOf(proxy).IsArray() ? JS::IsArrayAnswer::Array : JS::IsArrayAnswer::NotArray;
    return true;
  }

  // finalize may drop the last reference to a node and destroy it, so it is kept off the
  // collector's background thread.
  bool finalizeInBackground(const JS::Value&) const override { return false; }

  void finalize(JS::GCContext*, JSObject* proxy) const override {
    delete static_cast<Node*>(::js::GetProxyPrivate(proxy).toPrivate());
  }

 private:
  static bool AppendName(JSContext* cx, std::string_view name, JS::MutableHandleIdVector props) {
    // The string is rooted because making the id can trigger a collection, and it is null when the
    // allocation failed, so it is tested first.
    JS::RootedString s(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(name.data(), name.size())));
    JS::RootedId id(cx);
    return s && JS_StringToId(cx, s, &id) && props.append(id);
  }
};

// The single handler instance; ConfigOfProxy recognizes a configuration proxy by its address.
const ConfigHandler kHandler;

}  // namespace

bool MakeConfigProxy(JSContext* cx, Node node, JS::MutableHandleValue out) {
  // A list node inherits from Array.prototype, which gives scripts map, slice and for-of over it.
  JS::RootedObject proto(cx, node->IsArray() ? JS::GetRealmArrayPrototype(cx) : JS::GetRealmObjectPrototype(cx));
  if (!proto) return false;
  auto* holder = new Node(std::move(node));
  JS::RootedValue priv(cx, JS::PrivateValue(holder));
  JSObject* obj = ::js::NewProxyObject(cx, &kHandler, priv, proto);
  if (!obj) {
    // No proxy exists to finalize the holder, so it is freed here. After success the proxy owns it
    // and finalize deletes it.
    delete holder;
    return false;
  }
  out.setObject(*obj);
  return true;
}

// IsProxy must be tested first, since only a proxy has a handler to compare. The node returned is
// held by the proxy, so the pointer must not be used after the proxy is collected.
const hostbind::ConfigNode* ConfigOfProxy(JSObject* obj) {
  if (!::js::IsProxy(obj) || ::js::GetProxyHandler(obj) != &kHandler) return nullptr;
  return &NodeOf(obj);
}

}  // namespace quorbex::api::js
