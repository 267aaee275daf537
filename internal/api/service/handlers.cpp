/*
 * Serves the node's requests: each handler decodes its request, runs an entry or a debug script,
 * and turns the outcome into one reply. Call, Login and Watch share a path: a prepare step leases
 * the module and builds the session, RunScript runs it, and the reply then comes from r.early,
 * r.raised or r.result, checked in that order. What a script raised goes through Classify, which
 * the metrics and reply code then read. Once a run is armed, every path ends in CleanUp. Eval goes
 * its own way, with a debug session whose log is the reply.
 */
#include "internal/api/service/handlers.h"

#include <execinfo.h>
#include <openssl/crypto.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>

#include "common/base/ksuid.h"
#include "common/base/records.h"
#include "common/baseservice/influxdb/influxdb.h"
#include "common/baseservice/updatefile/updatefile.h"
#include "common/codec/json.h"
#include "common/proto/proto.h"
#include "common/varflag/serialization.h"
#include "common/version/version.h"
#include "internal/api/db/fanout.h"
#include "internal/api/push/push.h"
#include "internal/api/global/publickeys.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/runner.h"
#include "internal/api/service/script/dispatch.h"

namespace quorbex::api::service {

namespace asio = boost::asio;
using db::DBOperate;
using db::RaisedGRPCErr;
using db::RaisedUserError;

namespace {

template <class T>
std::string JSONText(const T& v) {
  std::string out;
  codec::json::Encode(out, v);
  return out;
}

bool Metered(const DBOperate& s) { return s.links().metrics != nullptr; }

// Does nothing without a metrics link, so callers need no check of their own, but the fields are
// built by then: a caller with costly ones asks Metered first. A session without tags logs an
// empty set.
void Point(const DBOperate& s, const std::string& measurement, influxdb::Fields f) {
  if (!Metered(s)) return;
  s.links().metrics->Log(measurement, s.GetTags() ? *s.GetTags() : influxdb::Tags{}, f);
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // The names and their array are one allocation, so a single free releases them all. Null means
  // it could not be allocated, and the text stays empty.
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) out.append(names[i]).push_back('\n');
    std::free(names);
  }
  return out;
}

// What a script run raised, sorted by the reply it gets.
struct Raised {
  // Panic is the default, so the handlers in Classify for other exceptions need to set only the
  // text.
  enum Kind { user, grpc, panic } kind = panic;
  base::UserError user_rec;
  base::GRPCERRMSG grpc_rec;
  std::string panic_text, stack, errid;
};

// Rethrowing is the way to get the type back out of an exception_ptr, which must not be null here.
// The first matching handler wins, so the two specific types stand before std::exception.
Raised Classify(std::exception_ptr ep) {
  Raised r;
  try {
    std::rethrow_exception(ep);
  } catch (const RaisedUserError& e) {
    r.kind = Raised::user;
    r.user_rec = e.record();
  } catch (const RaisedGRPCErr& e) {
    r.kind = Raised::grpc;
    r.grpc_rec = e.record();
  } catch (const std::exception& e) {
    r.panic_text = e.what();
  } catch (...) {
    r.panic_text = "unknown exception";
  }
  if (r.kind == Raised::panic) {
    r.stack = StackTrace();
    // The replies of Call, Login and Watch carry only this id for a panic, while the text and
    // stack go to the metrics point under the same id, so a reported id leads to its details.
    r.errid = base::NewKSUID();
  }
  return r;
}

// The metrics point and the printed lines of a raise; `what` is "", "login " or "watch ".
void Report(const DBOperate& s, const std::string& what, const Raised& r, bool print) {
  // With `what` as "login ", a panic is logged as "seq login panic" and the other kinds as "seq
  // login catch"; an empty `what` gives "seq panic". Only a panic is printed, and only if `print`
  // is set.
  if (r.kind == Raised::panic) {
    if (print) {
      std::cout << r.panic_text << std::endl;
      std::cerr << r.stack << std::flush;
    }
    Point(s, "seq " + what + "panic",
          {{"SEQ", s.GetSEQ()}, {"stack", r.stack}, {"panic", r.panic_text}, {"errid", r.errid},
           {"errMD5", updatefile::Md5Hex(r.stack)}});
    return;
  }
  Point(s, "seq " + what + "catch",
        {{"SEQ", s.GetSEQ()}, {"data", r.kind == Raised::user ? JSONText(r.user_rec) : JSONText(r.grpc_rec)}});
}

