#pragma once
// The cookies of an evaluation run: "/eval" names a command the way a client call would, with
// cookie declarations after it ("buy-gold_g": the command buy, and the cookie sub-key g of key gold
// of the caller). Every engine's evaluation reads them the same way before it runs the script.
//
// A declaration of two parts names key and sub-key; one of three parts takes the sub-key from the
// request member named by its second part (its third is not used); any other count is refused.
// The values are read with one get-and-lock and released at once with one put-and-unlock that
// writes nothing. Once the read has locked, the release is always sent, whatever the run's time
// limit says, so no lock waits for the db node's time-out; a read that failed has released what it
// locked already (the fan-out's rule).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/service/hostbind/evallog.h"

namespace quorbex::api::hostbind {

// Where the declared values come from. A client's "/call" carries each in its body as the text
// member "Cookie_" + declaration, checked before the declaration itself ("not found Cookie_ param
// in Cmd:" + declaration, "param in Cmd isn't string:" + declaration); an evaluation reads them
// from the db nodes afterwards (GetCookies), so the parse leaves Val empty.
enum class CookieValues { fromDb, fromBody };

// The one parser of a command's cookie declarations: the pieces of cmd after each "-", Org the
// declaration as written.
Result<std::vector<db::CookieParam>> ParseCookies(const std::string& cmd, const codec::Map& requ,
                                                     CookieValues values = CookieValues::fromDb);

// The read of the declared sub-keys of uid and the release of the same keys. Without declarations
// both carry an empty entry for uid.
std::pair<modbridge::GetAndLockRequ, modbridge::PutAndUnlockRequ> CookieRequests(
    const std::vector<db::CookieParam>& cookies, const std::string& uid);

// Fills each Val from the read (absent: empty) and sets requ["Cookie_" + Org] to it.
void ApplyCookies(std::vector<db::CookieParam>& cookies, const modbridge::GetAndLockResp& resp,
                  const std::string& uid, codec::Map& requ);

// getCookies over the db nodes of `route` (an evaluation's session's).
Result<std::vector<db::CookieParam>> GetCookies(const db::Route& route, const std::string& cmd, const std::string& uid,
                                                   codec::Map& requ);

// The fill of an evaluation session: the cookies, then UID, KSUID, Info, WATCHUID, Requ and Json
// (the configuration of the installed bundle when it is of the evaluating engine's kind, else
// null) and the session's cookie list. A failure raises db::RaisedGRPCErr with its text.
FillInput EvalFill(std::shared_ptr<db::DBOperate> dbo, codec::Value config);

// An engine's "/eval" run on session s: run(src, sink, s, options) with the options' time limit,
// env and EvalFill, and the session's debug log as the sink.
template <class Options, class Env, class RunFn>
void Evaluate(const RunFn& run, const std::string& src, const std::shared_ptr<db::DBOperate>& s, Env env,
              codec::Value config, std::chrono::milliseconds limit) {
  Options opt;
  opt.timeout = std::chrono::duration_cast<decltype(opt.timeout)>(limit);
  opt.env = std::move(env);
  opt.fill = EvalFill(s, std::move(config));
  std::shared_ptr<db::DebugLog> log = s->Debug();
  run(src, [&log](std::string_view t) { if (log) log->Append(t); }, s, opt);
}

}  // namespace quorbex::api::hostbind
