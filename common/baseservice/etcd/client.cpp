#include "common/baseservice/etcd/client.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quorbex::etcd {
namespace {

using json = nlohmann::json;

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

// The gateway writes 64-bit numbers as JSON strings.
int64_t to_i64(const json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_unsigned()) return static_cast<int64_t>(j.get<uint64_t>());
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  }
  return 0;
}

int64_t field_i64(const json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? 0 : to_i64(*it);
}

std::string field_b64(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  auto r = Base64Decode(it->get_ref<const std::string&>());
  return r ? std::move(r).value() : std::string{};
}

KV to_kv(const json& j) {
  KV kv;
  kv.key = field_b64(j, "key");
  kv.value = field_b64(j, "value");
  kv.mod_revision = field_i64(j, "mod_revision");
  kv.lease = field_i64(j, "lease");
  return kv;
}

// Error bodies of the gateway: {"error": text, "message": text, "code": gRPC code}.
CallStatus status_error(long status, const std::string& body) {
  std::string text;
  int64_t code = -1;
  json j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) text = it->get<std::string>();
    if (auto it = j.find("code"); it != j.end()) code = to_i64(*it);
  }
  if (text.empty()) text = "etcd: HTTP status " + std::to_string(status);
  Fault f = Fault::permanent;
  if (status == 404 || code == 5)
    f = Fault::not_found;
  else if (status >= 500 || status == 429 || status == 408 || code == 14 || code == 4 || code == 8 || code == 10 ||
           code == 1)
    f = Fault::transient;
  return CallStatus{Error(text), f};
}

CallStatus transport_error(const Error& e) {
  return CallStatus{e, e.text().find("refused") != std::string::npos ? Fault::refused : Fault::transient};
}

template <class T>
Result<T> fail(const CallStatus& st, Fault* fault) {
  if (fault) *fault = st.fault;
  return st.err;
}

bool invalid_token(const CallStatus& st) {
  return st.err.text().find("invalid auth token") != std::string::npos;
}

}  // namespace

Config ParseEtcds(std::string_view text) {
  Config c;
  auto at = split(text, '@');
  for (auto& ep : split(at[0], ';')) c.endpoints.push_back(ep);
  if (at.size() > 1) {
    auto up = split(at[1], ':');
    c.user = up[0];
    if (up.size() > 1) c.password = up[1];
  }
  return c;
}

std::string EndpointsText(const Config& c) {
  std::string out;
  for (size_t i = 0; i < c.endpoints.size(); ++i) {
    if (i) out += ";";
    out += c.endpoints[i];
  }
  return out;
}

std::string Base64Encode(std::string_view in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return Error("etcd: bad base64");
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return Error("etcd: bad base64");
  return out;
}

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

Result<std::shared_ptr<Client>> Client::New(Config c) {
  if (c.endpoints.empty()) return Error("etcdclient: no available endpoints");
  for (const auto& ep : c.endpoints) {
    if (ep.rfind("http://", 0) != 0 && ep.rfind("https://", 0) != 0)
      return Error("etcdclient: endpoint must start with http:// or https://: " + ep);
  }
  return std::shared_ptr<Client>(new Client(std::move(c)));
}

Client::Client(Config c) : cfg_(std::move(c)), http_(http::ClientOptions{.connect_timeout = cfg_.dial_timeout}) {
  for (auto& ep : cfg_.endpoints)
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
}

std::string Client::token() {
  std::lock_guard<std::mutex> g(mu_);
  return token_;
}

size_t Client::current_endpoint() {
  std::lock_guard<std::mutex> g(mu_);
  return current_;
}

void Client::endpoint_failed(size_t i) {
  std::lock_guard<std::mutex> g(mu_);
  if (current_ == i) current_ = (i + 1) % cfg_.endpoints.size();
}

Client::Reply Client::post_once(const std::string& endpoint, std::string_view path, const std::string& body,
                                ms timeout, const std::string& tok) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = endpoint + std::string(path);
  r.body = body;
  r.timeout = timeout;
  r.headers["Content-Type"] = "application/json";
  if (!tok.empty()) r.headers["Authorization"] = tok;
  auto res = http_.perform(r);
  Reply out;
  if (res.err) {
    out.st = transport_error(res.err);
    out.transport = true;
  } else if (res.status != 200) {
    out.st = status_error(res.status, res.body);
  }
  out.body = std::move(res.body);
  return out;
}

