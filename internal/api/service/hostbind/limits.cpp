#include "internal/api/service/hostbind/limits.h"

#include <atomic>

namespace quorbex::api::hostbind {

namespace {
std::atomic<size_t> g_memory{kDefaultScriptMemory};
}

size_t ScriptMemoryLimit() { return g_memory.load(std::memory_order_relaxed); }

void SetScriptMemoryLimit(size_t bytes) {
  g_memory.store(bytes ? bytes : kDefaultScriptMemory, std::memory_order_relaxed);
}

std::string MemoryLimitText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return "script memory limit exceeded (" + std::to_string(bytes >> 20) + " MiB)";
  return "script memory limit exceeded (" + std::to_string(bytes) + " bytes)";
}

}  // namespace quorbex::api::hostbind
