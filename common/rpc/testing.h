#pragma once
// Test helpers: an io_context on a few threads, running a coroutine from the test thread, a raw
// TCP peer that writes and reads bytes by hand, and a log capture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.h"
#include "common/rpc/client.h"

namespace quorbex::rpc::testing {

class IoThreads {
 public:
  explicit IoThreads(int n = 4) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Executor ex() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

  // Runs `t` on the io_context and waits for its result.
  template <class T>
  T Run(Task<T> t) {
    auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*boost::asio::co_spawn(io_, wrap(std::move(t)), boost::asio::use_future).get());
  }
  void Run(Task<void> t) { boost::asio::co_spawn(io_, std::move(t), boost::asio::use_future).get(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Every log line, kept for assertions.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      if (std::getenv("RPC_TEST_LOG")) std::fwrite(line.data(), 1, line.size(), stderr);
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  size_t Count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `cond` for up to `limit`.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
                std::chrono::microseconds poll = std::chrono::microseconds(2000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

// A blocking socket driven by hand.
class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(int fd) : fd_(fd) {}
  RawPeer(RawPeer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawPeer& operator=(RawPeer&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  static RawPeer Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return RawPeer();
    }
    return RawPeer(fd);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void SetReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads exactly n bytes; shorter when the peer closes or the time runs out.
  std::string Read(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Whether the peer closes the connection within `limit` (bytes before the close are skipped).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < end) Read(1 << 20, std::chrono::milliseconds(50));
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// A listening socket for a raw server peer.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // For the connections accepted later (set before the handshake, unlike RawPeer's).
  void SetReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  RawPeer Accept() { return RawPeer(::accept(fd_, nullptr, nullptr)); }

 private:
  int fd_;
  uint16_t port_;
};

}  // namespace quorbex::rpc::testing