CallStatus Client::authenticate(const std::string& endpoint, std::string& token_out) {
  json req = {{"name", cfg_.user}, {"password", cfg_.password}};
  // The request carries the password: it is never logged, and neither is its body.
  Reply r = post_once(endpoint, "/v3/auth/authenticate", req.dump(), ms(10000), "");
  if (r.st.err) return r.st;
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("token") || !j["token"].is_string())
    return CallStatus{Error("etcd: authenticate answered without a token"), Fault::transient};
  token_out = j["token"].get<std::string>();
  std::lock_guard<std::mutex> g(mu_);
  token_ = token_out;
  return {};
}

Client::Reply Client::call(std::string_view path, const std::string& body, ms timeout) {
  Reply last;
  size_t n = cfg_.endpoints.size();
  size_t start = current_endpoint();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    const std::string& ep = cfg_.endpoints[i];
    bool reauthed = false;
    for (;;) {
      std::string tok;
      if (!cfg_.user.empty()) {
        tok = token();
        if (tok.empty()) {
          CallStatus a = authenticate(ep, tok);
          if (a.err) {
            last = Reply{{}, a, a.fault == Fault::refused || a.fault == Fault::transient};
            break;
          }
          reauthed = true;
        }
      }
      last = post_once(ep, path, body, timeout, tok);
      if (!cfg_.user.empty() && !reauthed && invalid_token(last.st)) {
        std::lock_guard<std::mutex> g(mu_);
        if (token_ == tok) token_.clear();
        continue;
      }
      break;
    }
    if (!last.transport) return last;
    endpoint_failed(i);  // the next endpoint may answer
  }
  return last;
}

Result<GetResult> Client::Get(const std::string& key, bool prefix, ms timeout, Fault* fault) {
  json req = {{"key", Base64Encode(key)}};
  if (prefix) req["range_end"] = Base64Encode(PrefixEnd(key));
  Reply r = call("/v3/kv/range", req.dump(), timeout);
  if (r.st.err) return fail<GetResult>(r.st, fault);
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) return fail<GetResult>({Error("etcd: bad range answer"), Fault::transient}, fault);
  GetResult out;
  if (auto h = j.find("header"); h != j.end()) out.revision = field_i64(*h, "revision");
  if (auto kvs = j.find("kvs"); kvs != j.end() && kvs->is_array())
    for (const auto& kv : *kvs) out.kvs.push_back(to_kv(kv));
  if (fault) *fault = Fault::none;
  return out;
}

Result<int64_t> Client::Put(const std::string& key, const std::string& value, int64_t lease, ms timeout,
                            Fault* fault) {
  json req = {{"key", Base64Encode(key)}, {"value", Base64Encode(value)}};
  if (lease) req["lease"] = std::to_string(lease);
  Reply r = call("/v3/kv/put", req.dump(), timeout);
  if (r.st.err) return fail<int64_t>(r.st, fault);
  json j = json::parse(r.body, nullptr, false);
  if (fault) *fault = Fault::none;
  if (j.is_object() && j.contains("header")) return field_i64(j["header"], "revision");
  return int64_t{0};
}

Result<int64_t> Client::Delete(const std::string& key, bool prefix, ms timeout, Fault* fault) {
  json req = {{"key", Base64Encode(key)}};
  if (prefix) req["range_end"] = Base64Encode(PrefixEnd(key));
  Reply r = call("/v3/kv/deleterange", req.dump(), timeout);
  if (r.st.err) return fail<int64_t>(r.st, fault);
  json j = json::parse(r.body, nullptr, false);
  if (fault) *fault = Fault::none;
  return j.is_object() ? field_i64(j, "deleted") : int64_t{0};
}

Result<int64_t> Client::Grant(int64_t ttl_seconds, ms timeout, Fault* fault) {
  json req = {{"TTL", std::to_string(ttl_seconds)}};
  Reply r = call("/v3/lease/grant", req.dump(), timeout);
  if (r.st.err) return fail<int64_t>(r.st, fault);
  json j = json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_string() && !e->get_ref<const std::string&>().empty())
      return fail<int64_t>({Error(e->get<std::string>()), Fault::transient}, fault);
    int64_t id = field_i64(j, "ID");
    if (id) {
      if (fault) *fault = Fault::none;
      return id;
    }
  }
  return fail<int64_t>({Error("etcd: bad lease grant answer"), Fault::transient}, fault);
}

