/*
 * Words the memory-limit error, in MiB for whole mebibytes and otherwise in bytes.
 */
#include "internal/api/service/hostbind/limits.h"

namespace quorbex::api::hostbind {

std::string MemoryLimitText(size_t bytes) {
  // 1572864 bytes (1.5 MiB) prints as bytes.
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return "script memory limit exceeded (" + std::to_string(bytes >> 20) + " MiB)";
  return "script memory limit exceeded (" + std::to_string(bytes) + " bytes)";
}

}  // namespace quorbex::api::hostbind
