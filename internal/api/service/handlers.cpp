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
#include "internal/api/db/iofiber.h"
#include "internal/api/push/push.h"
#include "internal/api/global/publickeys.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/script/dispatch.h"

namespace quorbex::api::service {

namespace asio = boost::asio;
using apidb::DBOperate;
using apidb::RaisedGRPCErr;
using apidb::RaisedUserError;

namespace {

// Runs f on a script thread; the coroutine resumes on its own executor afterwards (and rethrows
// what f threw). One post each way: the script thread runs f and hands the coroutine straight back
// to its I/O thread (a coroutine spawned on the pool would pass its completion through the pool's
// queue first, waking a second script thread for nothing).
template <class R, class F>
rpc::Task<R> OnScriptThread(ApiNode& node, F f) {
  std::optional<R> out;
  std::exception_ptr failed;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(node.ScriptThreads(), [&, h = std::move(handler)]() mutable {
          try {
            out.emplace(f());
          } catch (...) {
            failed = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*out);
}

// Runs `setup` on the lane's thread, then, when it returns true, `body` on a fiber there; the
// coroutine resumes on its own executor once both are done and yields whether `body` ran. Neither
// may throw. The fiber's db calls go over the lane's connections and suspend it, so its round
// trips are written, read and resumed on the lane's thread. On this thread's own lane there is no
// hand-off at all; another lane's costs one post there and one back, which lets one busy
// connection's commands use every I/O thread.
template <class S, class F>
rpc::Task<bool> OnLaneFiber(const apidb::Route& lane, S setup, F body) {
  rpc::Executor ex = lane.nodes->lanes.at(static_cast<size_t>(lane.lane)).ex;
  bool ran = false;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto back = [h] {
          auto hex = asio::get_associated_executor(*h);
          asio::post(hex, std::move(*h));
        };
        auto start = [&, ex, back]() mutable {
          if (!setup()) {
            back();
            return;
          }
          ran = true;
          apidb::RunOnFiber(ex, std::move(body), std::move(back));
        };
        if (ex.running_in_this_thread()) start();
        else asio::post(ex, std::move(start));
      },
      asio::use_awaitable);
  co_return ran;
}

// The lane for a native run when the installed bundle is native and fibers can run it: the least
// busy I/O thread's (counted there until LaneDone); lane -1 sends the run to the script threads.
// Script engines block inside their own code and keep their threads.
apidb::Route NativeLane(const ApiNode& node) {
  if (!apidb::FibersAvailable() || script::MainDispatch().mainType() != script::ScriptType::scriptNative) return {};
  return node.fleet().PickLane();
}

// Ends a picked lane's count when the run is over, however the handler leaves.
struct LaneClaim {
  apidb::Route lane;
  ~LaneClaim() { apidb::LaneDone(lane); }
};

template <class T>
std::string JSONText(const T& v) {
  std::string out;
  codec::json::Encode(out, v);
  return out;
}

bool Metered(const DBOperate& s) { return s.links().metrics != nullptr; }

void Point(const DBOperate& s, const std::string& measurement, influxdb::Fields f) {
  if (!Metered(s)) return;
  s.links().metrics->Log(measurement, s.GetTags() ? *s.GetTags() : influxdb::Tags{}, f);
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) out.append(names[i]).push_back('\n');
    std::free(names);
  }
  return out;
}

// What a script run raised, sorted by the reply it gets.
struct Raised {
  enum Kind { user, grpc, panic } kind = panic;
  base::UserError user_rec;
  base::GRPCERRMSG grpc_rec;
  std::string panic_text, stack, errid;
};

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
    r.errid = base::NewKSUID();
  }
  return r;
}

// The metrics point and the printed lines of a raise; `what` is "", "login " or "watch ".
void Report(const DBOperate& s, const std::string& what, const Raised& r, bool print) {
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
  switch (r.kind) {
    case Raised::user: return "UserError:" + std::to_string(r.user_rec.Code);
    case Raised::grpc: return r.grpc_rec.Error;
    case Raised::panic: break;
  }
  return "CodePanic:" + r.errid;
}

// One script run of "/call", "/login" or "/watch", done on a script thread.
struct Run {
  bool armed = false;  // the session exists (and the module was got): clean-up runs
  std::string early;   // the failure before that
  script::Lease lease;
  std::shared_ptr<DBOperate> session;
  script::MainResult result;
  std::exception_ptr raised;
  // The MD5 of the lease's bundle, read while the lease is lent: a raise is reported with the MD5
  // of the bundle that raised it.
  std::string md5;
};

