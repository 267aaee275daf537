#pragma once
// The HTTP handlers of the two client routes, for the gateway's front:
//
//   srv.route("/ws", [&](http::Exchange& ex) { return wsmgr::ServeWs(ex, deps); });
//   srv.route("/htcpack", [&](http::Exchange& ex) { return wsmgr::ServeHtcpack(ex, deps); });
//
// "/ws" takes the connection over (the server neither waits for nor closes it at its stop).
// "/htcpack" uses the connection in place: the frames start right after the request header,
// with the bytes the server read beyond it first; no HTTP response is written; the session is a
// running request until it ends.
#include "common/http/server.h"
#include "internal/gateway/wsmgr/session.h"
#include "internal/gateway/wsmgr/wsconn.h"

namespace quorbex::wsmgr {

struct FrontDeps {
  SessionDeps session;
  UpgradeOptions upgrade;
  // Set: the connections not logged in yet are counted; one over the count gets 503.
  LoginGate* logging_in = nullptr;
};

// The HTTP limits of the client front: a handshake or packed request has no body worth keeping.
inline http::ServerOptions ClientFrontOptions(http::ServerOptions o = {}) {
  o.read_timeout = std::chrono::seconds(10);
  o.header_limit = 16 * 1024;
  o.body_limit = 1024 * 1024;
  return o;
}

Task<void> ServeWs(http::Exchange& ex, const FrontDeps& d);
Task<void> ServeHtcpack(http::Exchange& ex, const FrontDeps& d);

}  // namespace quorbex::wsmgr
