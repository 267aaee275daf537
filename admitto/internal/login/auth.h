#pragma once
// POST "/auth" of the login program: a platform credential or an earlier login's database token
// in, a signed login record for the gateway out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admitto/common/records.h"
#include "admitto/db/store.h"
#include "common/base/error.h"

namespace quorbex::admitto::login {

// A credential is accepted for this long after its stamp (microseconds).
inline constexpr int64_t kMaxAgeMicro = 10'000'000;

struct Answer {
  unsigned status = 200;
  std::string body;  // empty: the login failed (or the request did not decode)
  std::string content_type;
};

// What a successful login path hands to the answer.
struct Granted {
  std::string uid;
  std::string db_token;
  std::string info;
  std::vector<std::string> keeps;  // hashes of the kept tokens; empty after a token login
};

// The platform path: checks age, PID and signature, then finds or creates the account.
Result<Granted> loginbyhttp(db::AccountStore& store, std::string_view key,
                            const common::LoginByLoginOrPlatform& r, int64_t now_micro);
// The token path: checks the database token of an earlier login.
Result<Granted> loginbytoken(db::AccountStore& store, const common::LoginByLoginOrPlatform& r);

// The whole request: decode, choose the path, sign the answer with `now_micro`.
Answer auth(db::AccountStore& store, std::string_view key, std::string_view body, int64_t now_micro);

}  // namespace quorbex::admitto::login
