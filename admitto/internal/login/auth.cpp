#include "admitto/internal/login/auth.h"

#include "common/base/gethash.h"
#include "common/base/login_record.h"
#include "common/codec/json.h"

namespace quorbex::admitto::login {

Result<Granted> loginbyhttp(db::AccountStore& store, std::string_view key,
                            const common::LoginByLoginOrPlatform& r, int64_t now_micro) {
  // A stamp so far ahead that adding the age limit overflows counts as too old, not as valid for
  // ever.
  int64_t deadline = 0;
  if (__builtin_add_overflow(r.TimestampMicro, kMaxAgeMicro, &deadline) || deadline < now_micro)
    return Error("bad ts");
  if (r.PID.empty()) return Error("PID is empty");
  std::string want = common::PlatformToken(r.TimestampMicro, r.PID, r.Platform, r.Info.get(), key);
  if (!base::SecretEqual(r.Token, want)) return Error("auth fail");
  auto acc = store.DbGetUIDbyPUID(r.Platform, r.PID, r.Info.get());
  if (!acc.ok()) return acc.error();
  Granted g;
  g.uid = std::move(acc->uid);
  g.info = std::move(acc->info);
  g.db_token = acc->keeps.back();
  for (const auto& t : acc->keeps) g.keeps.push_back(common::KeepHash(t, key));
  return g;
}

Result<Granted> loginbytoken(db::AccountStore& store, const common::LoginByLoginOrPlatform& r) {
  if (r.UID.empty()) return Error("UID is empty");
  if (r.DBToken.empty()) return Error("DBToken is empty");
  auto info = store.DbLoginRequ(r.UID, r.DBToken);
  if (!info.ok()) return info.error();
  Granted g;
  g.uid = r.UID;
  g.db_token = r.DBToken;
  g.info = std::move(info.value());
  return g;
}

Answer auth(db::AccountStore& store, std::string_view key, std::string_view body, int64_t now_micro) {
  common::LoginByLoginOrPlatform r;
  if (codec::json::Unmarshal(body, r)) return Answer{400, "", ""};
  Result<Granted> g = !r.Platform.empty() ? loginbyhttp(store, key, r, now_micro) : loginbytoken(store, r);
  // A failed login is answered without its reason: the client learns only that it failed.
  if (!g.ok()) return Answer{200, "", ""};
  base::LoginRequ2ws out;
  out.UID = std::move(g->uid);
  out.DBToken = std::move(g->db_token);
  out.Info = std::move(g->info);
  out.TimestampMicro = now_micro;
  out.Keeps = std::move(g->keeps);
  out.Token = base::LoginToken(out, key);
  return Answer{200, codec::json::Marshal(out), "application/json; charset=utf-8"};
}

}  // namespace quorbex::admitto::login
