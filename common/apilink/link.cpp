#include "common/apilink/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <stdexcept>

#include "common/base/ksuid.h"
#include "common/base/log.h"
#include "common/base/records.h"
#include "common/rpc/dial.h"

namespace quorbex::apilink {

namespace asio = boost::asio;
using rpc::Task;

namespace {

Task<void> Sleep(rpc::Executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void LogAddr(const std::string& message, std::string_view type, std::string_view addr) {
  log::info().str("type", type).str("addr", addr).msg(message);
}

// One "/enter" loop per connection: retried every second until it succeeds, and given up as soon
// as the connection it was started for has ended (a reconnect starts a loop of its own).
struct EnterState {
  std::atomic<uint64_t> connection{0};
};

// Names the gateway, then enters. A retired client's loop ends too: it must not be admitted again.
Task<void> EnterLoop(rpc::ClientPtr c, std::string pwd, base::GatewayID id, std::shared_ptr<EnterState> st,
                     uint64_t me, std::chrono::milliseconds timeout, std::chrono::milliseconds retry) {
  for (;;) {
    if (c->stopped() || c->retired() || st->connection.load() != me) co_return;
    rpc::Ignore ignored;
    Error e = co_await c->Call("/gateway", id, ignored, timeout);
    if (e && e.text() == rpc::kMethodNotFound) e = Error();  // a node that keys by connection
    if (!e) {
      std::string reply;
      e = co_await c->Call("/enter", pwd, reply, timeout);
      if (!e) co_return;
    }
    std::string line = "cli.Call /enter err: " + e.text() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    co_await Sleep(c->executor(), retry);
  }
}

}  // namespace

std::shared_ptr<Link> Link::Create(std::shared_ptr<etcd::Client> etcd, Options opts) {
  if (opts.executors.empty()) throw std::invalid_argument("apilink: no executor");
  if (opts.enter_pwd && opts.enter_id.empty()) opts.enter_id = base::NewKSUID();
  return std::shared_ptr<Link>(new Link(std::move(etcd), std::move(opts)));
}

Link::Link(std::shared_ptr<etcd::Client> etcd, Options opts) : etcd_(std::move(etcd)), opts_(std::move(opts)) {
  ring_.store(std::make_shared<const ketama::HashRing>(kRingSpots));
  table_.store(std::make_shared<const Addr2Cli>());
}

Link::~Link() { Stop(); }

void Link::Start() {
  std::lock_guard lk(mu_);
  if (watch_ || stopped_) return;
  watch_ = etcd::EtcdWatchChange(etcd_, opts_.prefix, true, opts_.watch);
  upkeep_ = std::thread([self = shared_from_this()] { self->Upkeep(); });
}

void Link::Stop() {
  std::shared_ptr<const Addr2Cli> table;
  std::shared_ptr<etcd::EtcdWatch> watch;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    dialling_.clear();
    wanted_.clear();
    watch = watch_;
    table = table_.exchange(std::make_shared<const Addr2Cli>());
    ring_.store(std::make_shared<const ketama::HashRing>(kRingSpots));
  }
  if (watch) watch->Close();
  if (upkeep_.joinable()) {
    if (upkeep_.get_id() == std::this_thread::get_id()) {
      upkeep_.detach();
    } else {
      upkeep_.join();
    }
  }
  for (const auto& [addr, holder] : *table) {
    if (auto c = holder->Cli.load()) c->Stop();
  }
}

rpc::ClientPtr Link::Route(std::string_view key) const {
  auto ring = ring_.load();
  const std::string* owner = ring->Find(key);
  if (!owner) return nullptr;
  auto table = table_.load();
  auto it = table->find(*owner);
  if (it == table->end()) return nullptr;
  return it->second->Cli.load();
}

std::optional<std::string> Link::Owner(std::string_view key) const {
  auto ring = ring_.load();
  const std::string* owner = ring->Find(key);
  if (!owner) return std::nullopt;
  return *owner;
}

void Link::Upkeep() {
  etcd::WatchItem it;
  while (watch_->Next(it)) {
    switch (it.kind) {
      case etcd::WatchItem::list:
        ApplyList(it.List);
        break;
      case etcd::WatchItem::change:
        ApplyChange(it.KV.Key);
        break;
      case etcd::WatchItem::del:
        ApplyDelete(it.KV.Key, true);
        break;
    }
  }
}

void Link::ApplyList(const std::map<std::string, std::string>& list) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  std::vector<std::string> gone;
  for (const auto& a : wanted_) {
    if (!list.count(a)) gone.push_back(a);
  }
  for (const auto& a : gone) {
    wanted_.erase(a);
    dialling_.erase(a);
    auto table = table_.load();
    if (auto h = table->find(a); h != table->end()) {
      LogAddr(opts_.log_message, "del", a);
      auto next = std::make_shared<Addr2Cli>(*table);
      Retire(h->second->Cli.load());
      next->erase(a);
      table_.store(next);
    }
  }
  RebuildRing(*table_.load());
  for (const auto& [a, value] : list) {
    LogAddr(opts_.log_message, "add", a);
    wanted_.insert(a);
    StartDial(a, Why::list);
  }
}