// The reply text of a raise in "/login" and "/watch".
std::string ErrorText(const Raised& r) {
  // A user error with code 42 reads "UserError:42" and a gRPC error is its own text. A panic
  // leaves the switch, so its text is kept out of the reply and only the id is given.
  switch (r.kind) {
    case Raised::user: return "UserError:" + std::to_string(r.user_rec.Code);
    case Raised::grpc: return r.grpc_rec.Error;
    case Raised::panic: break;
  }
  return "CodePanic:" + r.errid;
}

// The public values of `uid` by `table`: every public key, all sub-values, read and released at once.
rpc::Task<Error> ReadPublic(const db::Fleet& fleet, const global::PublicKeyTable& table, const std::string& uid,
                            proto::LoginResp& resp) {
  modbridge::GetAndLockRequ get;
  modbridge::PutAndUnlockRequ put;
  auto gk = std::make_shared<modbridge::GetRequKey>();
  auto pk = std::make_shared<modbridge::PutRequKey>();
  // Both requests name the same keys, so that the put covers exactly what the get locked. A key
  // added to one alone would stay locked or be put without a lock.
  for (const auto& k : global::PublicKeysOf(table, uid)) {
    gk->KeySub[k] = std::make_shared<modbridge::GetRequSub>();
    pk->KeySub[k] = std::make_shared<modbridge::PutRequSub>();
  }
  get.IDKey[uid] = gk;
  put.IDKey[uid] = pk;
  modbridge::GetAndLockResp got;
  // A failed get has released what it took; a put now could free locks of other sessions.
  // Both over the same connections: a db node's lock belongs to the connection that took it.
  const db::Route route = fleet.Shared();
  if (Error e = co_await db::CoGetAndLock(route, get, got)) co_return e;
  modbridge::PutAndUnlockResp done;
  // A failed put does not return at once: the values already read are still filled in, and the
  // error goes back with them.
  Error e = co_await db::CoPutAndUnlock(route, put, done);
  auto g = got.IDKey.find(uid);
  resp.Get = g != got.IDKey.end() ? g->second : nullptr;
  auto p = done.IDKey.find(uid);
  resp.Put = p != done.IDKey.end() ? p->second : nullptr;
  co_return e;
}

// One empty tree is shared by all replies that have nothing to show, so it must not be written to.
// ReadPublic replaces the pointer in the reply instead of filling the tree.
const modbridge::Ref<modbridge::GetRespKey>& EmptyGet() {
  static const auto v = std::make_shared<modbridge::GetRespKey>();
  return v;
}
const modbridge::Ref<modbridge::PutRespKey>& EmptyPut() {
  static const auto v = std::make_shared<modbridge::PutRespKey>();
  return v;
}

}  // namespace

// Gives an empty body if the record itself cannot be encoded, so callers have no second error to
// handle.
std::string GRPCERRMSG2body(const std::string& message) {
  base::GRPCERRMSG rec{message, std::string(version::GitVer)};
  auto b = serialization::Marshal(rec);
  return b.ok() ? b.value() : std::string();
}

rpc::Task<void> Enter(ApiNode& node, rpc::Context& ctx) {
  std::string pwd;
  if (Error e = ctx.Bind(pwd)) {
    std::cout << "Enter err:" << e.text() << std::endl;
    co_return;
  }
  const std::string& want = node.EnterPwd();
  // An empty configured password refuses everyone, even a client that sends an empty one. The
  // sizes must match first because CRYPTO_memcmp reads want.size() bytes from both sides; its run
  // time does not depend on where they differ.
  if (!want.empty() && pwd.size() == want.size() && CRYPTO_memcmp(pwd.data(), want.data(), want.size()) == 0) {
    // The client is handed to the gateways before the reply, so a peer that sees the reply has
    // already been entered.
    node.gateways().Enter(ctx.client());
    co_await ctx.Reply(nullptr);
    co_return;
  }
  std::cout << "enter failed invalid passwd:" << std::endl;
  ctx.client()->Stop();
}

