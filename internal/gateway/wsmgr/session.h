#pragma once
// One client session, the same on both transports: the ping phase, the signed login record and
// its check, the time reply, registration, the api login and the command loop.
//
//   ping phase     up to five empty text messages, each echoed (1-second deadlines); a read that
//                  fails or times out, a non-text or a non-empty message ends the phase and is
//                  dropped; after the fifth echo the next message is the login record, even empty
//   login          one LoginRequ2ws within 10 s, checked: age (at most 10 s old; a stamp whose
//                  limit would pass the 64-bit range is "bad ts"), then UID and Token present, then
//                  the signature (constant time) -> SyncTimeResp, register, "/login" -> LoginResp
//   commands       each wscmd within cmd_timeout: WatchOpen > WatchClose > Call > heartbeat ("")
//
// Before registration a failure is answered with allResp (3-second deadline); after it with a
// close frame, code 1000 and the failure's text. Until the login is accepted messages are small
// (kLoginMaxMessage) and read one at a time (CliConn::LoggedIn). One command at a time: the next record is read
// once the previous reply was sent.
//
// The api calls go to the node that owns the session's UID (ApiRouter); while none is known the
// session retries every 20 ms. Both the retries and a call in progress end when the client has
// gone, so no session outlives its client waiting for an api.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/login_record.h"
#include "common/rpc/client.h"
#include "internal/gateway/wsmgr/cliconn.h"
#include "internal/gateway/wsmgr/gate.h"
#include "internal/gateway/wsmgr/giveback.h"
#include "internal/gateway/wsmgr/registry.h"

namespace quorbex::wsmgr {

inline constexpr std::string_view kErrBadMsgType = "bad msg type";
inline constexpr std::string_view kErrCheckTs = "bad ts";
inline constexpr std::string_view kErrCheckEmpty = "bad empty";
inline constexpr std::string_view kErrCheckToken = "bad token";
inline constexpr std::string_view kErrClientGone = "client gone";
inline constexpr int64_t kLoginMaxAgeMicro = 10'000'000;
inline constexpr auto kRouteRetry = std::chrono::milliseconds(20);

// Which api node serves a UID: the client of its owner, or nullptr while none is known.
class ApiRouter {
 public:
  virtual ~ApiRouter() = default;
  virtual rpc::ClientPtr Pick(std::string_view uid) = 0;
};

struct SessionDeps {
  Registry* registry = nullptr;
  ApiRouter* router = nullptr;
  std::string secret;                            // the shared key of the login records
  std::chrono::seconds cmd_timeout{70};          // the wait for each command record
  int32_t timezone_sec = 0;                      // minus the local UTC offset
  size_t send_limit = kDefaultSendQueueLimit;    // bytes queued for one client (CliConn::SetSendLimit)
  std::chrono::milliseconds send_close_wait = kSendQueueCloseWait;
  GiveBack* give_back = nullptr;                 // told when a session that held a lot ends
};

// The login record check; `now_micro` is microseconds since the Unix epoch.
Error CheckLogin(const base::LoginRequ2ws& r, std::string_view secret, int64_t now_micro);
int64_t NowMicro();

// Runs one session to its end; the connection is closed when it returns. `place` (the
// connection's place among those not logged in yet) is let go once the login is accepted.
Task<void> LoopMsg(std::shared_ptr<CliConn> conn, const SessionDeps& deps, LoginGate::Place place = {});

}  // namespace quorbex::wsmgr
