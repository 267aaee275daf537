#pragma once
// The node's RPC methods: "/GetAndLock" and "/PutAndUnlock" on a server, behind the graceful-stop
// middleware, bodies in CBOR.
#include <memory>

#include "common/rpc/graceful.h"
#include "common/rpc/server.h"
#include "internal/db/service/service.h"

namespace quorbex::service {

// Installs the graceful-stop middleware ahead of every handler and registers both methods.
// Returns the middleware, whose Shutdown the stop sequence awaits.
std::shared_ptr<rpc::GracefulStop> RegisterDBServer(Service& svc, rpc::Server& server);

// The identity a request's connection gives its locks.
inline ConnId ConnOf(const rpc::ClientPtr& c) { return reinterpret_cast<uintptr_t>(c.get()); }
inline ConnId ConnOf(const rpc::Context& c) { return ConnOf(c.client()); }

}  // namespace quorbex::service
