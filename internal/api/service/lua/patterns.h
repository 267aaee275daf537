#pragma once
// The string library's pattern functions (find, match, gmatch, gsub) and rep, as scripts get them:
// the same results and error texts as the interpreter's own for the patterns of the reference
// manual, but the matcher counts its steps and looks at the run's clock every few thousand, so a
// pattern that backtracks without end stops at the time limit like any other work. The matcher
// nests at most kMaxMatchDepth deep ("pattern too complex") instead of using the C stack without
// bound, and rep builds its result in one allocation that the state's memory bound refuses when
// it is too large.
#include <lua.hpp>

namespace quorbex::api::lua {

inline constexpr int kMaxMatchDepth = 200;

// Replaces find, match, gmatch, gsub and rep in the global string table (which is also the
// strings' method table).
void OpenBoundedStrings(lua_State* L);

}  // namespace quorbex::api::lua