void Link::ApplyChange(const std::string& addr) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  wanted_.insert(addr);
  StartDial(addr, Why::change);
}

void Link::ApplyDelete(const std::string& addr, bool rebuild) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  wanted_.erase(addr);
  dialling_.erase(addr);  // a dial still running for it gives up
  auto table = table_.load();
  auto h = table->find(addr);
  if (h == table->end()) return;
  LogAddr(opts_.log_message, "del", addr);
  Retire(h->second->Cli.load());
  auto next = std::make_shared<Addr2Cli>(*table);
  next->erase(addr);
  table_.store(next);
  if (rebuild) RebuildRing(*next);
}

void Link::StartDial(const std::string& addr, Why why) {
  uint64_t gen = ++next_gen_;
  dialling_[addr] = gen;
  rpc::Executor ex = opts_.executors[next_exec_++ % opts_.executors.size()];
  asio::co_spawn(ex, DialTask(shared_from_this(), addr, gen, why, ex), asio::detached);
}

void Link::RebuildRing(const Addr2Cli& table) {
  auto ring = std::make_shared<ketama::HashRing>(kRingSpots);
  for (const auto& [addr, holder] : table) ring->AddNode(addr, 1);
  ring->Bake();
  ring_.store(std::move(ring));
}

void Link::Retire(rpc::ClientPtr c) {
  if (!c) return;
  c->Retire();
  auto delay = opts_.stop_delay;
  asio::co_spawn(
      c->executor(),
      [c, delay]() -> Task<void> {
        co_await Sleep(c->executor(), delay);
        c->Stop();
      },
      asio::detached);
}

rpc::Task<void> Link::DialTask(std::shared_ptr<Link> self, std::string addr, uint64_t gen, Why why,
                               rpc::Executor ex) {
  auto current = [&] {
    std::lock_guard lk(self->mu_);
    auto it = self->dialling_.find(addr);
    return it != self->dialling_.end() && it->second == gen;
  };
  for (;;) {
    if (!current()) co_return;
    Result<rpc::ClientPtr> r = co_await rpc::Client::Dial(ex, rpc::TCPDialer(addr));
    if (r) {
      self->Installed(addr, gen, why, std::move(r.value()));
      co_return;
    }
    if (r.error().text().find("refused") != std::string::npos) {
      log::warn().str("addr", addr).msg("connect arpc refused");
    } else {
      // One bad registration must not stop the program: logged and tried again.
      log::error().str("addr", addr).err(r.error()).msg("connect arpc fail");
    }
    co_await Sleep(ex, self->opts_.dial_retry);
  }
}

void Link::Installed(const std::string& addr, uint64_t gen, Why why, rpc::ClientPtr c) {
  if (opts_.no_delay) {
    // After the default connect hook of the first connection, which was spawned on the same
    // one-thread context before this; reconnects run the hooks set here instead.
    asio::co_spawn(
        c->executor(),
        [c]() -> Task<void> {
          c->SetNoDelay(true);
          co_return;
        },
        asio::detached);
    if (!opts_.enter_pwd)
      c->handlers().OnConnect([](rpc::ClientPtr conn) -> Task<void> {
        conn->SetNoDelay(true);
        co_return;
      });
  }
  if (opts_.enter_pwd) ArmEnter(c);
  std::lock_guard lk(mu_);
  auto it = dialling_.find(addr);
  if (stopped_ || it == dialling_.end() || it->second != gen || !wanted_.count(addr)) {
    c->Stop();  // deleted, or listed anew, while it was dialling
    return;
  }
  dialling_.erase(it);
  auto table = table_.load();
  if (auto h = table->find(addr); h != table->end()) {
    if (why == Why::change) LogAddr(opts_.log_message, "update", addr);
    Retire(h->second->Cli.exchange(c));
    return;
  }
  if (why == Why::change) LogAddr(opts_.log_message, "add", addr);
  auto holder = std::make_shared<APIConnCli>();
  holder->Cli.store(c);
  auto next = std::make_shared<Addr2Cli>(*table);
  next->emplace(addr, std::move(holder));
  table_.store(next);
  RebuildRing(*next);
}

void Link::ArmEnter(const rpc::ClientPtr& c) {
  auto st = std::make_shared<EnterState>();
  std::string pwd = *opts_.enter_pwd;
  auto timeout = opts_.enter_timeout, retry = opts_.enter_retry;
  auto count = conn_count_;
  std::string id = opts_.enter_id;
  // Every later connection of this client runs the hook; the first one is already up.
  c->handlers().OnConnect(
      [st, pwd, id, count, timeout, retry, no_delay = opts_.no_delay](rpc::ClientPtr conn) -> Task<void> {
        if (no_delay) conn->SetNoDelay(true);
        uint64_t me = ++st->connection;
        base::GatewayID gid{id, ++*count};  // named: a temporary in a co_await's arguments is not safe with GCC 12
        co_await EnterLoop(std::move(conn), pwd, std::move(gid), st, me, timeout, retry);
      });
  uint64_t me = ++st->connection;
  asio::co_spawn(c->executor(), EnterLoop(c, pwd, base::GatewayID{id, ++*conn_count_}, st, me, timeout, retry),
                 asio::detached);
}

}  // namespace quorbex::apilink
