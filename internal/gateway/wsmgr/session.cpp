#include "internal/gateway/wsmgr/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include "common/base/log.h"
#include "common/proto/proto.h"
#include "common/varflag/serialization.h"
#include "internal/gateway/wsmgr/records.h"

namespace quorbex::wsmgr {

namespace asio = boost::asio;

int64_t NowMicro() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error CheckLogin(const base::LoginRequ2ws& r, std::string_view secret, int64_t now_micro) {
  // A stamp within 10 s of the 64-bit limit cannot be aged without overflowing: refused too.
  if (r.TimestampMicro > std::numeric_limits<int64_t>::max() - kLoginMaxAgeMicro ||
      now_micro > r.TimestampMicro + kLoginMaxAgeMicro)
    return Error(std::string(kErrCheckTs));
  if (r.Token.empty() || r.UID.empty()) return Error(std::string(kErrCheckEmpty));
  if (!base::LoginTokenValid(r, secret)) return Error(std::string(kErrCheckToken));
  return Error();
}

namespace {

constexpr auto kPingTimeout = std::chrono::seconds(1);
constexpr auto kLoginReadTimeout = std::chrono::seconds(10);
constexpr auto kPreRegisterWrite = std::chrono::seconds(3);

Task<void> PingTest(CliConn& c) {
  for (int i = 0; i < 5; ++i) {
    ReadResult r = co_await c.ReadMessage(Clock::now() + kPingTimeout);
    if (r.err || r.type != kTextMessage || !r.data.empty()) co_return;
    if (co_await c.WriteMessage(kTextMessage, "", Clock::now() + kPingTimeout)) co_return;
  }
}

// A record encoded and written before registration (only the session's task writes then).
template <class T>
Task<Error> WsSendMsg(CliConn& c, const T& rec) {
  Result<std::string> b = serialization::Marshal(rec);
  if (!b.ok()) co_return b.error();
  co_return co_await c.WriteMessage(kTextMessage, *b, Clock::now() + kPreRegisterWrite);
}

Task<void> WsSendErr(CliConn& c, std::string text) {
  AllResp r{std::move(text)};
  (void)co_await WsSendMsg(c, r);
}

// One message that must be a text message.
Task<ReadResult> WsReadMsg(CliConn& c, TimePoint deadline) {
  ReadResult r = co_await c.ReadMessage(deadline);
  if (!r.err && r.type != kTextMessage) r.err = Error(std::string(kErrBadMsgType));
  co_return r;
}

// Calls `method` on the api node of `uid`, retrying the routing every 20 ms.
template <class Resp, class Req>
Task<Error> CallApi(const SessionDeps& d, const std::string& uid, std::string_view method, const Req& req, Resp& resp,
                    rpc::CancelContext& cancel) {
  for (;;) {
    if (cancel.cancelled()) co_return Error(std::string(kErrClientGone));
    if (rpc::ClientPtr c = d.router->Pick(uid)) co_return co_await c->Go(method, req, resp, &cancel);
    asio::steady_timer t(co_await asio::this_coro::executor, kRouteRetry);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

LoginResp FromApi(proto::LoginResp&& r) {
  LoginResp out;
  out.Error = std::move(r.Error);
  out.Get = std::move(r.Get);
  out.Put = std::move(r.Put);
  return out;
}

// The registered part: login call and command loop. Returns the text to close with, if any.
Task<std::optional<std::string>> Serve(CliConn& c, Wscli& s, const base::LoginRequ2ws& rec, const SessionDeps& d,
                                       rpc::CancelContext& cancel) {
  proto::LoginRequ lr;
  lr.UID = rec.UID;
  lr.Info = rec.Info;
  lr.DBToken = rec.DBToken;
  lr.PWD = s.key().PWD;
  lr.Keeps = rec.Keeps;
  {
    proto::LoginResp resp;
    if (Error e = co_await CallApi(d, rec.UID, "/login", lr, resp, cancel)) co_return e.text();
    if (Error e = co_await s.SendMsg(FromApi(std::move(resp)))) co_return e.text();
  }
  for (;;) {
    ReadResult r = co_await WsReadMsg(c, Clock::now() + d.cmd_timeout);
    if (r.err) co_return r.err.text();
    WsCmd cmd;
    if (Error e = DecodeWsCmd(r.data, cmd)) co_return e.text();
    if (cmd.WatchOpen) {
      if (Error e = s.WatchOpen(*cmd.WatchOpen)) {
        LoginResp lresp;
        lresp.Error = e.text();
        if (Error w = co_await s.SendMsg(lresp)) co_return w.text();
        continue;
      }
      proto::WatchRequ wr;
      wr.UID = rec.UID;
      wr.WATCHUID = *cmd.WatchOpen;
      proto::LoginResp resp;
      if (Error e = co_await CallApi(d, rec.UID, "/watch", wr, resp, cancel)) co_return e.text();
      if (!resp.Error.empty()) s.WatchClose(*cmd.WatchOpen);
      if (Error e = co_await s.SendMsg(FromApi(std::move(resp)))) co_return e.text();
    } else if (cmd.WatchClose) {
      s.WatchClose(*cmd.WatchClose);
    } else if (cmd.has_call) {
      proto::CallRequ cr;
      cr.UID = rec.UID;
      cr.Cmd = std::move(cmd.Cmd);
      cr.Body = codec::Bytes(std::move(cmd.Body));
      proto::CallResp resp;
      if (Error e = co_await CallApi(d, rec.UID, "/call", cr, resp, cancel)) co_return e.text();
      if (Error e = co_await s.Send(resp.Body)) co_return e.text();
    } else {
      if (Error e = co_await s.Send("")) co_return e.text();
    }
  }
}

}  // namespace

Task<void> LoopMsg(std::shared_ptr<CliConn> conn, const SessionDeps& d, LoginGate::Place place) {
  CliConn& c = *conn;
  c.SetSendLimit(d.send_limit, d.send_close_wait);
  c.EnableWriteCompression(true);
  if (Error e = c.SetCompressionLevel(9)) {
    co_await WsSendErr(c, e.text());
    c.Close();
    co_return;
  }
  co_await PingTest(c);

  base::LoginRequ2ws rec;
  {
    ReadResult r = co_await WsReadMsg(c, Clock::now() + kLoginReadTimeout);
    Error e = r.err;
    if (!e) e = serialization::Unmarshal(r.data, rec);
    if (!e) e = CheckLogin(rec, d.secret, NowMicro());
    if (e) {
      log::info().err(e).msg("gateway: login refused");  // the reason only, never the record
      co_await WsSendErr(c, e.text());
      c.Close();
      co_return;
    }
  }
  c.LoggedIn();
  place.Leave();
  SyncTimeResp st;
  st.ISO8601 = ISO8601Now();
  st.TimezoneSec = d.timezone_sec;
  if (co_await WsSendMsg(c, st)) {
    c.Close();
    co_return;
  }

  std::shared_ptr<Wscli> s = d.registry->New(conn, rec.UID, rec.DBToken, rec.Keeps);
  auto cancel = std::make_shared<rpc::CancelContext>();
  c.OnGone([cancel] { cancel->Cancel(); });
  std::optional<std::string> why = co_await Serve(c, *s, rec, d, *cancel);
  if (why) co_await s->SendErr(*why);
  s->Destroy();
  c.Close();
  if (d.give_back && c.HighWater() >= kLargeSessionBytes) d.give_back->Note();
}

}  // namespace quorbex::wsmgr
