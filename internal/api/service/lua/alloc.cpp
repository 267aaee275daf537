#include "internal/api/service/lua/alloc.h"

#include <cstdlib>

#include "internal/api/service/lua/state.h"

namespace quorbex::api::lua {

namespace {
// What a call that already passed its bound may still take to end (its error text, the unwinding):
// the hook stops it at its next instruction.
constexpr size_t kEndingSlack = size_t{64} << 10;
}  // namespace

void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* c = static_cast<StateCtx*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    c->mem_used -= osize;
    return nullptr;
  }
  if (nsize > osize && c->mem_limit) {
    size_t bound = c->mem_limit + (c->mem_exceeded ? kEndingSlack : 0);
    if (nsize - osize > bound || c->mem_used > bound - (nsize - osize)) {
      StopForMemory(*c);
      return nullptr;
    }
  }
  void* p = std::realloc(ptr, nsize);
  if (!p) return nullptr;
  c->mem_used = c->mem_used - osize + nsize;
  return p;
}

}  // namespace quorbex::api::lua
