#include "internal/gateway/global/global.h"

#include <ctime>

#include "common/base/flags.h"

namespace quorbex::gateway_global {

std::string& VerifySecretkey() {
  static std::string& v = flags::String("verifySecretkey", "", "verify secret key");
  return v;
}

int64_t& WsTimeOutSec() {
  static int64_t& v = flags::Int("wsTimeOutSec", 70, "heartbeat for alive");
  return v;
}

int64_t& WsSendQueueBytes() {
  static int64_t& v = flags::Int("wsSendQueueBytes", 4 << 20, "bytes queued for one client before it is closed");
  return v;
}

int64_t& WsMaxLoggingIn() {
  static int64_t& v = flags::Int("wsMaxLoggingIn", 1024, "client connections that may wait for their login at once");
  return v;
}

namespace {
// Registered at load time, so that -h lists them before anything asks.
[[maybe_unused]] const bool registered =
    (VerifySecretkey(), WsTimeOutSec(), WsSendQueueBytes(), WsMaxLoggingIn(), true);
}  // namespace

int32_t TimezoneSec() {
  static const int32_t v = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return TimezoneSecFor(tm.tm_gmtoff);
  }();
  return v;
}

}  // namespace quorbex::gateway_global
