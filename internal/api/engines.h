#pragma once
// The script engines of the api program. Each engine offers one function that registers its
// bundle installer with the loader and its "/eval" evaluator with the node; RegisterEngines calls
// them all and runs at start, before the loader.
#include <cstdint>

namespace quorbex::api {

class ApiNode;

// Sets the node's evaluation limit from DebugTimeoutSecond and registers every engine.
void RegisterEngines(ApiNode& node);

// The `debugTimeoutSecond` setting: the time limit of a "/eval" run, in seconds.
int64_t& DebugTimeoutSecond();

}  // namespace quorbex::api
