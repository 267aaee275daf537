#pragma once
// The five handlers of the api's RPC server; server.cpp routes them to a node, whose settings,
// script threads, engines and dispatch they use.
#include <string>

#include "common/rpc/handlers.h"
#include "internal/api/node.h"

namespace quorbex::api::service {

rpc::Task<void> Enter(ApiNode& node, rpc::Context& ctx);
rpc::Task<void> Call(ApiNode& node, rpc::Context& ctx);
rpc::Task<void> Login(ApiNode& node, rpc::Context& ctx);
rpc::Task<void> Watch(ApiNode& node, rpc::Context& ctx);
rpc::Task<void> Eval(ApiNode& node, rpc::Context& ctx);

// The encoded GRPCERRMSG {message, version} of a failed "/call".
std::string GRPCERRMSG2body(const std::string& message);

}  // namespace quorbex::api::service
