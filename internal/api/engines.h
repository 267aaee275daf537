#pragma once
// The script engines of the api program. Each engine offers one function that registers its
// bundle installer with the loader and its "/eval" evaluator; RegisterEngines calls them all and
// runs at start, before the loader.
#include <cstdint>

namespace quorbex::api {

void RegisterEngines();

// The `debugTimeoutSecond` setting: the time limit of a "/eval" run, in seconds.
int64_t& DebugTimeoutSecond();

}  // namespace quorbex::api