// The clean-up of a run: the engine instance back, then the locks released.
rpc::Task<void> CleanUp(Run& r) {
  r.lease.Return();
  if (r.session && r.session->IsGet() && !r.session->IsPut()) co_await r.session->CoRelease();
}

void RunMain(Run& r, bool haveRet) {
  try {
    r.result = r.lease.main(r.session, haveRet);
  } catch (...) {
    r.raised = std::current_exception();
    r.md5 = r.lease.bundle().md5;
  }
}

// Prepares and runs one script: a native entry on a fiber of the least busy I/O thread (its lease
// is taken without blocking, so `prepare` runs there too, which spreads that work as well), every
// other engine on a script thread. An install that replaced the bundle by a script engine between
// the lane's choice and the lease still sends that run to a script thread. `prepare` sets
// r.armed once the session exists.
template <class P>
rpc::Task<void> RunScript(ApiNode& node, Run& r, P prepare, bool haveRet) {
  if (LaneClaim claim{NativeLane(node)}; claim.lane.nodes) {
    const apidb::Route& lane = claim.lane;
    bool fiber = co_await OnLaneFiber(
        lane,
        [&] {
          prepare(r);
          if (!r.armed || r.lease.type() != script::ScriptType::scriptNative) return false;
          r.session->UseRoute(lane);
          return true;
        },
        [&r, haveRet] { RunMain(r, haveRet); });
    if (r.armed && !fiber) {
      co_await OnScriptThread<bool>(node, [&r, haveRet] {
        RunMain(r, haveRet);
        return true;
      });
    }
    co_return;
  }
  co_await OnScriptThread<bool>(node, [&] {
    prepare(r);
    if (r.armed) RunMain(r, haveRet);
    return true;
  });
}

// The public values of `uid` by `table`: every public key, all sub-values, read and released at once.
rpc::Task<Error> ReadPublic(const apidb::Fleet& fleet, const global::PublicKeyTable& table, const std::string& uid,
                            proto::LoginResp& resp) {
  modbridge::GetAndLockRequ get;
  modbridge::PutAndUnlockRequ put;
  auto gk = std::make_shared<modbridge::GetRequKey>();
  auto pk = std::make_shared<modbridge::PutRequKey>();
  for (const auto& k : global::PublicKeysOf(table, uid)) {
    gk->KeySub[k] = std::make_shared<modbridge::GetRequSub>();
    pk->KeySub[k] = std::make_shared<modbridge::PutRequSub>();
  }
  get.IDKey[uid] = gk;
  put.IDKey[uid] = pk;
  modbridge::GetAndLockResp got;
  // A failed get has released what it took; a put now could free locks of other sessions.
  // Both over the same connections: a db node's lock belongs to the connection that took it.
  const apidb::Route route = fleet.Shared();
  if (Error e = co_await apidb::CoGetAndLock(route, get, got)) co_return e;
  modbridge::PutAndUnlockResp done;
  Error e = co_await apidb::CoPutAndUnlock(route, put, done);
  auto g = got.IDKey.find(uid);
  resp.Get = g != got.IDKey.end() ? g->second : nullptr;
  auto p = done.IDKey.find(uid);
  resp.Put = p != done.IDKey.end() ? p->second : nullptr;
  co_return e;
}

