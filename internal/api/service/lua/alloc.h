#pragma once
// The allocator of every interpreter state: it counts the bytes the state holds (in its
// StateCtx) and refuses to grow past the state's bound, which ends the current call.
#include <cstddef>

namespace quorbex::api::lua {

// lua_Alloc with a StateCtx as ud. Frees and shrinks always succeed (the interpreter relies on
// it); a growth past mem_limit returns null, which the interpreter raises as a memory error.
void* CountingAlloc(void* ud, void* ptr, size_t osize, size_t nsize);

}  // namespace quorbex::api::lua
