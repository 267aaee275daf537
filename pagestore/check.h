#pragma once
// Page walk of one transaction's tree: reachability, page kinds, key order, free-list coverage.
#include <optional>
#include <string>
#include <vector>

#include "pagestore/pagestore.h"

namespace quorbex::pagestore {

class Checker {
 public:
  explicit Checker(Tx* tx);
  // Marks every page reachable from the root bucket, checking kinds and key order.
  void Walk();
  // After Walk: the stored free list must cover exactly the pages not reached.
  void CheckFreelist();
  std::vector<pgid_t> Unreached() const;
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  static constexpr size_t kMaxErrors = 16;
  bool error(std::string e);
  const char* raw(pgid_t id) const;
  void walk_bucket(Bucket* b, int nesting);
  void walk_page(pgid_t id, std::string_view lo, const std::string_view* hi, std::string& highest,
                 std::vector<pgid_t>& stack);
  void check_image(const char* p, uint64_t span, pgid_t id, std::string_view lo, const std::string_view* hi,
                   std::string& highest, std::vector<pgid_t>& stack,
                   std::optional<std::string_view> want_first = std::nullopt);

  Tx* tx_;
  pgid_t hwm_;
  uint64_t ps_;
  std::vector<uint8_t> mark_;
  std::vector<std::string> errors_;
  std::vector<std::string> nested_;
  std::optional<std::string_view> first_key_;  // set while descending from a branch element
};

}  // namespace quorbex::pagestore
