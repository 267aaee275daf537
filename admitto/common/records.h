#pragma once
// Records of the login and guest programs (JSON keys are the field names) and the signatures
// they carry.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/base/gethash.h"
#include "common/base/signed_record.h"
#include "common/codec/record.h"

namespace quorbex::admitto::common {

// A platform credential. `Info` may be null, which is not the same as the empty text: a null
// `Info` leaves the stored account info alone, an empty one replaces it.
struct Platform {
  std::string PID;
  codec::Ref<std::string> Info;
  std::string Token;
  std::string Platform;
  int64_t TimestampMicro = 0;
  static constexpr std::string_view kName = "Platform";
  static constexpr auto kFields = std::make_tuple(
      codec::field("PID", &Platform::PID, codec::kAlways),
      codec::field("Info", &Platform::Info, codec::kAlways),
      codec::field("Token", &Platform::Token, codec::kAlways),
      codec::field("Platform", &Platform::Platform, codec::kAlways),
      codec::field("TimestampMicro", &Platform::TimestampMicro, codec::kAlways));
};

// The request of the login program's "/auth": a platform credential when `Platform` is set,
// otherwise `UID` and `DBToken` of an earlier login.
struct LoginByLoginOrPlatform {
  std::string UID;
  std::string DBToken;
  std::string PID;
  codec::Ref<std::string> Info;
  std::string Token;
  std::string Platform;
  int64_t TimestampMicro = 0;
  static constexpr std::string_view kName = "LoginByLoginOrPlatform";
  static constexpr auto kFields = std::make_tuple(
      codec::field("UID", &LoginByLoginOrPlatform::UID, codec::kAlways),
      codec::field("DBToken", &LoginByLoginOrPlatform::DBToken, codec::kAlways),
      codec::field("PID", &LoginByLoginOrPlatform::PID, codec::kAlways),
      codec::field("Info", &LoginByLoginOrPlatform::Info, codec::kAlways),
      codec::field("Token", &LoginByLoginOrPlatform::Token, codec::kAlways),
      codec::field("Platform", &LoginByLoginOrPlatform::Platform, codec::kAlways),
      codec::field("TimestampMicro", &LoginByLoginOrPlatform::TimestampMicro, codec::kAlways));
};

// The signature of a platform credential, of the kind "platform credential": its time stamp,
// PID, platform and Info (the empty text when null: a credential signed with a null Info also
// verifies with an empty one).
inline std::string PlatformToken(int64_t timestamp_micro, std::string_view pid, std::string_view platform,
                                 const std::string* info, std::string_view key) {
  base::RecordSigner s(base::kPlatformCredentialKind);
  s.number(timestamp_micro).text(pid).text(platform).text(info ? std::string_view(*info) : std::string_view());
  return s.sign(key);
}

// The hash of a database token that a login lists in `Keeps`.
inline std::string KeepHash(std::string_view db_token, std::string_view key) {
  std::string s(db_token);
  s.append(key);
  return base::GetHash(s);
}

}  // namespace quorbex::admitto::common
