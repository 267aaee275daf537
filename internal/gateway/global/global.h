#pragma once
// Process-wide values of the gateway: the shared key of the login records, the wait for each
// client command, the bounds of what clients may make it hold, and the zone offset taken once at
// start.
#include <cstdint>
#include <string>

namespace quorbex::gateway_global {

// The `verifySecretkey` setting: no built-in value.
std::string& VerifySecretkey();
// The `wsTimeOutSec` setting, seconds (default 70).
int64_t& WsTimeOutSec();
// The `wsSendQueueBytes` setting: bytes that may wait for one client before it is closed with
// close code 1008 (default 4 MiB).
int64_t& WsSendQueueBytes();
// The `wsMaxLoggingIn` setting: client connections that may wait for their login at once; more
// get 503 (default 1024).
int64_t& WsMaxLoggingIn();
// Minus the local zone's UTC offset in seconds, as in force when first asked (UTC+8: -28800).
int32_t TimezoneSec();
// The same for a given offset east of UTC.
inline int32_t TimezoneSecFor(int64_t utc_offset_sec) { return static_cast<int32_t>(-utc_offset_sec); }

}  // namespace quorbex::gateway_global
