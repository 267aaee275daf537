/*
 * Turns the cookie declarations of a command into values that a script can read from its request.
 * GetCookies parses them, builds a matching pair of lock and release requests, sends the read and
 * then the release, and only then copies the values into the cookie list and the request map.
 * EvalFill wraps this for an evaluation and moves the results into the session. Parse and read
 * errors come back as Result; EvalFill turns them into an exception.
 */
#include "internal/api/service/hostbind/cookies.h"

#include <iostream>

#include "internal/api/db/fanout.h"

namespace quorbex::api::hostbind {

namespace {
// Keeps empty pieces and returns at least one: "buy-" gives "buy" and "". ParseCookies relies on
// this to refuse a dangling "-" instead of skipping it.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + 1;
  }
}
}  // namespace

Result<std::vector<db::CookieParam>> ParseCookies(const std::string& cmd, const codec::Map& requ, CookieValues values) {
  std::vector<db::CookieParam> out;
  auto pieces = Split(cmd, '-');
  // Piece 0 is the command itself, so a cmd without "-" yields an empty list.
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string& decl = pieces[i];
    db::CookieParam c;
    c.Org = decl;
    if (values == CookieValues::fromBody) {
      // Checked before the declaration's own form: a client's call carries every value itself.
      auto v = requ.find("Cookie_" + decl);
      if (v == requ.end()) return Error("not found Cookie_ param in Cmd:" + decl);
      if (!v->second.is_text()) return Error("param in Cmd isn't string:" + decl);
      c.Val = v->second.as_text();
    }
    // With which = "g" in requ, "gold_which_x" gives Key gold and Sub g, the same pair as
    // "gold_g"; Org still differs, so each declaration gets its own request member.
    auto parts = Split(decl, '_');
    if (parts.size() == 2) {
      c.Key = parts[0];
      c.Sub = parts[1];
    } else if (parts.size() == 3) {
      c.Key = parts[0];
      auto it = requ.find(parts[1]);
      if (it == requ.end()) return Error("cookie not found param:" + parts[1]);
      if (!it->second.is_text()) return Error("cookie param isn't string:" + parts[1]);
      c.Sub = it->second.as_text();
    } else {
      return Error("bad Cmd cookie param:" + decl);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::pair<modbridge::GetAndLockRequ, modbridge::PutAndUnlockRequ> CookieRequests(
    const std::vector<db::CookieParam>& cookies, const std::string& uid) {
  modbridge::GetAndLockRequ get;
  modbridge::PutAndUnlockRequ put;
  auto gk = std::make_shared<modbridge::GetRequKey>();
  auto pk = std::make_shared<modbridge::PutRequKey>();
  for (const auto& c : cookies) {
    auto& gs = gk->KeySub[c.Key];
    if (!gs) gs = std::make_shared<modbridge::GetRequSub>();
    // Different declarations can resolve to the same sub-key; it is asked for once, and
    // ApplyCookies later hands its value to each of them.
    bool listed = false;
    for (const auto& s : gs->SubVal) listed = listed || s == c.Sub;
    if (!listed) gs->SubVal.push_back(c.Sub);
    // The key is named with an empty entry: that releases it without writing a value.
    auto& ps = pk->KeySub[c.Key];
    if (!ps) ps = std::make_shared<modbridge::PutRequSub>();
  }
  get.IDKey[uid] = gk;
  put.IDKey[uid] = pk;
  return {std::move(get), std::move(put)};
}

void ApplyCookies(std::vector<db::CookieParam>& cookies, const modbridge::GetAndLockResp& resp,
                  const std::string& uid, codec::Map& requ) {
  for (auto& c : cookies) {
    // Cleared first, so that a missing uid, key or sub-key leaves an empty text and not an earlier
    // value.
    c.Val.clear();
    auto k = resp.IDKey.find(uid);
    if (k != resp.IDKey.end() && k->second) {
      auto s = k->second->KeySub.find(c.Key);
      if (s != k->second->KeySub.end() && s->second) {
        auto v = s->second->SubVal.find(c.Sub);
        if (v != s->second->SubVal.end()) c.Val = v->second;
      }
    }
    // Overwrites a member of the same name that the request already carried, so the script sees
    // the value that was read.
    requ.insert_or_assign("Cookie_" + c.Org, codec::Value(c.Val));
  }
}

Result<std::vector<db::CookieParam>> GetCookies(const db::Route& route, const std::string& cmd, const std::string& uid,
                                                   codec::Map& requ) {
  auto cookies = ParseCookies(cmd, requ);
  if (!cookies.ok()) return cookies.error();
  auto [get, put] = CookieRequests(*cookies, uid);
  modbridge::GetAndLockResp resp;
  if (Error e = db::GetAndLock(route, get, resp)) return e;  // what it locked is released already
  // Sent whatever the time limit says: the read holds its locks until this arrives.
  modbridge::PutAndUnlockResp presp;
  // A failed release is only logged: the values have already arrived, so the evaluation goes on
  // with them.
  if (Error e = db::PutAndUnlock(route, put, presp)) std::cout << "getCookies release err: " << e.text() << std::endl;
  ApplyCookies(*cookies, resp, uid, requ);
  return cookies;
}

FillInput EvalFill(std::shared_ptr<db::DBOperate> dbo, codec::Value config) {
  return [dbo = std::move(dbo), config = std::move(config)](
             const std::string& cmd, const std::string& uid, const std::string& ksuid, const std::string& info,
             const std::string& watchuid, codec::Map requ, std::chrono::steady_clock::time_point) {
    // Must run before requ is moved into the session, since it adds the Cookie_ members to it. A
    // failure throws before a session field is touched, so the session keeps its former input.
    auto cookies = GetCookies(dbo->route(), cmd, uid, requ);
    if (!cookies.ok()) throw db::RaisedGRPCErr(cookies.error().text());
    dbo->UID = uid;
    dbo->KSUID = ksuid;
    dbo->Info = info;
    dbo->WATCHUID = watchuid;
    dbo->Requ = std::move(requ);
    dbo->Json = config;
    dbo->SetCookies(std::move(cookies.value()));
  };
}

}  // namespace quorbex::api::hostbind
