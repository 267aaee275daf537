#pragma once
// The signed login record a client presents to the gateway once per session. The login program
// issues it; the gateway accepts it when `Token` is its signature under the shared key.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/signed_record.h"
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

// The signature of a login record, of the kind "login record": its time stamp, UID, DBToken,
// Info and the hashes it keeps (their count, then each). The same text is what issuers put into
// `Token`.
inline RecordSigner LoginSigned(const LoginRequ2ws& r) {
  RecordSigner s(kLoginRecordKind);
  s.number(r.TimestampMicro).text(r.UID).text(r.DBToken).text(r.Info);
  s.number(static_cast<int64_t>(r.Keeps.size()));
  for (const auto& k : r.Keeps) s.text(k);
  return s;
}

inline std::string LoginToken(const LoginRequ2ws& r, std::string_view key) { return LoginSigned(r).sign(key); }

// Whether `Token` of the record is its signature under `key` (constant-time comparison).
inline bool LoginTokenValid(const LoginRequ2ws& r, std::string_view key) {
  return LoginSigned(r).verify(r.Token, key);
}

}  // namespace quorbex::base
