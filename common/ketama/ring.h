#pragma once
// The consistent-hash ring behind every choice of a node: 256 points per node, each the
// big-endian 32-bit number in bytes 16..19 of SHA-1(address + ":" + i).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quorbex::ketama {

extern const Error ErrHashNotFound;  // "hash not found"

// The point value of a text.
uint32_t PointValue(std::string_view text);

class HashRing {
 public:
  struct Node {
    std::string node;
    uint32_t hash;
  };

  explicit HashRing(int default_spots = 256) : default_spots_(default_spots) {}

  // Appends weight x default_spots points for the node; not searched before the next Bake.
  void AddNode(std::string_view node, int weight = 1);
  // Sorts every point and makes them searchable. Equal points are ordered by address text, so
  // the same node set answers the same in every program whatever the order nodes were added in.
  void Bake();
  // The node that owns the key, or ErrHashNotFound on a ring with no searchable points.
  Result<std::string> Hash(std::string_view key) const;
  // Same, without copying: a pointer into the ring, or nullptr.
  const std::string* Find(std::string_view key) const;

  size_t Length() const { return length_; }
  const std::vector<Node>& Ticks() const { return ticks_; }

 private:
  int default_spots_;
  std::vector<Node> ticks_;
  size_t length_ = 0;
};

inline HashRing NewRing(int n) { return HashRing(n); }

}  // namespace quorbex::ketama
