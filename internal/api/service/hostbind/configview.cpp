/*
 * Wraps a parsed configuration tree in read-only nodes. MakeConfigView first rebuilds the tree
 * with its integers as doubles, then holds it behind a shared pointer to const; a node pairs that
 * pointer with a raw pointer to one value inside the tree. Element and Member step down by making
 * a new node for a nested list or map, so nothing is wrapped before it is reached.
 */
#include "internal/api/service/hostbind/configview.h"

namespace quorbex::api::hostbind {

using codec::Value;

namespace {
const ClassDesc kObjectClass{"testDynObject", {}, {}};
const ClassDesc kArrayClass{"testDynArray", {}, {}};

// Works recursively, so {"a":[1]} comes back with 1.0 inside the list; kinds other than integer,
// list and map pass through unchanged.
Value Normalise(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::integer: return Value(static_cast<double>(v.as_int()));
    case Value::Kind::list: {
      codec::List out;
      out.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) out.push_back(Normalise(e));
      return Value(std::move(out));
    }
    case Value::Kind::map: {
      codec::Map out;
      for (const auto& [k, e] : v.as_map()) out.emplace(k, Normalise(e));
      return Value(std::move(out));
    }
    default: return v;
  }
}
}  // namespace

const ClassDesc& ConfigNode::Class() const { return IsArray() ? kArrayClass : kObjectClass; }

// v must lie inside root_'s tree: the new node keeps only its address, and sharing root_ is what
// keeps that address valid.
Value ConfigNode::View(const Value& v) const {
  if (v.is_list() || v.is_map())
    return Value(std::static_pointer_cast<codec::HostObject>(std::make_shared<ConfigNode>(root_, &v)));
  return v;
}

std::optional<Value> ConfigNode::Element(int64_t i) const {
  if (!IsArray()) return std::nullopt;
  const auto& l = node_->as_list();
  int64_t n = static_cast<int64_t>(l.size());
  // With three elements, -1 becomes 2, while -4 becomes -1 and fails the range check below.
  if (i < 0) i += n;
  if (i < 0 || i >= n) return std::nullopt;
  return View(l[static_cast<size_t>(i)]);
}

std::optional<Value> ConfigNode::Member(std::string_view name) const {
  const Value* v = node_->find(name);
  if (!v) return std::nullopt;
  return View(*v);
}

std::vector<std::string> ConfigNode::Keys() const {
  std::vector<std::string> out;
  if (node_->is_map())
    for (const auto& [k, v] : node_->as_map()) out.push_back(k);
  return out;
}

Value ConfigNode::Plain() const { return *node_; }

Value MakeConfigView(Value parsed) {
  auto root = std::make_shared<const Value>(Normalise(parsed));
  // A bare scalar has nothing to step into, so it is returned without a node.
  if (!root->is_list() && !root->is_map()) return *root;
  return Value(std::static_pointer_cast<codec::HostObject>(std::make_shared<ConfigNode>(root, root.get())));
}

const ConfigNode* AsConfig(const Value& v) {
  return v.is_host() ? dynamic_cast<const ConfigNode*>(v.as_host().get()) : nullptr;
}

}  // namespace quorbex::api::hostbind
