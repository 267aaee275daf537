#include "admitto/internal/guest/auth.h"

#include "admitto/common/records.h"
#include "common/codec/json.h"

namespace quorbex::admitto::guest {

Answer auth(std::string_view key, std::string_view body, int64_t now_micro) {
  AuthRequ r;
  if (codec::json::Unmarshal(body, r) || r.Name.empty()) return Answer{400, "", ""};
  common::Platform p;
  p.PID = r.Name;
  p.Platform = std::string(kPlatform);
  p.TimestampMicro = now_micro;
  p.Token = common::PlatformToken(now_micro, p.PID, p.Platform, nullptr, key);
  return Answer{200, codec::json::Marshal(p), "application/json; charset=utf-8"};
}

}  // namespace quorbex::admitto::guest
