#include "internal/gateway/wsmgr/serve.h"

#include "internal/gateway/wsmgr/hps.h"

namespace quorbex::wsmgr {

namespace {

// A place among the connections not logged in yet; false (503 answered) when none is left.
Task<bool> Admit(http::Exchange& ex, const FrontDeps& d, LoginGate::Place& place) {
  if (!d.logging_in) co_return true;
  place = d.logging_in->Enter();
  if (place) co_return true;
  co_await ex.respond(503, "too many connections logging in\n");
  co_return false;
}

}  // namespace

Task<void> ServeWs(http::Exchange& ex, const FrontDeps& d) {
  LoginGate::Place place;
  if (!co_await Admit(ex, d, place)) co_return;
  std::shared_ptr<WsConn> c = co_await WsConn::Upgrade(ex, d.upgrade);
  if (!c) co_return;
  co_await LoopMsg(c, d.session, std::move(place));
  co_await c->Finish();
}

Task<void> ServeHtcpack(http::Exchange& ex, const FrontDeps& d) {
  LoginGate::Place place;
  if (!co_await Admit(ex, d, place)) co_return;
  http::Stream* s = ex.use_in_place();
  if (!s) co_return;
  auto c = Hps::Make(*s, std::move(ex.read_buffer()));
  co_await LoopMsg(c, d.session, std::move(place));
  // The stream belongs to the HTTP server: no task may touch it once this handler returns.
  co_await c->Finish();
}

}  // namespace quorbex::wsmgr
