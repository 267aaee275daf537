// A bundle without a "json" entry.
#include <quorbex/plugin.h>

using namespace quorbex::plugin;

QUORBEX_NATIVE_BUNDLE({"public", [](Input&) -> Map { return {}; }});
