#pragma once
// The script engines of the api program. Each engine offers one function that registers its
// bundle installer with the loader and its "/eval" evaluator with the node; RegisterEngines calls
// them all and runs at start, before the loader. The evaluators read the node's time limit.

namespace quorbex::api {

class ApiNode;

void RegisterEngines(ApiNode& node);

}  // namespace quorbex::api
