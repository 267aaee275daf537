#include "internal/db/service/rpc.h"

namespace quorbex::service {

using namespace modbridge;

std::shared_ptr<rpc::GracefulStop> RegisterDBServer(Service& svc, rpc::Server& server) {
  auto graceful = rpc::GracefulStop::Create();
  server.Use(graceful->middleware());
  // A connect hook of our own keeps TCP no-delay on. With it off, a lock handed to the next
  // waiter on a connection whose previous reply is still unacknowledged waits for the peer's
  // delayed acknowledgement: tens of milliseconds per hand-off of a hot pair.
  server.OnConnect([](rpc::ClientPtr) -> rpc::Task<void> { co_return; });
  // An api node that died in the middle of a call leaves its locks behind: they go to the next
  // caller now rather than after the lock time-out.
  server.OnDisconnect([&svc](rpc::ClientPtr c) -> rpc::Task<void> {
    svc.DropConnection(ConnOf(c));
    co_return;
  });
  // A body that does not decode is answered with the decoding error: the api waits for every db
  // reply without a time-out.
  server.Handle("/GetAndLock", [&svc](rpc::Context& c) -> rpc::Task<void> {
    GetAndLockRequ in;
    if (Error e = c.Bind(in)) {
      co_await c.ReplyError(e.text());
      co_return;
    }
    std::vector<Grant> taken;
    auto r = co_await svc.GetAndLock(ConnOf(c), in, &taken);
    if (!r.ok()) {
      co_await c.ReplyError(r.error().text());
      co_return;
    }
    // A caller that never learns of its locks can never release them.
    if (Error e = co_await c.Reply(*r)) Service::Abandon(taken);
  });
  server.Handle("/PutAndUnlock", [&svc](rpc::Context& c) -> rpc::Task<void> {
    PutAndUnlockRequ in;
    if (Error e = c.Bind(in)) {
      co_await c.ReplyError(e.text());
      co_return;
    }
    auto r = co_await svc.PutAndUnlock(ConnOf(c), in);
    if (!r.ok()) {
      co_await c.ReplyError(r.error().text());
      co_return;
    }
    co_await c.Reply(*r);
  });
  return graceful;
}

}  // namespace quorbex::service
