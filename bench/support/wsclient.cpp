#include "bench/support/wsclient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

namespace quorbex::bench {

using Clock = std::chrono::steady_clock;

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bounded blocking calls: a peer that never answers cannot hold a client thread for ever.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, std::string_view b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string ClientFrame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

bool ReadFrame(int fd, std::string& out) {
  unsigned char h[2];
  if (!ReadAll(fd, reinterpret_cast<char*>(h), 2)) return false;
  size_t len = h[1] & 0x7F;
  if (len == 126) {
    unsigned char e[2];
    if (!ReadAll(fd, reinterpret_cast<char*>(e), 2)) return false;
    len = size_t{e[0]} << 8 | e[1];
  } else if (len == 127) {
    return false;
  }
  out.resize(len);
  return len == 0 || ReadAll(fd, out.data(), len);
}

bool Handshake(int fd, uint16_t port, const char* path) {
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!SendAll(fd, req)) return false;
  std::string got;
  char c;
  while (got.size() < 4096 && (got.size() < 4 || got.compare(got.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (!ReadAll(fd, &c, 1)) return false;
    got.push_back(c);
  }
  return got.rfind("HTTP/1.1 101", 0) == 0;
}

namespace {

struct Conn {
  int fd = -1;
  int index = 0;
  std::string frame;  // what it sends
  std::string in;     // bytes of the reply read so far
  size_t sent = 0;    // of frame, while a send is under way
  Clock::time_point t0;
};

// The payload of the first whole frame in `in`, or false when more bytes are needed. `opcode`
// is the frame's; the frame is removed from `in`.
bool TakeFrame(std::string& in, int& opcode, std::string& payload) {
  if (in.size() < 2) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(in.data());
  size_t len = h[1] & 0x7F, head = 2;
  if (len == 126) {
    if (in.size() < 4) return false;
    len = size_t{h[2]} << 8 | h[3];
    head = 4;
  } else if (len == 127) {
    if (in.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | h[2 + i];
    head = 10;
  }
  if (in.size() < head + len) return false;
  opcode = h[0] & 0x0F;
  payload.assign(in, head, len);
  in.erase(0, head + len);
  return true;
}

}  // namespace

struct Load::Worker {
  std::vector<int> indexes;  // connection numbers of this worker
  std::vector<Conn> conns;
  Histogram hist;
  std::atomic<uint64_t> ok{0}, failed{0}, pushes{0};
  std::thread thread;
};

Load::Load(LoadOptions o) : o_(std::move(o)) {}

Load::~Load() { Stop(); }

int Load::Start() {
  int threads = std::max(1, std::min(o_.threads, o_.conns));
  for (int t = 0; t < threads; ++t) workers_.push_back(std::make_unique<Worker>());
  for (int i = 0; i < o_.conns; ++i) workers_[i % threads]->indexes.push_back(i);
  for (auto& w : workers_) w->thread = std::thread([this, p = w.get()] { Run(*p); });
  // Every opening is bounded by the socket time-outs, so this wait ends.
  while (done_opening_.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  go_.store(true);
  return opened_.load();
}

void Load::Stop() {
  stop_.store(true);
  go_.store(true);
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

Load::Snapshot Load::Take() const {
  Snapshot s;
  for (auto& w : workers_) {
    s.ok += w->ok.load(std::memory_order_relaxed);
    s.failed += w->failed.load(std::memory_order_relaxed);
    s.pushes += w->pushes.load(std::memory_order_relaxed);
    AddInto(s.latency, w->hist.Snapshot());
  }
  return s;
}

void Load::Run(Worker& w) {
  // Openings stop after two minutes in all; the connections left count as failed.
  const auto open_until = Clock::now() + std::chrono::minutes(2);
  for (int i : w.indexes) {
    if (Clock::now() > open_until || stop_.load()) {
      w.failed.fetch_add(1);
      continue;
    }
    uint16_t port = o_.ports[static_cast<size_t>(i) % o_.ports.size()];
    int fd = Connect(port);
    if (fd >= 0 && Handshake(fd, port, "/ws") && o_.open(fd, i)) {
      Conn c;
      c.fd = fd;
      c.index = i;
      c.frame = o_.frame(i);
      w.conns.push_back(std::move(c));
      opened_.fetch_add(1);
    } else {
      if (fd >= 0) ::close(fd);
      w.failed.fetch_add(1);
    }
  }
  done_opening_.fetch_add(1);
  while (!go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto lose = [&](Conn& c) {
    if (c.fd < 0) return;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    w.failed.fetch_add(1, std::memory_order_relaxed);
  };
  // Sends what is left of the frame; false when the connection is lost.
  auto push = [&](Conn& c, size_t slot) {
    while (c.sent < c.frame.size()) {
      ssize_t n = ::send(c.fd, c.frame.data() + c.sent, c.frame.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = slot;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        return true;
      }
      return false;
    }
    return true;
  };
  auto send_next = [&](Conn& c, size_t slot) {
    c.sent = 0;
    c.t0 = Clock::now();
    if (!push(c, slot)) lose(c);
  };
  for (size_t k = 0; k < w.conns.size(); ++k) {
    Conn& c = w.conns[k];
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = k;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  for (size_t k = 0; k < w.conns.size() && !stop_.load(); ++k) send_next(w.conns[k], k);

  std::vector<epoll_event> evs(256);
  char buf[16384];
  std::string payload;
  while (!stop_.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int e = 0; e < n; ++e) {
      size_t slot = evs[e].data.u64;
      Conn& c = w.conns[slot];
      if (c.fd < 0) continue;
      if (evs[e].events & EPOLLOUT) {
        if (!push(c, slot)) {
          lose(c);
          continue;
        }
        if (c.sent == c.frame.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = slot;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (!(evs[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      bool gone = false;
      for (;;) {
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          if (c.in.size() > (64u << 20)) gone = true;  // no reply of ours is that big
          if (static_cast<size_t>(r) < sizeof buf) break;
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        gone = true;
        break;
      }
      int opcode = 0;
      while (!gone && TakeFrame(c.in, opcode, payload)) {
        if (opcode == 0x8) {  // close: the gateway ended the session
          gone = true;
          break;
        }
        if (opcode != 0x1 && opcode != 0x2) continue;  // control frames carry no reply
        if (o_.push && o_.push(payload)) {
          w.pushes.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (o_.ok(payload)) {
          auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.t0).count();
          w.hist.Add(static_cast<uint64_t>(us));
          w.ok.fetch_add(1, std::memory_order_relaxed);
        } else {
          w.failed.fetch_add(1, std::memory_order_relaxed);
        }
        if (!stop_.load(std::memory_order_relaxed)) send_next(c, slot);
        if (c.fd < 0) break;
      }
      if (gone) lose(c);
    }
  }
  for (Conn& c : w.conns)
    if (c.fd >= 0) ::close(c.fd);
  ::close(ep);
}

Figures Between(const Load::Snapshot& a, const Load::Snapshot& b, double seconds) {
  Figures f;
  auto d = Minus(b.latency, a.latency);
  f.per_sec = seconds > 0 ? static_cast<double>(b.ok - a.ok) / seconds : 0;
  f.p50_us = Quantile(d, 0.5);
  f.p99_us = Quantile(d, 0.99);
  f.failed = b.failed - a.failed;
  f.pushes_per_sec = seconds > 0 ? static_cast<double>(b.pushes - a.pushes) / seconds : 0;
  return f;
}

}  // namespace quorbex::bench
