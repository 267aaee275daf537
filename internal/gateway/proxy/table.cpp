#include "internal/gateway/proxy/table.h"

#include <cstdio>

#include "common/base/log.h"

namespace quorbex::proxy {

namespace {

bool BadHostByte(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
}

}  // namespace

Upstream ParseUpstream(std::string_view value, Error* why) {
  Upstream u;
  u.schemeHost = std::string(value);
  auto fail = [&](const char* text) {
    if (why) *why = Error(text);
    u.usable = false;
    return u;
  };
  size_t sep = value.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  std::string_view scheme = value.substr(0, sep), host = value.substr(sep + 3);
  if (scheme == "http") {
    u.tls = false;
  } else if (scheme == "https") {
    u.tls = true;
  } else {
    return fail("only http and https can be forwarded");
  }
  if (host.empty()) return fail("empty host");
  for (unsigned char c : host)
    if (BadHostByte(c)) return fail("bad host");
  std::string_view name = host, port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("bad host");
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("bad host");
      port = after.substr(1);
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      if (host.find(':') != colon) return fail("bad host");
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
  }
  if (name.empty()) return fail("empty host");
  if (port.empty() && host.back() == ':') return fail("bad port");
  for (char c : port)
    if (c < '0' || c > '9') return fail("bad port");
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return fail("bad port");
  u.host = std::string(host);
  u.connect_host = std::string(name);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.usable = true;
  return u;
}

ProxyTable::ProxyTable() { map_.store(std::make_shared<const Map>()); }

namespace {

Upstream Checked(const std::string& name, const std::string& value) {
  Error why;
  Upstream u = ParseUpstream(value, &why);
  if (!u.usable) log::error().str("name", name).err(why).msg("gateway proxy value cannot be forwarded");
  return u;
}

}  // namespace

void ProxyTable::Swap(std::shared_ptr<Map> next) {
  map_.store(std::move(next));
  std::string p = Printed();
  std::fputs(p.c_str(), stderr);
  std::fflush(stderr);
}

void ProxyTable::ApplyList(const std::map<std::string, std::string>& list) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<Map>();
  for (const auto& [name, value] : list) next->emplace(name, Checked(name, value));
  Swap(std::move(next));
}

void ProxyTable::ApplyChange(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<Map>(*map_.load());
  (*next)[name] = Checked(name, value);
  Swap(std::move(next));
}

void ProxyTable::ApplyDelete(const std::string& name) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<Map>(*map_.load());
  next->erase(name);
  Swap(std::move(next));
}

std::string ProxyTable::Printed() const {
  std::string out = "---------------\n";
  for (const auto& [name, u] : *map_.load()) out += name + " ---> " + u.schemeHost + "\n";
  return out;
}

ProxyWatch::ProxyWatch(std::shared_ptr<etcd::Client> etcd, ProxyTable& table, etcd::WatchOptions opts)
    : table_(table), watch_(etcd::EtcdWatchChange(std::move(etcd), std::string(kProxyPrefix), true, opts)) {
  thread_ = std::thread([this] {
    etcd::WatchItem it;
    while (watch_->Next(it)) {
      switch (it.kind) {
        case etcd::WatchItem::list:
          table_.ApplyList(it.List);
          break;
        case etcd::WatchItem::change:
          table_.ApplyChange(it.KV.Key, it.KV.Value);
          break;
        case etcd::WatchItem::del:
          table_.ApplyDelete(it.KV.Key);
          break;
      }
    }
  });
}

ProxyWatch::~ProxyWatch() { Stop(); }

void ProxyWatch::Stop() {
  if (watch_) watch_->Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorbex::proxy