rpc::Task<void> Call(ApiNode& node, rpc::Context& ctx) {
  proto::CallResp resp;
  proto::CallRequ req;
  codec::Map requ;
  std::vector<db::CookieParam> cookies;
  std::string fail;
  // The first check that fails sets the text and skips the rest. The order matters: Cmd[0] is read
  // only once Cmd is known not to be empty.
  if (Error e = ctx.Bind(req)) {
    fail = e.text();
  } else if (Error e = serialization::Unmarshal(req.Body, requ)) {
    fail = e.text();
  } else if (req.Cmd.empty()) {
    fail = "empty Cmd";
  } else if (req.Cmd[0] == '-') {
    fail = "Cmd can't start with '-'";
  } else {
    auto c = hostbind::ParseCookies(req.Cmd, requ, hostbind::CookieValues::fromBody);
    if (!c.ok()) fail = c.error().text();
    else cookies = std::move(c.value());
  }
  if (!fail.empty()) {
    resp.Body.assign(GRPCERRMSG2body(fail));
    co_await ctx.Reply(resp);
    co_return;
  }
  // A Cmd of "foo" without a KSUID runs the module "usr/foo"; with a KSUID it runs "foo" itself.
  const std::string module = req.KSUID.empty() ? "usr/" + req.Cmd : req.Cmd;

  // Runs on the thread that runs the entry (see RunScript).
  auto prepare = [&](Run& r) {
    auto s = LeaseFor(node, r, module);
    if (!s.ok()) {
      // No session exists on this path: `armed` stays false, and the handler answers with this
      // text without touching r.session or calling CleanUp.
      r.early = s.error().text();
      return;
    }
    r.lease = std::move(s.value());
    // The cookies are moved out, so this step can run only once per request.
    r.session = DBOperate::DBOperateForInflux(node.links(), std::move(cookies));
    r.session->SetPublicKeys(r.lease.bundle().publicKeys);
    r.session->SetTags({{"CMD", req.Cmd}});
    r.session->UID = req.UID;
    r.session->Requ = requ;
    r.session->KSUID = req.KSUID;
    if (Metered(*r.session))
      Point(*r.session, "seq api requ",
            {{"SEQ", r.session->GetSEQ()}, {"KSUID", req.KSUID}, {"UID", req.UID}, {"requdata", JSONText(requ)}});
    // Set last, since it vouches for both the lease and the session: the code after RunScript
    // dereferences r.session on the strength of it.
    r.armed = true;
  };
  Run r;
  co_await RunScript(node, r, prepare, true);
  if (!r.armed) {
    resp.Body.assign(GRPCERRMSG2body(r.early));
    co_await ctx.Reply(resp);
    co_return;
  }
  if (r.raised) {
    Raised x = Classify(r.raised);
    // After a raise the caller hears of the failure only once the clean-up is over. Report still
    // reads the session afterwards, so CleanUp has to leave it in place.
    co_await CleanUp(r);
    Report(*r.session, "", x, true);
    switch (x.kind) {
      case Raised::user: {
        x.user_rec.MD5 = r.md5;
        auto b = serialization::Marshal(x.user_rec);
        // A record that cannot be encoded is replaced by the codec's error text, so the caller
        // still gets an error body.
        resp.Body.assign(b.ok() ? b.value() : GRPCERRMSG2body(b.error().text()));
        break;
      }
      case Raised::grpc: {
        x.grpc_rec.GitVer = std::string(version::GitVer);
        auto b = serialization::Marshal(x.grpc_rec);
        resp.Body.assign(b.ok() ? b.value() : GRPCERRMSG2body(b.error().text()));
        break;
      }
      case Raised::panic: resp.Body.assign(GRPCERRMSG2body("CodePanic:" + x.errid)); break;
    }
    co_await ctx.Reply(resp);
    co_return;
  }
  if (r.result.error) {
    resp.Body.assign(GRPCERRMSG2body(r.result.error.text()));
  } else if (r.result.value.is_map()) {
    // The result is wrapped under one key: {"a": 1} is sent as {"Resp": {"a": 1}}. Any value other
    // than a map is answered with CodeRespIsntMap below.
    codec::Map rec{{"Resp", r.result.value}};
    // The fields are built only when points are written.
    if (Metered(*r.session)) Point(*r.session, "seq api resp", {{"SEQ", r.session->GetSEQ()}, {"mainMap", JSONText(rec)}});
    auto b = serialization::Marshal(rec);
    if (b.ok()) {
      resp.Body.assign(b.value());
    } else {
      Point(*r.session, "seq api nochange", {{"SEQ", r.session->GetSEQ()}, {"err", b.error().text()}});
      std::cerr << "-----------CodeJSONMarshalErr:" << b.error().text() << std::endl;
      resp.Body.assign(GRPCERRMSG2body(b.error().text()));
    }
  } else {
    resp.Body.assign(GRPCERRMSG2body("CodeRespIsntMap"));
  }
  co_await ctx.Reply(resp);
  // The reply goes first here, so a successful caller does not wait for the clean-up.
  co_await CleanUp(r);
}

