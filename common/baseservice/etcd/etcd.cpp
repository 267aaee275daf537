#include "common/baseservice/etcd/etcd.h"

#include "common/base/flags.h"
#include "common/base/log.h"

namespace quorbex::etcd {
namespace {

using ms = std::chrono::milliseconds;

std::string& g_etcds = flags::String(
    "etcds", "http://127.0.0.1:2379",
    "etcd endpoints separated by \";\", then optionally \"@\" user \":\" password, e.g. "
    "http://10.0.0.1:2379;http://10.0.0.2:2379;http://10.0.0.3:2379@user:password");

std::mutex g_init_mu;  // one Init at a time
std::mutex g_mu;       // guards g_cli
std::shared_ptr<Client> g_cli;

}  // namespace

std::string& EtcdsFlag() { return g_etcds; }

std::shared_ptr<Client> EtcdCli() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_cli;
}

void Init() { Init(ParseEtcds(g_etcds)); }

void Init(const Config& cfg, InitOptions opts) {
  std::lock_guard<std::mutex> once(g_init_mu);
  if (EtcdCli()) return;
  const std::string eps = EndpointsText(cfg);
  log::info().str("etcds", eps).msg("WAIT ETCD...");
  auto cli = Client::New(cfg);
  if (!cli) {
    log::fatal().err(cli.error()).msg("clientv3.New");
    return;
  }
  for (;;) {
    Fault f = Fault::none;
    // Each probe is bounded: a starting etcd may take a connection and never answer on it.
    auto r = cli.value()->Get("?", false, ms(5000), &f);
    if (r) break;
    // A starting etcd drops connections and answers "no leader" for a moment before it serves;
    // that is waited for like a refusal. Refused credentials or a bad request stay fatal.
    if (r.error().text().find("refused") == std::string::npos && f != Fault::transient) {
      log::fatal().err(r.error()).msg("EtcdCli.Get");
      return;
    }
    std::this_thread::sleep_for(opts.retry);
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_cli = cli.value();
  }
  log::info().str("etcds", eps).msg("Connected ETCD.");
}

// ---- registration ----

SDClient::SDClient(std::shared_ptr<Client> cli, std::string name, std::string addr, std::string method, int64_t ttl,
                   RegisterOptions opts)
    : cli_(std::move(cli)), name_(std::move(name)), addr_(std::move(addr)), ttl_(ttl), opts_(opts),
      method_(std::move(method)) {
  task_ = std::thread([this] { run(); });
}

SDClient::~SDClient() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

std::string SDClient::method() {
  std::lock_guard<std::mutex> g(mu_);
  return method_;
}

int64_t SDClient::LeaseID() {
  std::lock_guard<std::mutex> g(mu_);
  return lease_;
}

uint64_t SDClient::LeaseChanges() {
  std::lock_guard<std::mutex> g(mu_);
  return lease_changes_;
}

uint64_t SDClient::LeaseChangeWait(uint64_t seen, ms limit) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, limit, [&] { return lease_changes_ != seen; });
  return lease_changes_;
}

bool SDClient::sleep_unless_stopped(ms d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stop_ || quit_; });
}

void SDClient::run() {
  const std::string k = key();
  const ms every = opts_.keepalive_every.count() > 0 ? opts_.keepalive_every : ms(std::max<int64_t>(ttl_, 1) * 1000 / 3);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_ || quit_) return;
    }
    Fault f = Fault::none;
    auto granted = cli_->Grant(ttl_, opts_.request_timeout, &f);
    if (!granted) {
      if (f == Fault::permanent) log::fatal().err(granted.error()).msg("EtcdCli.Grant");
      log::error().str("key", k).err(granted.error()).msg("EtcdCli.Grant");
      if (!sleep_unless_stopped(opts_.retry)) return;
      continue;
    }
    const int64_t id = granted.value();
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (stop_ || quit_) {
        lk.unlock();
        cli_->Revoke(id, opts_.request_timeout);
        return;
      }
      lease_ = id;
      auto put = cli_->Put(k, method_, id, opts_.request_timeout, &f);
      if (!put) {
        if (f == Fault::permanent) log::fatal().err(put.error()).msg("EtcdCli.Put");
        lk.unlock();
        log::error().str("key", k).err(put.error()).msg("EtcdCli.Put");
        cli_->Revoke(id, opts_.request_timeout);
        if (!sleep_unless_stopped(opts_.retry)) return;
        continue;
      }
    }
    // Keep the lease alive until etcd says it is gone.
    ms wait = every;
    for (;;) {
      if (!sleep_unless_stopped(wait)) return;
      auto ttl = cli_->KeepAliveOnce(id, opts_.request_timeout, &f);
      if (!ttl) {
        if (f == Fault::permanent) log::fatal().err(ttl.error()).msg("EtcdCli.KeepAlive");
        if (f == Fault::not_found) break;
        log::warn().str("key", k).err(ttl.error()).msg("EtcdCli.KeepAlive");
        wait = opts_.retry;
        continue;
      }
      if (ttl.value() <= 0) break;
      wait = every;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      ++lease_changes_;
    }
    cv_.notify_all();
    log::info().str("key", k).msg("servicediscover lease lost, registering again");
  }
}