Result<int64_t> Client::KeepAliveOnce(int64_t lease, ms timeout, Fault* fault) {
  json req = {{"ID", std::to_string(lease)}};
  // The keep-alive stream of the gateway: one request in the body, one answer line back.
  Reply r = call("/v3/lease/keepalive", req.dump(), timeout);
  if (r.st.err) return fail<int64_t>(r.st, fault);
  std::string_view body = r.body;
  auto nl = body.find('\n');
  json j = json::parse(body.substr(0, nl), nullptr, false);
  if (!j.is_object()) return fail<int64_t>({Error("etcd: bad keep-alive answer"), Fault::transient}, fault);
  if (auto e = j.find("error"); e != j.end()) {
    std::string text = (*e).is_object() && (*e).contains("message") && (*e)["message"].is_string()
                           ? (*e)["message"].get<std::string>()
                           : std::string("etcd: keep-alive failed");
    return fail<int64_t>({Error(text), Fault::transient}, fault);
  }
  if (fault) *fault = Fault::none;
  auto res = j.find("result");
  return res == j.end() ? int64_t{0} : field_i64(*res, "TTL");
}

Error Client::Revoke(int64_t lease, ms timeout, Fault* fault) {
  json req = {{"ID", std::to_string(lease)}};
  Reply r = call("/v3/lease/revoke", req.dump(), timeout);
  if (fault) *fault = r.st.fault;
  return r.st.err;
}

CallStatus Client::Watch(const std::string& key, bool prefix, int64_t start_revision,
                         const std::function<bool(const std::vector<WatchEvent>&)>& on_events,
                         const std::function<bool()>& should_stop) {
  json create = {{"key", Base64Encode(key)}};
  if (prefix) create["range_end"] = Base64Encode(PrefixEnd(key));
  if (start_revision > 0) create["start_revision"] = std::to_string(start_revision);
  json req = {{"create_request", create}};

  size_t i = current_endpoint();
  const std::string& ep = cfg_.endpoints[i];
  std::string tok;
  if (!cfg_.user.empty()) {
    tok = token();
    if (tok.empty()) {
      CallStatus a = authenticate(ep, tok);
      if (a.err) {
        if (a.fault == Fault::refused || a.fault == Fault::transient) endpoint_failed(i);
        return a;
      }
    }
  }

  CallStatus ended;
  bool caller_stop = false;
  std::string pending;
  static constexpr size_t kMaxLine = 64u << 20;  // one watch answer; etcd's own limit is below this
  http::ClientRequest r;
  r.method = "POST";
  r.url = ep + "/v3/watch";
  r.body = req.dump();
  r.timeout = ms(0);
  r.headers["Content-Type"] = "application/json";
  if (!tok.empty()) r.headers["Authorization"] = tok;
  r.should_stop = [&] {
    if (should_stop && should_stop()) caller_stop = true;
    return caller_stop;
  };
  r.on_data = [&](std::string_view data) {
    pending.append(data);
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl == std::string::npos) break;
      json j = json::parse(std::string_view(pending).substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (!j.is_object()) continue;
      if (auto e = j.find("error"); e != j.end()) {
        std::string text = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                               ? (*e)["message"].get<std::string>()
                               : (e->is_string() ? e->get<std::string>() : "etcd: watch failed");
        ended = CallStatus{Error(text), Fault::transient};
        if (text.find("invalid auth token") != std::string::npos) {
          std::lock_guard<std::mutex> g(mu_);
          if (token_ == tok) token_.clear();
        }
        return false;
      }
      auto res = j.find("result");
      if (res == j.end() || !res->is_object()) continue;
      if (res->value("canceled", false)) {
        std::string reason = res->value("cancel_reason", std::string("watch canceled"));
        if (field_i64(*res, "compact_revision")) reason = "etcdserver: mvcc: required revision has been compacted";
        ended = CallStatus{Error(reason), Fault::transient};
        return false;
      }
      std::vector<WatchEvent> evs;
      if (auto arr = res->find("events"); arr != res->end() && arr->is_array()) {
        for (const auto& ev : *arr) {
          WatchEvent we;
          we.is_delete = ev.value("type", std::string()) == "DELETE";
          if (auto kv = ev.find("kv"); kv != ev.end()) we.kv = to_kv(*kv);
          evs.push_back(std::move(we));
        }
      }
      if (!evs.empty() && !on_events(evs)) {
        caller_stop = true;
        return false;
      }
    }
    if (pending.size() > kMaxLine) {
      ended = CallStatus{Error("etcd: watch answer too large"), Fault::transient};
      return false;
    }
    return true;
  };
  auto res = http_.perform(r);
  if (caller_stop) return {};
  if (ended.err) return ended;
  if (res.err) {
    endpoint_failed(i);
    return transport_error(res.err);
  }
  if (res.status != 200) return status_error(res.status, pending);
  return CallStatus{Error("etcd: watch stream ended"), Fault::transient};
}

}  // namespace quorbex::etcd