namespace {

// "/login" and "/watch" after their request was decoded.
rpc::Task<void> LoginOrWatch(ApiNode& node, rpc::Context& ctx, bool login, const proto::LoginRequ& lreq,
                             const proto::WatchRequ& wreq) {
  proto::LoginResp resp;
  // Set before anything can fail, so the early and raised replies carry empty trees and not null
  // ones.
  resp.Get = EmptyGet();
  resp.Put = EmptyPut();
  const std::string what = login ? "login " : "watch ";
  auto prepare = [&](Run& r) {
    auto s = LeaseFor(node, r, login ? "login" : "watch");
    if (!s.ok()) {
      r.early = s.error().text();
      return;
    }
    r.lease = std::move(s.value());
    r.session = DBOperate::DBOperateForInflux(node.links());
    r.session->SetPublicKeys(r.lease.bundle().publicKeys);
    if (login) {
      r.session->UID = lreq.UID;
      r.session->Info = lreq.Info;
      Point(*r.session, "seq usr login", {{"SEQ", r.session->GetSEQ()}, {"UID", lreq.UID}, {"INFO", lreq.Info}});
    } else {
      r.session->UID = wreq.UID;
      r.session->WATCHUID = wreq.WATCHUID;
      Point(*r.session, "seq usr watch",
            {{"SEQ", r.session->GetSEQ()}, {"UID", wreq.UID}, {"WATCHUID", wreq.WATCHUID}});
    }
    r.armed = true;
  };
  Run r;
  co_await RunScript(node, r, prepare, !login);
  if (!r.armed) {
    resp.Error = r.early;
    co_await ctx.Reply(resp);
    co_return;
  }
  if (r.raised) {
    Raised x = Classify(r.raised);
    co_await CleanUp(r);
    Report(*r.session, what, x, true);
    resp.Error = ErrorText(x);
    co_await ctx.Reply(resp);
    co_return;
  }
  bool read = false;
  if (r.result.error) {
    resp.Error = r.result.error.text();
  } else if (login) {
    // For a login, finishing without an error is enough: the returned value is not looked at.
    read = true;
  } else if (r.result.value.is_bool() || r.result.value.is_map()) {
    // The map test comes first so that as_bool is called only on a bool. A map or true allows the
    // watch, false refuses it, and any other type is an error of its own.
    read = r.result.value.is_map() || r.result.value.as_bool();
    if (!read) resp.Error = "Not allow watch";
  } else {
    resp.Error = "CodeRespIsntBool";
  }
  if (read) {
    // The script's own locks go first: a pair of the user it still held would make the public
    // read wait for itself until the db node's time-out.
    if (r.session->CanRelease()) co_await r.session->CoRelease();
    // A login reads the user's own public values, a watch those of the watched user. The keys are
    // the ones prepare took from the leased bundle.
    if (Error e = co_await ReadPublic(node.fleet(), *r.session->PublicKeys(), login ? lreq.UID : wreq.WATCHUID, resp))
      resp.Error = e.text();
  }
  // The push follows the reply and is skipped if sending failed or the public read left an error,
  // so only a login that was answered in full triggers it.
  Error sent = co_await ctx.Reply(resp);
  if (login && read && !sent && resp.Error.empty())
    api::push::LoginMsg(node.gateways(), lreq.UID, lreq.DBToken, lreq.PWD, lreq.Keeps);
  // Also reached by refused and failed results, which skipped the release above.
  co_await CleanUp(r);
}

// "/login" and "/watch" answer an undecodable request alike: empty trees and the codec's text.
rpc::Task<void> ReplyBindError(rpc::Context& ctx, const Error& e) {
  proto::LoginResp resp;
  resp.Get = EmptyGet();
  resp.Put = EmptyPut();
  resp.Error = e.text();
  co_await ctx.Reply(resp);
}

}  // namespace

