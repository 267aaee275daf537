#pragma once
// The script engines of the api program: AddEngines fills the node's engine table with the
// JavaScript, Lua, Starlark and native plug-in engines, each showing scripts the api's builtins and
// the extension table as `Builtin` and `G`. It runs at start, before the loader and the server.

namespace quorbex::api {

class ApiNode;

void AddEngines(ApiNode& node);

}  // namespace quorbex::api