const modbridge::Ref<modbridge::GetRespKey>& EmptyGet() {
  static const auto v = std::make_shared<modbridge::GetRespKey>();
  return v;
}
const modbridge::Ref<modbridge::PutRespKey>& EmptyPut() {
  static const auto v = std::make_shared<modbridge::PutRespKey>();
  return v;
}

}  // namespace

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
  if (!want.empty() && pwd.size() == want.size() && CRYPTO_memcmp(pwd.data(), want.data(), want.size()) == 0) {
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
  std::vector<apidb::CookieParam> cookies;
  std::string fail;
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
  const std::string module = req.KSUID.empty() ? "usr/" + req.Cmd : req.Cmd;

  // Runs on the thread that runs the entry (see RunScript).
  auto prepare = [&](Run& r) {
    auto s = script::MainDispatch().getScript(module);
    if (!s.ok()) {
      r.early = s.error().text();
      return;
    }
    r.lease = std::move(s.value());
    r.session = DBOperate::DBOperateForInflux(node.links(), std::move(cookies));
    r.session->SetPublicKeys(r.lease.bundle().publicKeys);
    r.session->SetTags({{"CMD", req.Cmd}});
    r.session->UID = req.UID;
    r.session->Requ = requ;
    r.session->KSUID = req.KSUID;
    if (Metered(*r.session))
      Point(*r.session, "seq api requ",
            {{"SEQ", r.session->GetSEQ()}, {"KSUID", req.KSUID}, {"UID", req.UID}, {"requdata", JSONText(requ)}});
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
    co_await CleanUp(r);
    Report(*r.session, "", x, true);
    switch (x.kind) {
      case Raised::user: {
        x.user_rec.MD5 = r.md5;
        auto b = serialization::Marshal(x.user_rec);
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
  co_await CleanUp(r);
}

namespace {

// "/login" and "/watch" after their request was decoded.
rpc::Task<void> LoginOrWatch(ApiNode& node, rpc::Context& ctx, bool login, const proto::LoginRequ& lreq,
                             const proto::WatchRequ& wreq) {
  proto::LoginResp resp;
  resp.Get = EmptyGet();
  resp.Put = EmptyPut();
  const std::string what = login ? "login " : "watch ";
  auto prepare = [&](Run& r) {
    auto s = script::MainDispatch().getScript(login ? "login" : "watch");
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
    read = true;
  } else if (r.result.value.is_bool() || r.result.value.is_map()) {
    read = r.result.value.is_map() || r.result.value.as_bool();
    if (!read) resp.Error = "Not allow watch";
  } else {
    resp.Error = "CodeRespIsntBool";
  }
  if (read) {
    // The script's own locks go first: a pair of the user it still held would make the public
    // read wait for itself until the db node's time-out.
    if (r.session->IsGet() && !r.session->IsPut()) co_await r.session->CoRelease();
    if (Error e = co_await ReadPublic(node.fleet(), *r.lease.bundle().publicKeys, login ? lreq.UID : wreq.WATCHUID, resp))
      resp.Error = e.text();
  }
  Error sent = co_await ctx.Reply(resp);
  if (login && read && !sent && resp.Error.empty())
    api::push::LoginMsg(node.gateways(), lreq.UID, lreq.DBToken, lreq.PWD, lreq.Keeps);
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
  auto log = std::make_shared<apidb::DebugLog>();
  auto session = DBOperate::DBOperateForDebug(node.links(), log);
  // The installed bundle once: its configuration for the run, its keys for the pushes.
  std::shared_ptr<const script::InstalledBundle> bundle = script::MainDispatch().Current();
  session->SetPublicKeys(bundle->publicKeys);
  std::exception_ptr raised = co_await OnScriptThread<std::exception_ptr>(node, [&]() -> std::exception_ptr {
    struct {
      const std::string* src;
      EvalLang lang;
      const char* name;
    } langs[] = {{&req.JS, EvalLang::js, "JS"}, {&req.Lua, EvalLang::lua, "Lua"},
                 {&req.Starlark, EvalLang::starlark, "Starlark"}};
    for (const auto& l : langs) {
      if (l.src->empty()) continue;
      Evaluator ev = node.EvaluatorFor(l.lang);
      if (!ev) {
        log->Append(std::string(l.name) + " eval not supported\n");
        return nullptr;
      }
      try {
        ev(*l.src, session, *bundle);
      } catch (...) {
        return std::current_exception();
      }
      return nullptr;
    }
    return nullptr;
  });
  auto release = [&]() -> rpc::Task<void> {
    if (session->IsGet() && !session->IsPut()) co_await session->CoRelease();
  };
  if (raised) {
    co_await release();
    Raised x = Classify(raised);
    switch (x.kind) {
      case Raised::user: log->Append("UserError:" + std::to_string(x.user_rec.Code) + "\n"); break;
      case Raised::grpc: log->Append("GRPCERRMSG:" + x.grpc_rec.Error + "\n"); break;
      case Raised::panic: log->Append(x.panic_text + "\n" + x.stack + "\n"); break;
    }
    resp.Log = log->Text();
    co_await ctx.Reply(resp);
    co_return;
  }
  resp.Log = log->Text();
  co_await ctx.Reply(resp);
  co_await release();
}

}  // namespace quorbex::api::service