rpc::Task<void> Login(ApiNode& node, rpc::Context& ctx) {
  proto::LoginRequ req;
  if (Error e = ctx.Bind(req)) {
    co_await ReplyBindError(ctx, e);
    co_return;
  }
  // LoginOrWatch reads only the request its flag selects, so an empty one fills the other place.
  proto::WatchRequ none;
  co_await LoginOrWatch(node, ctx, true, req, none);
}

rpc::Task<void> Watch(ApiNode& node, rpc::Context& ctx) {
  proto::WatchRequ req;
  if (Error e = ctx.Bind(req)) {
    co_await ReplyBindError(ctx, e);
    co_return;
  }
  proto::LoginRequ none;
  co_await LoginOrWatch(node, ctx, false, none, req);
}

rpc::Task<void> Eval(ApiNode& node, rpc::Context& ctx) {
  proto::EvalResp resp;
  proto::EvalRequ req;
  if (Error e = ctx.Bind(req)) {
    resp.Log = e.text() + "\n";
    co_await ctx.Reply(resp);
    co_return;
  }
  // Shared with the session, and its text becomes the reply whether the script ends normally or
  // raises.
  auto log = std::make_shared<db::DebugLog>();
  auto session = DBOperate::DBOperateForDebug(node.links(), log);
  // The installed bundle once: its configuration for the run, its keys for the pushes.
  std::shared_ptr<const script::InstalledBundle> bundle = node.dispatch().Current();
  session->SetPublicKeys(bundle->publicKeys);
  // The exception crosses back from the script thread as a value, null meaning none. Capturing by
  // reference holds because this coroutine stays suspended, with its locals alive, until the
  // lambda has returned.
  std::exception_ptr raised = co_await OnScriptThread<std::exception_ptr>(node, [&]() -> std::exception_ptr {
    struct {
      const std::string* src;
      script::ScriptType lang;
      const char* name;
    } langs[] = {{&req.JS, script::ScriptType::scriptJS, "JS"}, {&req.Lua, script::ScriptType::scriptLua, "Lua"},
                 {&req.Starlark, script::ScriptType::scriptStarlark, "Starlark"}};
    // Only the first source that is not empty runs, in the order JS, Lua, Starlark: a request with
    // both JS and Lua runs the JS alone. With none, nothing runs.
    for (const auto& l : langs) {
      if (l.src->empty()) continue;
      script::Engine* engine = node.engines().For(l.lang);
      try {
        // A missing engine and an Eval that returns false give the same line, such as "Lua eval
        // not supported".
        if (!engine || !engine->Eval(*l.src, session, *bundle, node.EvalTimeout()))
          log->Append(std::string(l.name) + " eval not supported\n");
      } catch (...) {
        return std::current_exception();
      }
      return nullptr;
    }
    return nullptr;
  });
  // A coroutine lambda finds its captures in the closure object, not in its own frame, so the
  // closure has to outlive each call. Awaiting it as a named local ensures that; a temporary kept
  // past its statement would not.
  auto release = [&]() -> rpc::Task<void> {
    if (session->CanRelease()) co_await session->CoRelease();
  };
  if (raised) {
    co_await release();
    Raised x = Classify(raised);
    switch (x.kind) {
      case Raised::user: log->Append("UserError:" + std::to_string(x.user_rec.Code) + "\n"); break;
      case Raised::grpc: log->Append("GRPCERRMSG:" + x.grpc_rec.Error + "\n"); break;
      // Here the panic's text and stack go into the reply itself, and no metrics point is written.
      case Raised::panic: log->Append(x.panic_text + "\n" + x.stack + "\n"); break;
    }
    resp.Log = log->Text();
    co_await ctx.Reply(resp);
    co_return;
  }
  resp.Log = log->Text();
  co_await ctx.Reply(resp);
  // As in Call, success replies first and releases afterwards, while the raised path above
  // releases before it replies.
  co_await release();
}

}  // namespace quorbex::api::service
