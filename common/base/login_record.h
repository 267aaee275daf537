#pragma once
// The signed login record a client presents to the gateway once per session. The login program
// issues it; the gateway accepts it when `Token` is the hash of the fields and the shared key.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/gethash.h"
#include "common/codec/record.h"

namespace quorbex::base {

struct LoginRequ2ws {
  std::string UID, DBToken, Info, Token;
  int64_t TimestampMicro = 0;
  // Hashes of the database tokens whose connections may stay when this login kicks others.
  std::vector<std::string> Keeps;
  static constexpr std::string_view kName = "LoginRequ2ws";
  static constexpr auto kFields = std::make_tuple(
      codec::field("UID", &LoginRequ2ws::UID, codec::kAlways),
      codec::field("DBToken", &LoginRequ2ws::DBToken, codec::kAlways),
      codec::field("Info", &LoginRequ2ws::Info, codec::kAlways),
      codec::field("Token", &LoginRequ2ws::Token, codec::kAlways),
      codec::field("TimestampMicro", &LoginRequ2ws::TimestampMicro, codec::kAlways),
      codec::field("Keeps", &LoginRequ2ws::Keeps, codec::kAlways));
};

// The signature of a login record: the hash of the decimal time stamp, UID, DBToken, Info and the
// shared key, joined without separators. The same text is what issuers put into `Token`.
inline std::string LoginToken(int64_t timestamp_micro, std::string_view uid, std::string_view db_token,
                              std::string_view info, std::string_view key) {
  std::string s = std::to_string(timestamp_micro);
  s.append(uid).append(db_token).append(info).append(key);
  return GetHash(s);
}

inline std::string LoginToken(const LoginRequ2ws& r, std::string_view key) {
  return LoginToken(r.TimestampMicro, r.UID, r.DBToken, r.Info, key);
}

// Whether `Token` of the record is its signature under `key` (constant-time comparison).
inline bool LoginTokenValid(const LoginRequ2ws& r, std::string_view key) {
  return SecretEqual(r.Token, LoginToken(r, key));
}

}  // namespace quorbex::base
