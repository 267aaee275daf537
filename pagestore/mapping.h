#pragma once
// A read-only shared memory map of the store file. Transactions hold it by shared_ptr: a newer,
// larger map replaces the store's current one, and the old one is unmapped when the last
// transaction that began on it ends.
#include <sys/mman.h>

#include <cstdint>
#include <string>

namespace quorbex::pagestore {

struct Mapping {
  char* data = nullptr;
  uint64_t size = 0;
  Mapping(char* d, uint64_t n) : data(d), size(n) {}
  ~Mapping() {
    if (data) ::munmap(data, size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

// Page allocation could not extend the map: an ordinary error of the commit, not damage.
struct AllocError {
  std::string msg;
  explicit AllocError(std::string m) : msg(std::move(m)) {}
  const std::string& text() const { return msg; }
};

}  // namespace quorbex::pagestore
