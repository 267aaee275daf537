#include "internal/trigger/admin.h"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base/log.h"

namespace quorbex::trigger {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kUpdating = "cron being updated. Please try again later.";

// Constant time for texts of one length; an empty configured secret matches nothing.
bool SecretMatches(const std::string& configured, const std::string& given) {
  if (configured.empty() || configured.size() != given.size()) return false;
  return CRYPTO_memcmp(configured.data(), given.data(), given.size()) == 0;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The host[:port] of an origin "scheme://host[:port]".
std::string_view OriginAuthority(std::string_view origin) {
  size_t p = origin.find("://");
  if (p == std::string_view::npos) return {};
  return origin.substr(p + 3);
}

asio::awaitable<Error> TakeFile(App& app, std::string content) {
  co_return app.DealContent(std::move(content), false, true);
}

}  // namespace

std::vector<std::string> ParseOrigins(std::string_view list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    if (a != std::string_view::npos) out.emplace_back(item.substr(a, b - a + 1));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

Admin::Admin(App& app, std::vector<std::string> allowed_origins) : app_(app), origins_(std::move(allowed_origins)) {}

void Admin::Register(http::Server& srv) {
  for (std::string_view r : {"/upd", "/cmd", "/cat", "/js", "/lua", "/star", "/call"}) {
    srv.route_head_first(std::string(r), [this, r](http::Exchange& ex) { return Serve(ex, r); });
  }
}

asio::awaitable<void> Admin::Answer(http::Exchange& ex, http::Response& base, unsigned status, std::string body) {
  base.result(status);
  base.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  base.body() = std::move(body);
  co_await ex.respond(std::move(base));
}

asio::awaitable<bool> Admin::Cors(http::Exchange& ex, http::Response& base) {
  const auto& req = ex.request();
  auto it = req.find(bhttp::field::origin);
  if (it == req.end()) co_return true;
  std::string_view origin = it->value();
  bool allowed = false;
  if (auto host = req.find(bhttp::field::host); host != req.end()) {
    allowed = !OriginAuthority(origin).empty() && EqualNoCase(OriginAuthority(origin), host->value());
  }
  for (const auto& o : origins_) allowed = allowed || EqualNoCase(o, origin);
  if (!allowed) {
    co_await Answer(ex, base, 403, "origin not allowed");
    co_return false;
  }
  base.set(bhttp::field::access_control_allow_origin, origin);
  base.set(bhttp::field::access_control_allow_credentials, "true");
  base.set(bhttp::field::vary, "Origin");
  if (req.method() == bhttp::verb::options && req.count(bhttp::field::access_control_request_method)) {
    base.set(bhttp::field::access_control_allow_methods, "GET, HEAD, POST, PUT, DELETE");
    base.set(bhttp::field::access_control_allow_headers, "Authorization, Content-Type, User-Agent, Accept");
    base.set(bhttp::field::access_control_max_age, "43200");
    base.result(204);
    co_await ex.respond(std::move(base));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Admin::Serve(http::Exchange& ex, std::string_view route) {
  http::Response base;
  base.version(ex.request().version());
  if (!co_await Cors(ex, base)) co_return;
  auto answer = [&](unsigned status, std::string body) { return Answer(ex, base, status, std::move(body)); };
  auto td = app_.taskdata();
  std::string secret;
  if (route == "/upd" || route == "/cmd" || route == "/cat") {
    if (!SecretMatches(td->Key, ex.query("key").value_or(""))) co_return co_await answer(401, "key invalid");
  } else if (route == "/call") {
    if (!SecretMatches(td->Chk, ex.query("chk").value_or(""))) co_return co_await answer(401, "chk invalid");
  } else if (!SecretMatches(td->Pwd, ex.query("pwd").value_or(""))) {
    co_return co_await answer(401, "pwd invalid");
  }
  // Only now, with the secret right, is the body read (and counted against the server's bounds).
  if (co_await ex.read_body()) co_return;

  if (route == "/upd") {
    if (!app_.TryBeginUpdate()) co_return co_await answer(423, std::string(kUpdating));
    std::string content = std::move(ex.request().body());
    // The swap may wait for a quiet moment of the old table: on a thread of its own.
    // (No lambda with captures inside this coroutine: GCC 12 mishandles init-captures there.)
    auto take = TakeFile(app_, std::move(content));
    Error e = co_await asio::co_spawn(updates_, std::move(take), asio::use_awaitable);
    if (e) co_return co_await answer(500, e.text());
    co_return co_await answer(200, "ok");
  }
  if (route == "/cmd" || route == "/cat") {
    if (app_.updating()) co_return co_await answer(423, std::string(kUpdating));
    if (route == "/cat") co_return co_await answer(200, *app_.croncontent());
    std::string inst = ex.query("inst").value_or(""), task = ex.query("task").value_or("");
    auto uids = td->Inst.find(inst);
    auto tasks = td->Task.find(inst);
    if (uids == td->Inst.end() || tasks == td->Task.end()) co_return co_await answer(404, "inst not found:" + inst);
    auto line = tasks->second.find(task);
    if (line == tasks->second.end()) co_return co_await answer(404, "task not found:" + task);
    auto t = SplitTaskLine(line->second);
    if (!t) co_return co_await answer(500, t.error().text());
    app_.Timeout(uids->second, t->cmd, t->body);
    co_return co_await answer(200, "ok");
  }
  if (route == "/call") {
    std::string uid = ex.query("uid").value_or(""), cmd = ex.query("cmd").value_or("");
    if (uid.empty()) co_return co_await answer(404, "uid is empty");
    if (cmd.empty()) co_return co_await answer(404, "cmd is empty");
    std::string body = std::move(ex.request().body());
    if (body.empty()) body = "{}";
    app_.Timeout({uid}, cmd, body);
    co_return co_await answer(200, "");
  }
  // "/js", "/lua", "/star"
  std::string src = std::move(ex.request().body());
  std::string js, lua, star;
  (route == "/js" ? js : route == "/lua" ? lua : star) = std::move(src);
  std::function<bool()> give_up = [&ex] { return ex.stopping(); };
  auto r = co_await app_.Eval(std::move(js), std::move(lua), std::move(star), std::move(give_up));
  if (!r) co_return co_await answer(500, r.error().text());
  co_return co_await answer(200, std::move(r.value()));
}

}  // namespace quorbex::trigger
