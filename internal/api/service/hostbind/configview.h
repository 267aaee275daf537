#pragma once
// The read-only view of an installed bundle's configuration. The loader turns what the bundle's
// "json" module returned into JSON text and parses it again; that parsed tree is kept once per
// install and shared by every engine instance and evaluation run, on any thread. Scripts read it
// through views that never write: an engine answers a write or a delete with success and changes
// nothing, so one instance can never change what another sees.
//
// Numbers read as doubles (the parsed JSON form); an array index below zero counts from the end.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/codec/value.h"
#include "internal/api/service/hostbind/hostbind.h"

namespace quorbex::api::hostbind {

class ConfigNode final : public Object {
 public:
  ConfigNode(std::shared_ptr<const codec::Value> root, const codec::Value* node)
      : root_(std::move(root)), node_(node) {}
  const ClassDesc& Class() const override;

  bool IsArray() const { return node_->is_list(); }
  // Arrays.
  size_t Length() const { return node_->as_list().size(); }
  // Element i (below zero counts from the end); nullopt outside the array.
  std::optional<codec::Value> Element(int64_t i) const;
  // Objects: member by name; nullopt when absent.
  std::optional<codec::Value> Member(std::string_view name) const;
  std::vector<std::string> Keys() const;
  // The plain value of this node (a deep copy of the tree below it).
  codec::Value Plain() const;

 private:
  codec::Value View(const codec::Value& v) const;
  std::shared_ptr<const codec::Value> root_;
  const codec::Value* node_;
};

// The view of a parsed configuration: objects and arrays become ConfigNodes, scalars stay as they
// are (integers as doubles).
codec::Value MakeConfigView(codec::Value parsed);

// The ConfigNode behind a value, or nullptr.
const ConfigNode* AsConfig(const codec::Value& v);

}  // namespace quorbex::api::hostbind