void SDClient::ServiceDiscoverSetMethod(std::string value, ms timeout) {
  std::lock_guard<std::mutex> g(mu_);
  if (stop_) return;
  method_ = std::move(value);
  auto put = cli_->Put(key(), method_, lease_, timeout);
  if (!put) log::error().err(put.error()).str("key", key()).msg("servicediscover Method");
}

void SDClient::ServiceDiscoverUnRegister() {
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    stop_ = true;
    id = lease_;
  }
  cv_.notify_all();
  // Bounded, so a stop is never held up for ever by an unreachable etcd.
  auto del = cli_->Delete(key(), false, opts_.request_timeout);
  if (!del) log::error().err(del.error()).str("key", key()).msg("servicediscover Delete");
  if (id) {
    // The lease kept nothing else alive; revoking it stops the keep-alive for nothing.
    Fault f = Fault::none;
    Error e = cli_->Revoke(id, opts_.request_timeout, &f);
    if (e && f != Fault::not_found) log::error().err(e).str("key", key()).msg("servicediscover Revoke");
  }
}

std::shared_ptr<SDClient> ServiceDiscoverRegister(const std::string& name, const std::string& addr,
                                                  const std::string& value, int64_t ttl) {
  return ServiceDiscoverRegister(EtcdCli(), name, addr, value, ttl);
}

std::shared_ptr<SDClient> ServiceDiscoverRegister(std::shared_ptr<Client> cli, const std::string& name,
                                                  const std::string& addr, const std::string& value, int64_t ttl,
                                                  RegisterOptions opts) {
  if (!cli) log::fatal().msg("etcd: ServiceDiscoverRegister before Init");
  return std::make_shared<SDClient>(std::move(cli), name, addr, value, ttl, opts);
}

void ServiceDiscoverUnRegister(const std::shared_ptr<SDClient>& sd) {
  if (sd) sd->ServiceDiscoverUnRegister();
}

// ---- prefix watch ----

EtcdWatch::EtcdWatch(std::shared_ptr<Client> cli, std::string prefix, bool with_prefix, WatchOptions opts)
    : cli_(std::move(cli)), prefix_(std::move(prefix)), with_prefix_(with_prefix), opts_(opts) {
  task_ = std::thread([this] { run(); });
}

EtcdWatch::~EtcdWatch() { Close(); }

void EtcdWatch::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

bool EtcdWatch::closed() {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

bool EtcdWatch::put(WatchItem item) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !slot_ || closed_; });
  if (closed_) return false;
  slot_ = std::move(item);
  cv_.notify_all();
  return true;
}

bool EtcdWatch::Next(WatchItem& out, std::optional<ms> limit) {
  std::unique_lock<std::mutex> lk(mu_);
  auto ready = [&] { return slot_.has_value() || closed_; };
  if (limit) {
    if (!cv_.wait_for(lk, *limit, ready)) return false;
  } else {
    cv_.wait(lk, ready);
  }
  if (!slot_) return false;
  out = std::move(*slot_);
  slot_.reset();
  cv_.notify_all();
  return true;
}

void EtcdWatch::run() {
  auto strip = [this](const std::string& key) {
    return key.compare(0, prefix_.size(), prefix_) == 0 ? key.substr(prefix_.size()) : key;
  };
  auto pause = [this] {
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, opts_.retry, [&] { return closed_; });
  };
  while (!closed()) {
    auto got = cli_->Get(prefix_, with_prefix_, ms(10000));
    if (!got) {
      log::warn().str("key", prefix_).err(got.error()).msg("etcd watch list");
      if (!pause()) return;
      continue;
    }
    WatchItem list;
    list.kind = WatchItem::list;
    for (const auto& kv : got.value().kvs) list.List[strip(kv.key)] = kv.value;
    if (!put(std::move(list))) return;
    bool open = true;
    CallStatus st = cli_->Watch(
        prefix_, with_prefix_, got.value().revision + 1,
        [&](const std::vector<WatchEvent>& evs) {
          for (const auto& ev : evs) {
            WatchItem it;
            it.kind = ev.is_delete ? WatchItem::del : WatchItem::change;
            it.KV.Key = strip(ev.kv.key);
            if (!ev.is_delete) it.KV.Value = ev.kv.value;
            if (!put(std::move(it))) {
              open = false;
              return false;
            }
          }
          return true;
        },
        [this] { return closed(); });
    if (!open || closed()) return;
    log::warn().str("key", prefix_).err(st.err).msg("etcd watch ended");
    if (!pause()) return;
  }
}

std::shared_ptr<EtcdWatch> EtcdWatchChange(const std::string& prefix, bool with_prefix) {
  auto cli = EtcdCli();
  if (!cli) log::fatal().msg("etcd ping");
  return EtcdWatchChange(std::move(cli), prefix, with_prefix);
}

std::shared_ptr<EtcdWatch> EtcdWatchChange(std::shared_ptr<Client> cli, const std::string& prefix, bool with_prefix,
                                           WatchOptions opts) {
  auto ping = cli->Get("?", false, ms(10000));
  if (!ping) log::fatal().err(ping.error()).msg("etcd ping");
  return std::make_shared<EtcdWatch>(std::move(cli), prefix, with_prefix, opts);
}

}  // namespace quorbex::etcd
