#pragma once
// The memory bound of script runs, shared by every engine: each instance (and each evaluation run)
// may hold at most this many bytes of its interpreter's memory. A run that needs more fails with
// MemoryLimitText, and its instance is dropped rather than lent again.
#include <cstddef>
#include <string>

namespace quorbex::api::hostbind {

inline constexpr size_t kDefaultScriptMemory = size_t{256} << 20;

// "script memory limit exceeded (256 MiB)": the error of a run over its bound.
std::string MemoryLimitText(size_t bytes);

}  // namespace quorbex::api::hostbind
