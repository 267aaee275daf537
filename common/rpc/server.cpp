#include "common/rpc/server.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base/log.h"
#include "common/rpc/dial.h"

namespace quorbex::rpc {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

// The accept errors that pass: the listener itself is fine and a later accept may succeed.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

Server::Server(Executor ex)
    : ex_(ex), strand_(asio::make_strand(ex)), handlers_(std::make_shared<Handlers>(*DefaultHandlers().snapshot())) {}

std::shared_ptr<Server> Server::Create(Executor ex) { return std::shared_ptr<Server>(new Server(ex)); }

Result<tcp::acceptor> Server::Listen(Executor ex, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return hp.error();
  boost::system::error_code ec;
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return Error("listen " + std::string(addr) + ": " + ec.message());
  tcp::acceptor a(ex);
  tcp::endpoint ep(ip, hp->second);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen " + std::string(addr) + ": " + ec.message());
  return a;
}

Task<Error> Server::Serve(tcp::acceptor acceptor) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    if (stopped_ || serving_) co_return Error();
    serving_ = true;
  }
  // The acceptor is used on the server's strand only, so that Stop can close it from anywhere.
  co_return co_await asio::co_spawn(strand_, AcceptLoop(std::move(self), std::move(acceptor)), use_awaitable);
}

Task<void> Server::ConnectionClosed(std::weak_ptr<Server> weak, ClientPtr c) {
  auto server = weak.lock();
  if (!server) co_return;
  {
    std::lock_guard lk(server->mu_);
    server->conns_.erase(c);
  }
  auto table = server->handlers_->snapshot();
  if (table->on_disconnect) co_await table->on_disconnect(c);
}

Task<Error> Server::AcceptLoop(std::shared_ptr<Server> self, tcp::acceptor acceptor) {
  self->acceptor_.emplace(std::move(acceptor));
  co_return co_await self->Accepting();
}

Task<Error> Server::Accepting() {
  auto self = shared_from_this();
  Error result;
  asio::steady_timer pause(strand_);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) break;
    }
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor_->async_accept(ex_, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard lk(mu_);
        if (stopped_) break;
      }
      if (TemporaryAcceptError(ec)) {
        log::warn().err(ec.message()).msg("rpc: temporary accept error, retrying in 50 ms");
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      result = Error(ec.message());
      log::error().err(result).msg("rpc: accept failed, serving ends");
      break;
    }
    Executor conn_ex = ex_;
    if (!spread_.empty()) {
      conn_ex = spread_[next_spread_++ % spread_.size()];
      if (conn_ex != sock.get_executor()) {
        // The same socket, registered with the chosen executor's reactor.
        tcp::socket moved(conn_ex);
        auto protocol = sock.local_endpoint(ec).protocol();
        tcp::socket::native_handle_type fd = -1;
        if (!ec) fd = sock.release(ec);
        if (!ec) moved.assign(protocol, fd, ec);
        if (ec) {
          log::warn().err(ec.message()).msg("rpc: could not move an accepted connection, closed");
          boost::system::error_code ignored;
          sock.close(ignored);
          if (fd >= 0 && !moved.is_open()) ::close(fd);
          continue;
        }
        sock = std::move(moved);
      }
    }
    std::weak_ptr<Server> weak = self;
    ClientPtr c = Client::Accept(conn_ex, std::move(sock), handlers_,
                                 [weak](ClientPtr c) { return ConnectionClosed(weak, std::move(c)); },
                                 !spread_.empty());
    bool stopped;
    {
      std::lock_guard lk(mu_);
      stopped = stopped_;
      if (!stopped) conns_.insert(c);  // before it reads, so that its end always finds it here
    }
    if (stopped) break;
    c->Begin();
    auto table = handlers_->snapshot();
    if (table->on_connect) {
      try {
        co_await table->on_connect(c);
      } catch (const std::exception& e) {
        log::error().err(e.what()).msg("rpc: connect hook failed");
      }
    }
  }
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  std::vector<std::shared_ptr<detail::OneShot>> waiters;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    loop_done_ = true;
    waiters.swap(done_waiters_);
  }
  CloseAll();
  for (auto& w : waiters) w->Fire(Error());
  co_return result;
}

void Server::CloseAll() {
  std::unordered_set<ClientPtr> conns;
  {
    std::lock_guard lk(mu_);
    conns = conns_;
  }
  for (auto& c : conns) c->Stop();
}

void Server::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!serving_) loop_done_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    if (self->acceptor_) self->acceptor_->close(ec);
  });
}

Task<void> Server::Shutdown(std::optional<Duration> limit) {
  Stop();
  auto shot = std::make_shared<detail::OneShot>();
  {
    std::lock_guard lk(mu_);
    if (loop_done_) co_return;
    done_waiters_.push_back(shot);
  }
  if (!limit) {
    co_await shot->Wait();
    co_return;
  }
  asio::steady_timer timer(ex_, *limit);
  timer.async_wait([shot](const boost::system::error_code& ec) {
    if (!ec) shot->Fire(Error("timeout"));
  });
  co_await shot->Wait();
  timer.cancel();
}

size_t Server::Offer(std::shared_ptr<const std::string> frame, const Filter& filter) {
  size_t n = 0;
  std::lock_guard lk(mu_);
  for (const auto& c : conns_) {
    if (filter && !filter(c)) continue;
    if (c->Offer(frame)) ++n;
  }
  return n;
}

size_t Server::connection_count() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

std::vector<ClientPtr> Server::connections() const {
  std::lock_guard lk(mu_);
  return {conns_.begin(), conns_.end()};
}

}  // namespace quorbex::rpc
