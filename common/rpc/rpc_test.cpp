#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "common/rpc/blocking.h"
#include "common/rpc/client.h"
#include "common/rpc/dial.h"
#include "common/rpc/graceful.h"
#include "common/rpc/iopool.h"
#include "common/rpc/server.h"
#include "common/rpc/testing.h"

namespace quorbex::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::IoThreads;
using testing::LogCapture;
using testing::RawListener;
using testing::RawPeer;

struct EchoRequ {
  std::string Text;
  int64_t N = 0;
  static constexpr std::string_view kName = "EchoRequ";
  static constexpr auto kFields = std::make_tuple(codec::field("Text", &EchoRequ::Text, codec::kOmitEmpty),
                                                  codec::field("N", &EchoRequ::N, codec::kOmitEmpty));
};

Task<void> Sleep(Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// A latch that coroutines can wait on.
struct Event {
  std::shared_ptr<detail::OneShot> shot = std::make_shared<detail::OneShot>();
  void Set() { shot->Fire(Error()); }
  Task<void> Wait() { co_await shot->Wait(); }
};

std::string Frame(Command c, uint8_t flags, uint64_t seq, std::string_view method, std::string_view body) {
  return MakeFrame(c, flags, seq, method, body);
}

// Every case runs with handlers on the io_context's threads and on the connection's strand.
// Where handlers run: on the I/O threads of the connection's executor, on the connection's
// strand, or (accepted connections) on single-threaded contexts that the server spreads them over.
enum class Placement { kParallel, kStrand, kSpread };

class RpcTest : public ::testing::TestWithParam<Placement> {
 protected:
  void Configure(Server& s) {
    s.RunOnConnectionStrand(GetParam() == Placement::kStrand);
    if (GetParam() == Placement::kSpread) s.SpreadConnections(pool_.executors());
  }

  void SetUp() override {
    server_ = Server::Create(io_.ex());
    Configure(*server_);
    graceful_ = GracefulStop::Create();
    server_->Use(graceful_->middleware());
    server_->Handle("/echo", [](Context& c) -> Task<void> {
      EchoRequ r;
      if (Error e = c.Bind(r)) {
        co_await c.Reply(e);
        co_return;
      }
      r.N += 1;
      co_await c.Reply(r);
    });
    server_->Handle("/text", [](Context& c) -> Task<void> { co_await c.Reply(std::string(c.body()) + "!"); });
    server_->Handle("/fail", [](Context& c) -> Task<void> { co_await c.Reply(Error("bad thing")); });
    server_->Handle("/fine", [](Context& c) -> Task<void> { co_await c.Reply(Error()); });
    server_->Handle("/throw", [](Context& c) -> Task<void> {
      co_await Sleep(1ms);
      throw std::runtime_error("handler blew up");
    });
    server_->Handle("/silent", [](Context& c) -> Task<void> { co_return; });
    server_->Handle("/late", [](Context& c) -> Task<void> {
      co_await Sleep(150ms);
      co_await c.Reply(std::string("late"));
    });
    server_->Handle("/size", [](Context& c) -> Task<void> { co_await c.Reply(std::to_string(c.body().size())); });
    server_->HandleNow("/now", [](Context& c) { c.ReplyNow(std::string(c.body()) + "?"); });
    server_->OnConnect([this](ClientPtr) -> Task<void> {
      ++connects_;
      co_return;
    });
    server_->OnDisconnect([this](ClientPtr) -> Task<void> {
      ++disconnects_;
      co_return;
    });
    StartServing();
  }

  void StartServing(uint16_t port = 0) {
    auto a = Server::Listen(io_.ex(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(a.ok()) << a.error().text();
    port_ = a->local_endpoint().port();
    boost::asio::co_spawn(io_.ex(), server_->Serve(std::move(a.value())), boost::asio::detached);
  }

  void TearDown() override {
    // End every connection before the io_context goes, so that no coroutine stays parked.
    for (auto& c : clients_) c->Stop();
    io_.Run(server_->Shutdown(2s));
    EXPECT_TRUE(Eventually([&] { return server_->connection_count() == 0; }));
    std::this_thread::sleep_for(10ms);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  ClientPtr Dial() {
    auto r = io_.Run(Client::Dial(io_.ex(), TCPDialer(addr())));
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return nullptr;
    r.value()->handlers().RunOnConnectionStrand(GetParam() == Placement::kStrand);
    clients_.push_back(r.value());
    return r.value();
  }

  LogCapture logs_;
  IoThreads io_;
  IoPool pool_{2};
  std::shared_ptr<Server> server_;
  std::shared_ptr<GracefulStop> graceful_;
  uint16_t port_ = 0;
  std::atomic<int> connects_{0}, disconnects_{0};
  std::vector<ClientPtr> clients_;
};

TEST_P(RpcTest, CallsFollowTheBodyRules) {
  ClientPtr c = Dial();
  EchoRequ resp;
  EXPECT_FALSE(io_.Run(c->Call("/echo", EchoRequ{"hi", 41}, resp, 2s)));
  EXPECT_EQ(resp.Text, "hi");
  EXPECT_EQ(resp.N, 42);

  std::string text;
  EXPECT_FALSE(io_.Run(c->Call("/text", std::string("raw \xff bytes"), text, 2s)));
  EXPECT_EQ(text, "raw \xff bytes!");
  // An immediate handler behind a middleware runs on the chain's coroutine.
  EXPECT_FALSE(io_.Run(c->Call("/now", std::string("raw"), text, 2s)));
  EXPECT_EQ(text, "raw?");

  codec::Bytes bytes;
  EXPECT_FALSE(io_.Run(c->Call("/text", nullptr, bytes, 2s)));
  EXPECT_EQ(bytes.str(), "!");
  EXPECT_FALSE(io_.Run(c->Call("/fine", nullptr, text, 2s)));  // a success Error is no error reply
  EXPECT_EQ(text, "");

  struct Case {
    const char* method;
    std::string want;
  } cases[] = {
      {"/fail", "bad thing"},
      {"/nothing-here", "method not found"},
      {"/throw", "handler blew up"},  // the caller is answered, not left waiting
  };
  for (const auto& k : cases) {
    Ignore out;
    Error e = io_.Run(c->Call(k.method, nullptr, out, 2s));
    EXPECT_EQ(e.text(), k.want) << k.method;
  }
  EXPECT_EQ(logs_.Count("handler blew up"), 1u);
  EXPECT_EQ(logs_.Count("\"stack\""), 1u);

  // A record target fed a body the codec cannot read gets the decoding failure.
  EchoRequ bad;
  EXPECT_TRUE(io_.Run(c->Call("/text", std::string("\xff"), bad, 2s)));
}

TEST_P(RpcTest, RefusalsSendNothing) {
  RawListener l;
  std::thread accept_side;
  RawPeer peer;
  accept_side = std::thread([&] { peer = l.Accept(); });
  auto r = io_.Run(Client::Dial(io_.ex(), TCPDialer(l.addr())));
  accept_side.join();
  ASSERT_TRUE(r.ok());
  ClientPtr c = r.value();
  clients_.push_back(c);
  Ignore out;
  struct Case {
    std::string method;
    Duration timeout;
    std::string want;
  } cases[] = {
      {std::string(128, 'm'), 1s, "invalid method length: 128, should <= 127"},
      {"", 1s, "invalid method length: 0, should <= 127"},
      {"/a", 0s, "invalid timeout, should not be 0"},
      {"/a", -1s, "invalid timeout, should not be < 0"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(io_.Run(c->Call(k.method, nullptr, out, k.timeout)).text(), k.want) << k.want;
  }
  EXPECT_EQ(io_.Run(c->Notify(std::string(128, 'm'), nullptr, 0s)).text(), "invalid method length: 128, should <= 127");
  EXPECT_EQ(io_.Run(c->Notify("/a", nullptr, -1s)).text(), "invalid timeout, should not be < 0");
  EXPECT_EQ(peer.Read(1, 100ms), "");

  // The first message of a client carries 2; a notification carries the async bit.
  EXPECT_FALSE(io_.Run(c->Notify("/n", std::string("x"), 0s)));
  EXPECT_EQ(peer.Read(19), Frame(Command::kNotify, kFlagAsync, 2, "/n", "x"));
  EXPECT_FALSE(io_.Run(c->Notify("/n", std::string("y"), 1s)));
  EXPECT_EQ(peer.Read(19), Frame(Command::kNotify, kFlagAsync, 3, "/n", "y"));
}

TEST_P(RpcTest, RawPeerSeesTheExactBytes) {
  RawPeer p = RawPeer::Connect(port_);
  ASSERT_TRUE(p.ok());
  // The request of the example, to a server without "/call".
  p.Send(Frame(Command::kRequest, 0, 2, "/call", "\xA0"));
  std::string want = Frame(Command::kReply, kFlagError, 2, "/call", "method not found");
  EXPECT_EQ(p.Read(want.size()), want);

  // A ping is answered by a pong.
  p.Send(Frame(Command::kPing, 0, 0, "", ""));
  EXPECT_EQ(p.Read(16), Frame(Command::kPong, 0, 0, "", ""));

  // Dropped with a warning, the connection stays: a request without a method, a notification for
  // no handler, a stream frame, a reply nobody waits for.
  p.Send(Frame(Command::kRequest, 0, 5, "", "zz"));
  p.Send(Frame(Command::kNotify, kFlagAsync, 6, "/nothing", ""));
  p.Send(Frame(Command::kStream, 0, 7, "/s", ""));
  p.Send(Frame(Command::kReply, 0, 8, "/r", ""));
  p.Send(Frame(Command::kRequest, 0, 9, "/text", "a"));
  EXPECT_EQ(p.Read(16 + 5 + 2), Frame(Command::kReply, 0, 9, "/text", "a!"));

  // A reply copies the request's async bit.
  p.Send(Frame(Command::kRequest, kFlagAsync, 10, "/text", "b"));
  EXPECT_EQ(p.Read(16 + 5 + 2), Frame(Command::kReply, kFlagAsync, 10, "/text", "b!"));
  EXPECT_GE(logs_.Count("method not found"), 1u);

  // The server's broadcasts count from 1 and carry no async bit.
  EXPECT_EQ(server_->Broadcast("/b", std::string("x")), 1u);
  EXPECT_EQ(server_->Broadcast("/b", std::string("y")), 1u);
  EXPECT_EQ(p.Read(19), Frame(Command::kNotify, 0, 1, "/b", "x"));
  EXPECT_EQ(p.Read(19), Frame(Command::kNotify, 0, 2, "/b", "y"));
}

TEST_P(RpcTest, MiddlewaresRunInOrderAlsoForUnknownMethods) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto record = [order, mu](std::string what) {
    std::lock_guard lk(*mu);
    order->push_back(std::move(what));
  };
  server_->Use([record](Context& c, Next next) -> Task<void> {
    record("first " + std::string(c.method()));
    co_await next();
  });
  server_->Use([record](Context& c, Next next) -> Task<void> {
    record("second " + std::string(c.method()));
    if (c.method() == "/blocked") {
      co_await c.ReplyError("blocked here");
      co_return;
    }
    co_await next();
  });
  ClientPtr c = Dial();
  std::string out;
  EXPECT_FALSE(io_.Run(c->Call("/text", std::string("a"), out, 1s)));
  EXPECT_EQ(io_.Run(c->Call("/missing", nullptr, out, 1s)).text(), "method not found");
  EXPECT_EQ(io_.Run(c->Call("/blocked", nullptr, out, 1s)).text(), "blocked here");
  EXPECT_FALSE(io_.Run(c->Call("/now", std::string("b"), out, 1s)));
  EXPECT_EQ(out, "b?");
  std::lock_guard lk(*mu);
  EXPECT_EQ(*order, (std::vector<std::string>{"first /text", "second /text", "first /missing", "second /missing",
                                              "first /blocked", "second /blocked", "first /now", "second /now"}));
}

TEST(Handlers, BadRegistrationsStopTheProgram) {
  LogCapture logs;
  log::set_fatal_hook([] { throw std::runtime_error("fatal"); });
  Handlers h;
  auto noop = [](Context&) -> Task<void> { co_return; };
  h.Handle("/a", noop);
  h.Handle(std::string(127, 'a'), noop);
  for (const std::string& path : {std::string(), std::string(128, 'a'), std::string("/a")}) {
    EXPECT_THROW(h.Handle(path, noop), std::runtime_error) << path.size();
    EXPECT_THROW(h.HandleNow(path, [](Context&) {}), std::runtime_error) << path.size();
  }
  h.HandleNow("/b", [](Context&) {});
  EXPECT_THROW(h.Handle("/b", noop), std::runtime_error);
  log::set_fatal_hook(nullptr);
  EXPECT_EQ(h.snapshot()->routes.size(), 3u);
}

TEST_P(RpcTest, ConnectionEndsOnBadFrames) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length one over the limit", std::string("\xF1\xFF\xFF\x03", 4)},  // 67108849
      {"unknown command", Frame(static_cast<Command>(9), 0, 3, "/x", "")},
  };
  for (const auto& k : cases) {
    RawPeer p = RawPeer::Connect(port_);
    p.Send(k.bytes);
    EXPECT_TRUE(p.ClosedWithin(2s)) << k.name;
  }
  EXPECT_TRUE(Eventually([&] { return logs_.Count("invalid body length: 67108849") == 1; }));
  EXPECT_TRUE(Eventually([&] { return disconnects_ == 2; }));
}

TEST_P(RpcTest, LongestFrameIsRead) {
  RawPeer p = RawPeer::Connect(port_);
  std::string body(kMaxFrameLength - 5, 'b');
  ASSERT_TRUE(p.Send(Frame(Command::kRequest, 0, 2, "/size", body)));
  std::string n = std::to_string(body.size());
  EXPECT_EQ(p.Read(16 + 5 + n.size(), 10s), Frame(Command::kReply, 0, 2, "/size", n));
}

// The sanitizers' own bookkeeping (freed blocks kept a while, shadow memory) grows with what the
// process touches; unbounded, the growth is over 1 GiB all the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kHostileGrowthLimit = size_t{320} << 20;
#else
constexpr size_t kHostileGrowthLimit = size_t{48} << 20;
#endif

// Resident memory of this process, from /proc.
size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Peers that announce huge frames and send nothing more, and peers that pipeline requests (and
// pings) without ever reading the answers, cost the server a bounded amount of memory, while a
// well-behaved client on the same server keeps being answered.
TEST_P(RpcTest, HostilePeersCostBoundedMemory) {
  std::string requests, pings;
  const std::string body(500, 'r');
  for (uint64_t seq = 2; seq < 60002; ++seq) requests += Frame(Command::kRequest, 0, seq, "/text", body);
  for (int i = 0; i < 60000; ++i) pings += Frame(Command::kPing, 0, 0, {}, {});
  const size_t before = ResidentBytes();
  ASSERT_GT(before, 0u);

  // The header of a 67108848-byte request for "/big", then silence.
  const std::string header_only("\xf0\xff\xff\x03\x00\x01\x00\x04\x02\x00\x00\x00\x00\x00\x00\x00/big", 20);
  std::vector<RawPeer> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(RawPeer::Connect(port_));
    ASSERT_TRUE(silent.back().Send(header_only));
  }

  std::vector<RawPeer> deaf;
  std::vector<std::string_view> left;
  for (int i = 0; i < 4; ++i) {
    deaf.push_back(RawPeer::Connect(port_));
    deaf.back().SetReceiveBuffer(4096);
    left.emplace_back(i == 3 ? pings : requests);
  }
  ClientPtr good = Dial();
  ASSERT_TRUE(good);
  std::atomic<bool> pushing{true};
  // Writes whatever the kernel takes, without blocking, for as long as the good client calls.
  std::thread writer([&] {
    while (pushing) {
      bool any = false;
      for (size_t i = 0; i < deaf.size(); ++i) {
        if (left[i].empty()) continue;
        ssize_t n = ::send(deaf[i].fd(), left[i].data(), left[i].size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          left[i].remove_prefix(static_cast<size_t>(n));
          any = true;
        }
      }
      if (!any) std::this_thread::sleep_for(5ms);
    }
  });
  size_t peak = 0;
  for (int i = 0; i < 300; ++i) {
    EchoRequ req{"hi", i};
    EchoRequ resp;
    ASSERT_FALSE(io_.Run(good->Call("/echo", req, resp, 5s))) << i;
    EXPECT_EQ(resp.N, i + 1);
    if (i % 10 == 0) std::this_thread::sleep_for(5ms);
    peak = std::max(peak, ResidentBytes());
  }
  pushing = false;
  writer.join();
  peak = std::max(peak, ResidentBytes());
  // Unbounded, the silent peers alone took 16 x 64 MiB and the deaf ones over 100 MiB more; bounded,
  // the growth is a few MiB (more under the sanitizers).
  EXPECT_LT(peak - std::min(peak, before), kHostileGrowthLimit) << "grew from " << before << " to " << peak;
}

TEST_P(RpcTest, HandlersThatWaitOnEachOtherBothComplete) {
  Event released;
  server_->Handle("/wait", [&](Context& c) -> Task<void> {
    co_await released.Wait();
    co_await c.Reply(std::string("waited"));
  });
  server_->Handle("/release", [&](Context& c) -> Task<void> {
    released.Set();
    co_await c.Reply(std::string("released"));
  });
  ClientPtr c = Dial();
  std::string a, b;
  auto first = boost::asio::co_spawn(io_.ex(), c->Go("/wait", nullptr, a), boost::asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(io_.Run(c->Go("/release", nullptr, b)));
  EXPECT_FALSE(first.get());
  EXPECT_EQ(a, "waited");
  EXPECT_EQ(b, "released");
}

TEST_P(RpcTest, TimeoutsStopsAndCancellation) {
  ClientPtr c = Dial();
  std::string out;
  // The reply that comes after the caller gave up is dropped.
  EXPECT_EQ(io_.Run(c->Call("/late", nullptr, out, 30ms)).text(), "timeout");
  EXPECT_TRUE(Eventually([&] { return logs_.Count("reply without a waiting call") == 1; }));
  EXPECT_FALSE(io_.Run(c->Call("/text", std::string("ok"), out, 1s)));

  CancelContext cancel;
  auto waiting = boost::asio::co_spawn(io_.ex(), c->Go("/silent", nullptr, out, &cancel), boost::asio::use_future);
  std::this_thread::sleep_for(20ms);
  cancel.Cancel();
  EXPECT_EQ(waiting.get().text(), "timeout");

  auto pending = boost::asio::co_spawn(io_.ex(), c->Go("/silent", nullptr, out), boost::asio::use_future);
  std::this_thread::sleep_for(20ms);
  c->Stop();
  EXPECT_EQ(pending.get().text(), "client stopped");
  EXPECT_EQ(io_.Run(c->Call("/text", nullptr, out, 1s)).text(), "client stopped");
  EXPECT_EQ(io_.Run(c->Notify("/text", nullptr, 0s)).text(), "client stopped");
}

TEST_P(RpcTest, BothEndsServeHandlers) {
  // Handlers on the dialling side, as a gateway registers them for the api's notifications.
  std::atomic<int> pushes{0};
  Handlers& defaults = DefaultHandlers();
  auto saved = defaults.snapshot();
  ClientPtr c = Dial();
  c->handlers().Handle("/hello", [](Context& ctx) -> Task<void> { co_await ctx.Reply(std::string("from client")); });
  c->handlers().Handle("/push", [&](Context& ctx) -> Task<void> {
    ++pushes;
    co_return;
  });
  ASSERT_TRUE(Eventually([&] { return server_->connection_count() == 1; }));
  ClientPtr accepted = server_->connections().front();
  std::string out;
  EXPECT_FALSE(io_.Run(accepted->Call("/hello", nullptr, out, 1s)));
  EXPECT_EQ(out, "from client");
  EXPECT_FALSE(io_.Run(accepted->Notify("/push", std::string("p"), 1s)));
  EXPECT_EQ(server_->Broadcast("/push", std::string("b")), 1u);
  EXPECT_TRUE(Eventually([&] { return pushes == 2; }));
  EXPECT_EQ(defaults.snapshot(), saved);  // the client changed its own copy only

  // The accepting end of a connection that ends fails its pending calls with "client stopped".
  auto pending = boost::asio::co_spawn(io_.ex(), accepted->Go("/nothing", std::string(), out), boost::asio::use_future);
  c->handlers().Handle("/slow", [](Context&) -> Task<void> { co_return; });
  auto p2 = boost::asio::co_spawn(io_.ex(), accepted->Go("/slow", nullptr, out), boost::asio::use_future);
  std::this_thread::sleep_for(20ms);
  c->Stop();
  EXPECT_EQ(pending.get().text(), "method not found");
  EXPECT_EQ(p2.get().text(), "client stopped");
  EXPECT_TRUE(Eventually([&] { return server_->connection_count() == 0 && disconnects_ == 1; }));
  EXPECT_EQ(connects_, 1);
}

TEST_P(RpcTest, BroadcastSkipsAFullQueue) {
  // A peer that never reads: its kernel buffers and then its send queue fill up.
  RawPeer stuck = RawPeer::Connect(port_);
  stuck.SetReceiveBuffer(4096);
  std::atomic<size_t> received{0};
  ClientPtr reader = Dial();
  reader->handlers().Handle("/b", [&](Context&) -> Task<void> {
    ++received;
    co_return;
  });
  ASSERT_TRUE(Eventually([&] { return server_->connection_count() == 2; }));
  std::string body(8192, 'x');
  size_t sent = 0;
  bool skipped = false;
  for (int i = 0; i < 20000 && !skipped; ++i) {
    size_t n = server_->Broadcast("/b", body);
    ++sent;
    skipped = n == 1;
    ASSERT_GE(n, 1u);
    // Let the reading peer keep up, so only the stuck one fills.
    ASSERT_TRUE(Eventually([&] { return received == sent; }, 3000ms, 20us)) << sent;
  }
  ASSERT_TRUE(skipped);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(server_->Broadcast("/b", body), 1u);
  EXPECT_TRUE(Eventually([&] { return received == sent + 10; }));

  // The stuck connection's own notifications see the full queue.
  ClientPtr stuck_end;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(stuck.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  for (auto& c : server_->connections()) {
    if (c->peer() == "127.0.0.1:" + std::to_string(ntohs(a.sin_port))) stuck_end = c;
  }
  ASSERT_TRUE(stuck_end);
  EXPECT_EQ(io_.Run(stuck_end->Notify("/b", body, 0s)).text(), "timeout: rpc Client's send queue is full");
  EXPECT_EQ(io_.Run(stuck_end->Notify("/b", body, 20ms)).text(), "timeout");
  std::string out;
  EXPECT_EQ(io_.Run(stuck_end->Call("/b", body, out, 20ms)).text(), "timeout");
}

TEST_P(RpcTest, GracefulShutdownWaitsForRunningHandlers) {
  Event release;
  std::atomic<bool> started{false};
  server_->Handle("/slow", [&](Context& c) -> Task<void> {
    started = true;
    co_await release.Wait();
    co_await c.Reply(std::string("done"));
  });
  ClientPtr c = Dial();
  std::string slow_out, out;
  auto slow = boost::asio::co_spawn(io_.ex(), c->Go("/slow", nullptr, slow_out), boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto shutdown_started = std::chrono::steady_clock::now();
  auto shutdown = boost::asio::co_spawn(io_.ex(), graceful_->Shutdown(), boost::asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(io_.Run(c->Call("/text", nullptr, out, 1s)).text(), "shutting down");
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  auto released_at = std::chrono::steady_clock::now();
  release.Set();
  EXPECT_FALSE(slow.get());
  EXPECT_EQ(slow_out, "done");
  shutdown.get();
  EXPECT_GE(std::chrono::steady_clock::now() - released_at, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - shutdown_started, 170ms);

  // Then the server: the accept loop ends, connections close, the client starts reconnecting.
  io_.Run(server_->Shutdown(1s));
  EXPECT_TRUE(Eventually([&] { return c->state() == Client::State::kReconnecting; }));
  EXPECT_EQ(io_.Run(c->Call("/text", nullptr, out, 1s)).text(), "client reconnecting");
}

TEST_P(RpcTest, DialledClientReconnects) {
  std::atomic<int> hook_runs{0};
  ClientPtr c = Dial();
  c->handlers().OnConnect([&](ClientPtr) -> Task<void> {
    ++hook_runs;
    co_return;
  });
  std::string out;
  auto pending = boost::asio::co_spawn(io_.ex(), c->Go("/silent", nullptr, out), boost::asio::use_future);
  std::this_thread::sleep_for(20ms);
  server_->Stop();
  EXPECT_EQ(pending.get().text(), "client reconnecting");
  // A new server on the same port: the client finds it on one of its attempts, a second apart.
  server_ = Server::Create(io_.ex());
  Configure(*server_);
  server_->Handle("/text", [](Context& ctx) -> Task<void> { co_await ctx.Reply(std::string("again")); });
  std::this_thread::sleep_for(1200ms);
  StartServing(port_);
  EXPECT_TRUE(Eventually([&] { return c->state() == Client::State::kRunning; }, 4000ms));
  EXPECT_FALSE(io_.Run(c->Call("/text", nullptr, out, 1s)));
  EXPECT_EQ(out, "again");
  EXPECT_EQ(hook_runs, 1);
  EXPECT_GE(logs_.Count("reconnect attempt"), 2u);
}

TEST_P(RpcTest, BlockingCallsFromPlainThreads) {
  ClientPtr c = Dial();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EchoRequ resp;
        Error e = CallBlocking(c, "/echo", EchoRequ{"t", t * 100 + i}, resp, 2s);
        if (!e && resp.N == t * 100 + i + 1) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 200);
  EchoRequ resp;
  EXPECT_FALSE(GoBlocking(c, "/echo", EchoRequ{"go", 1}, resp));
  EXPECT_EQ(resp.N, 2);
  EXPECT_FALSE(NotifyBlocking(c, "/echo", EchoRequ{}, 0s));
  // On an I/O thread it refuses rather than block the loop.
  Error on_io = io_.Run([](ClientPtr c) -> Task<Error> {
    EchoRequ r;
    co_return CallBlocking(c, "/echo", EchoRequ{}, r, 1s);
  }(c));
  EXPECT_EQ(on_io.text(), kBlockingOnIOThread);
}

// Calls from plain threads end every way a coroutine call does.
TEST_P(RpcTest, BlockingCallsEndEveryWay) {
  ClientPtr c = Dial();
  struct Case {
    const char* name;
    std::string method;
    std::optional<Duration> timeout;
    std::string want;  // the error text; empty: success
  } cases[] = {
      {"reply", "/text", 1s, ""},
      {"waiting call", "/text", std::nullopt, ""},
      {"error reply", "/fail", 1s, "bad thing"},
      {"unknown method", "/nope", 1s, "method not found"},
      {"time-out", "/late", 30ms, "timeout"},
      {"zero time-out", "/text", 0s, "invalid timeout, should not be 0"},
      {"negative time-out", "/text", -1s, "invalid timeout, should not be < 0"},
      {"long method", std::string(128, 'm'), 1s, "invalid method length: 128, should <= 127"},
  };
  // The future, the handle of a call in flight, and the plain blocking forms.
  using Form = std::function<Error(const std::string&, std::optional<Duration>, std::string*)>;
  std::pair<const char*, Form> forms[] = {
      {"CallAsync", [&](const std::string& m, std::optional<Duration> t, std::string* out) {
         return CallAsync(c, m, std::string("x"), out, t).get();
       }},
      {"Start", [&](const std::string& m, std::optional<Duration> t, std::string* out) {
         return Start(c, m, std::string("x"), out, t).Wait();
       }},
      {"CallBlocking/GoBlocking", [&](const std::string& m, std::optional<Duration> t, std::string* out) {
         return t ? CallBlocking(c, m, std::string("x"), *out, *t) : GoBlocking(c, m, std::string("x"), *out);
       }},
  };
  for (const auto& [form, call] : forms) {
    for (const auto& k : cases) {
      std::string out;
      Error e = call(k.method, k.timeout, &out);
      EXPECT_EQ(e.text(), k.want) << form << ": " << k.name;
      if (k.want.empty()) {
        EXPECT_EQ(out, "x!") << form << ": " << k.name;
      }
    }
  }
  EXPECT_TRUE(Eventually([&] { return logs_.Count("reply without a waiting call") == std::size(forms); }));
  // Several calls in flight from one thread, waited for out of order.
  {
    std::string outs[4];
    std::vector<Pending> calls;
    for (auto& o : outs) calls.push_back(Start(c, "/text", std::string("p"), &o, 1s));
    for (size_t i = std::size(outs); i-- > 0;) {
      EXPECT_FALSE(calls[i].Wait());
      EXPECT_EQ(outs[i], "p!");
    }
    EXPECT_EQ(calls[0].Wait().text(), "rpc: no call to wait for");
  }
  // A pending call ends when the client stops; later ones fail at once.
  std::string out;
  auto pending = CallAsync(c, "/silent", nullptr, &out, std::nullopt);
  std::string out2;
  Pending timed = Start(c, "/silent", nullptr, &out2, 30s);
  std::this_thread::sleep_for(20ms);
  c->Stop();
  EXPECT_EQ(pending.get().text(), "client stopped");
  EXPECT_EQ(timed.Wait().text(), "client stopped");
  EXPECT_EQ(CallAsync(c, "/text", nullptr, &out, 1s).get().text(), "client stopped");
}

// One connection's timed calls share one timer: a short time-out behind a long one still ends at
// its own deadline, a call answered in time is not ended later, and the next time-out after an
// idle spell fires again.
TEST_P(RpcTest, TimeOutsOfDifferentLengthsOnOneConnection) {
  ClientPtr c = Dial();
  std::string long_out, short_out, quick_out;
  Pending long_call = Start(c, "/silent", nullptr, &long_out, 30s);
  Pending quick = Start(c, "/text", std::string("q"), &quick_out, 60ms);
  auto t0 = Clock::now();
  EXPECT_EQ(CallBlocking(c, "/silent", nullptr, short_out, 50ms).text(), "timeout");
  EXPECT_LT(Clock::now() - t0, 10s);  // not held until the 30 s deadline
  EXPECT_FALSE(quick.Wait());
  EXPECT_EQ(quick_out, "q!");
  std::this_thread::sleep_for(100ms);  // past the quick call's deadline: nothing fires for it
  // Mixed with coroutine calls; a late reply after the time-out is dropped.
  EXPECT_EQ(io_.Run(c->Call("/late", nullptr, short_out, 20ms)).text(), "timeout");
  EXPECT_EQ(io_.Run(c->Call("/text", std::string("after"), short_out, 1s)).text(), "");
  EXPECT_EQ(short_out, "after!");
  c->Stop();
  EXPECT_EQ(long_call.Wait().text(), "client stopped");
}

INSTANTIATE_TEST_SUITE_P(Placement, RpcTest,
                         ::testing::Values(Placement::kParallel, Placement::kStrand, Placement::kSpread),
                         [](const auto& info) {
                           switch (info.param) {
                             case Placement::kParallel: return "Parallel";
                             case Placement::kStrand: return "OnStrand";
                             default: return "Spread";
                           }
                         });

// Immediate handlers on a server without middlewares, which runs them straight from the reader:
// the same bytes as a coroutine handler's, frames larger than the receive buffer, failures
// answered, and a peer that never reads its answers still bounded by the send queue.
TEST(ImmediateHandlers, ServedFromTheReader) {
  LogCapture logs;
  IoPool pool(1);
  IoThreads accept(1);
  auto server = Server::Create(accept.ex());
  server->SpreadConnections(pool.executors());
  server->HandleNow("/text", [](Context& c) { c.ReplyNow(std::string(c.body()) + "!"); });
  server->HandleNow("/size", [](Context& c) { c.ReplyNow(std::to_string(c.body().size())); });
  server->HandleNow("/fail", [](Context& c) { c.ReplyNow(Error("bad thing")); });
  server->HandleNow("/throw", [](Context&) { throw std::runtime_error("handler blew up"); });
  std::atomic<int> notified{0};
  server->HandleNow("/note", [&](Context& c) {
    EXPECT_EQ(c.ReplyNow(std::string("x")).text(), "rpc: a notification takes no reply");
    ++notified;
  });
  // The coroutine kind beside them, for the same bytes.
  server->Handle("/co-text", [](Context& c) -> Task<void> { co_await c.Reply(std::string(c.body()) + "!"); });
  auto a = Server::Listen(accept.ex(), "127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  const uint16_t port = a->local_endpoint().port();
  boost::asio::co_spawn(accept.ex(), server->Serve(std::move(a.value())), boost::asio::detached);

  RawPeer p = RawPeer::Connect(port);
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string request, reply;
  } cases[] = {
      {Frame(Command::kRequest, 0, 2, "/text", "a"), Frame(Command::kReply, 0, 2, "/text", "a!")},
      {Frame(Command::kRequest, kFlagAsync, 3, "/text", "b"), Frame(Command::kReply, kFlagAsync, 3, "/text", "b!")},
      {Frame(Command::kRequest, 0, 4, "/co-text", "a"), Frame(Command::kReply, 0, 4, "/co-text", "a!")},
      {Frame(Command::kRequest, 0, 5, "/fail", ""), Frame(Command::kReply, kFlagError, 5, "/fail", "bad thing")},
      {Frame(Command::kRequest, 0, 6, "/throw", ""), Frame(Command::kReply, kFlagError, 6, "/throw", "handler blew up")},
      // Larger than the receive buffer: read into storage of its own first.
      {Frame(Command::kRequest, 0, 7, "/size", std::string(3 * kReceiveBufferSize, 's')),
       Frame(Command::kReply, 0, 7, "/size", std::to_string(3 * kReceiveBufferSize))},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(p.Send(k.request));
    EXPECT_EQ(p.Read(k.reply.size()), k.reply) << k.request.substr(kHeaderSize, 8);
  }
  EXPECT_EQ(logs.Count("handler blew up"), 1u);
  EXPECT_EQ(logs.Count("\"stack\""), 1u);
  ASSERT_TRUE(p.Send(Frame(Command::kNotify, kFlagAsync, 8, "/note", "")));
  EXPECT_TRUE(Eventually([&] { return notified == 1; }));

  // A peer that pipelines requests and never reads: the reader stops once the send queue is full
  // instead of holding every answer, and a well-behaved client is still answered.
  const size_t before = ResidentBytes();
  std::string requests;
  const std::string body(500, 'r');
  for (uint64_t seq = 2; seq < 60002; ++seq) requests += Frame(Command::kRequest, 0, seq, "/text", body);
  RawPeer deaf = RawPeer::Connect(port);
  deaf.SetReceiveBuffer(4096);
  std::atomic<bool> pushing{true};
  std::thread writer([&] {
    std::string_view left = requests;
    while (pushing && !left.empty()) {
      ssize_t n = ::send(deaf.fd(), left.data(), left.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
  });
  ClientPtr good = ARPCDial(pool.at(0).get_executor(), "127.0.0.1:" + std::to_string(port), /*one_thread=*/true);
  ASSERT_TRUE(good);
  size_t peak = 0;
  for (int i = 0; i < 100; ++i) {
    std::string out;
    ASSERT_FALSE(CallBlocking(good, "/text", std::to_string(i), out, 5s)) << i;
    EXPECT_EQ(out, std::to_string(i) + "!");
    if (i % 10 == 0) std::this_thread::sleep_for(5ms);
    peak = std::max(peak, ResidentBytes());
  }
  pushing = false;
  writer.join();
  EXPECT_LT(peak - std::min(peak, before), kHostileGrowthLimit) << "grew from " << before << " to " << peak;
  good->Stop();
  accept.Run(server->Shutdown(2s));
  EXPECT_TRUE(Eventually([&] { return server->connection_count() == 0; }));
}

TEST(SpreadConnections, EachConnectionStaysOnOneThreadAndAllThreadsServe) {
  IoThreads io(2);
  IoPool pool(2, std::chrono::microseconds(100));
  auto server = Server::Create(io.ex());
  server->SpreadConnections(pool.executors());
  server->Handle("/thread", [](Context& c) -> Task<void> {
    co_await c.Reply(std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  auto a = Server::Listen(io.ex(), "127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(a->local_endpoint().port());
  boost::asio::co_spawn(io.ex(), server->Serve(std::move(a.value())), boost::asio::detached);

  std::set<std::string> all;
  std::vector<ClientPtr> clients;
  for (int i = 0; i < 4; ++i) {
    auto r = io.Run(Client::Dial(io.ex(), TCPDialer(addr)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    clients.push_back(r.value());
    std::set<std::string> mine;
    for (int k = 0; k < 20; ++k) {
      std::string out;
      ASSERT_FALSE(io.Run(r.value()->Call("/thread", nullptr, out, 2s)));
      mine.insert(out);
    }
    EXPECT_EQ(mine.size(), 1u) << "connection " << i << " was served on several threads";
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 2u);
  for (auto& c : clients) c->Stop();
  io.Run(server->Shutdown(2s));
  EXPECT_TRUE(Eventually([&] { return server->connection_count() == 0; }));
}

// A connection's requests start where the table's picker sends each by its method (empty: the
// connection's own thread), and the replies written from there reach the caller.
TEST(SpreadRequests, EachRequestStartsWhereThePickerSendsIt) {
  IoThreads io(1);
  IoPool pool(2);
  const std::vector<Executor> exs = pool.executors();
  auto server = Server::Create(io.ex());
  server->SpreadConnections({exs[0]});
  std::atomic<int> picked{0};
  server->SpreadRequests([&](std::string_view method) -> std::optional<Executor> {
    ++picked;
    if (method == "/there") return exs[1];
    return std::nullopt;
  });
  auto where = [&](Context& c) -> Task<void> {
    std::string on = exs[0].running_in_this_thread() ? "reader" : exs[1].running_in_this_thread() ? "other" : "?";
    co_await c.Reply(on);
  };
  server->Handle("/there", where);
  server->Handle("/here", where);
  auto a = Server::Listen(io.ex(), "127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(a->local_endpoint().port());
  boost::asio::co_spawn(io.ex(), server->Serve(std::move(a.value())), boost::asio::detached);

  auto r = io.Run(Client::Dial(io.ex(), TCPDialer(addr)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (int k = 0; k < 10; ++k) {
    for (const auto& [method, want] : {std::pair{"/there", "other"}, std::pair{"/here", "reader"}}) {
      std::string out;
      ASSERT_FALSE(io.Run(r.value()->Call(method, nullptr, out, 2s)));
      EXPECT_EQ(out, want) << method;
    }
  }
  EXPECT_EQ(picked.load(), 20);
  r.value()->Stop();
  io.Run(server->Shutdown(2s));
  EXPECT_TRUE(Eventually([&] { return server->connection_count() == 0; }));
}

// A dialled client on a context of the pool (no strand), shared by plain threads with several
// calls in flight each and by coroutines on its own thread: every reply reaches its caller.
TEST(OneThreadClient, SharedByThreadsAndCoroutines) {
  IoPool pool(2);
  IoThreads accept(1);
  auto server = Server::Create(accept.ex());
  server->SpreadConnections(pool.executors());
  server->Handle("/echo", [](Context& c) -> Task<void> {
    EchoRequ r;
    if (Error e = c.Bind(r)) {
      co_await c.Reply(e);
      co_return;
    }
    r.N += 1;
    co_await c.Reply(r);
  });
  auto a = Server::Listen(accept.ex(), "127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(a->local_endpoint().port());
  boost::asio::co_spawn(accept.ex(), server->Serve(std::move(a.value())), boost::asio::detached);
  ClientPtr c = ARPCDial(pool.at(0).get_executor(), addr, /*one_thread=*/true);
  ASSERT_TRUE(c);

  constexpr int kThreads = 8, kInFlight = 8, kCalls = 400;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      struct Slot {
        EchoRequ resp;
        int64_t n = 0;
        std::future<Error> f;
      };
      std::vector<Slot> slots(kInFlight);
      int next = 0;
      auto launch = [&](Slot& s) {
        s.n = int64_t{t} * 100000 + next++;
        s.f = CallAsync(c, "/echo", EchoRequ{"t", s.n}, &s.resp, std::optional<Duration>(5s));
      };
      for (auto& s : slots) launch(s);
      for (int done = 0; done < kCalls; ++done) {
        Slot& s = slots[static_cast<size_t>(done % kInFlight)];
        if (!s.f.get() && s.resp.N == s.n + 1) ++ok;
        if (done + kInFlight < kCalls) launch(s);
      }
    });
  }
  auto coroutines = boost::asio::co_spawn(
      c->executor(),
      [](ClientPtr c) -> Task<int> {
        int good = 0;
        for (int i = 0; i < 200; ++i) {
          // Named, not temporaries: GCC 12 mishandles temporaries that live across a co_await.
          EchoRequ req{"co", i};
          EchoRequ resp;
          Error e = co_await c->Call("/echo", req, resp, 5s);
          if (!e && resp.N == i + 1) ++good;
        }
        co_return good;
      }(c),
      boost::asio::use_future);
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kCalls);
  EXPECT_EQ(coroutines.get(), 200);
  c->Stop();
  accept.Run(server->Shutdown(2s));
  EXPECT_TRUE(Eventually([&] { return server->connection_count() == 0; }));
}

// The peer side of the tests below: reads one whole frame (empty when none came in time).
std::optional<MessageView> ReadFrame(RawPeer& p, std::string& storage, std::chrono::milliseconds limit = 10s) {
  storage = p.Read(kHeaderSize, limit);
  if (storage.size() < kHeaderSize) return std::nullopt;
  Header h = ParseHeader(storage.data());
  storage += p.Read(h.length, limit);
  if (storage.size() < kHeaderSize + h.length) return std::nullopt;
  return MessageView{h, std::string_view(storage).substr(kHeaderSize)};
}

// Threads that do not run the connection write their requests themselves while its writer is idle,
// and hand what the socket does not take at once to the writer. Through a socket kept full by a
// peer that reads only later, every request still arrives whole, each caller's in the order it
// started them, mixed with the calls of a coroutine on the connection's own thread, and every
// caller gets its own reply.
TEST(PlainThreadWrites, FramesStayWholeAndInOrderThroughAFullSocket) {
  struct Case {
    const char* name;
    bool pool;  // a dialled client on an I/O pool context (no strand), else on a shared context
    int threads, calls;
  } cases[] = {
      {"one thread, I/O pool", true, 1, 200},  // its own frames run into the full socket
      {"six threads, I/O pool", true, 6, 50},   // and those that others queued meanwhile
      {"six threads, shared context", false, 6, 50},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawListener l;
    l.SetReceiveBuffer(16384);
    IoPool pool(1);
    IoThreads shared(3);
    Executor ex = k.pool ? pool.at(0).get_executor() : shared.ex();
    auto dialled = shared.Run(Client::Dial(ex, TCPDialer(l.addr()), k.pool));
    ASSERT_TRUE(dialled.ok());
    ClientPtr c = dialled.value();
    RawPeer p = l.Accept();
    ASSERT_TRUE(p.ok());

    // Sizes up to 50 kB, most of them more than one socket write takes once the buffers are full.
    auto body = [](int source, int i) {
      std::string b = std::to_string(source) + " " + std::to_string(i) + " ";
      b.resize(200 + static_cast<size_t>(i * 7919 % 50000), static_cast<char>('a' + source));
      return b;
    };
    const int kThreads = k.threads, kCalls = k.calls;
    constexpr int kCoroutine = 6, kCoroutineCalls = 30;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::string> outs(kCalls);
        std::vector<Pending> calls;
        for (int i = 0; i < kCalls; ++i) calls.push_back(Start(c, "/m", body(t, i), &outs[static_cast<size_t>(i)], 30s));
        for (int i = 0; i < kCalls; ++i) {
          Error e = calls[static_cast<size_t>(i)].Wait();
          if (!e && outs[static_cast<size_t>(i)] == body(t, i)) ++ok;
        }
      });
    }
    auto coroutine = boost::asio::co_spawn(
        c->executor(),
        [](ClientPtr c, decltype(body) body) -> Task<int> {  // (no capture: the frame outlives the lambda)
          int good = 0;
          for (int i = 0; i < kCoroutineCalls; ++i) {
            std::string req = body(kCoroutine, i), resp;
            Error e = co_await c->Call("/m", req, resp, 30s);
            if (!e && resp == req) ++good;
          }
          co_return good;
        }(c, body),
        boost::asio::use_future);

    // Let the callers fill the socket before anything is read.
    std::this_thread::sleep_for(200ms);
    std::vector<int> next(kCoroutine + 1, 0);
    std::string storage;
    for (int n = 0; n < kThreads * kCalls + kCoroutineCalls; ++n) {
      std::optional<MessageView> f = ReadFrame(p, storage);
      ASSERT_TRUE(f) << "after " << n << " frames";
      ASSERT_EQ(f->command(), Command::kRequest);
      ASSERT_EQ(f->method(), "/m");
      int source = -1, i = -1;
      ASSERT_EQ(std::sscanf(std::string(f->body().substr(0, 24)).c_str(), "%d %d", &source, &i), 2);
      ASSERT_TRUE((source >= 0 && source < kThreads) || source == kCoroutine) << source;
      EXPECT_EQ(i, next[static_cast<size_t>(source)]++) << "source " << source;
      EXPECT_EQ(f->body(), body(source, i));
      ASSERT_TRUE(p.Send(Frame(Command::kReply, 0, f->seq(), "/m", f->body())));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kThreads * kCalls);
    EXPECT_EQ(coroutine.get(), kCoroutineCalls);
    c->Stop();
  }
}

// The replies that one read brings are handed out together: blocking callers read theirs where it
// lies in the receive buffer, coroutines get a copy. Replies that straddle the end of the buffer, a
// reply larger than the buffer, an error reply, replies nobody waits for and a request between
// them all come in one write of the peer, in an order unlike the calls'.
TEST(ReplyBatches, EveryCallerGetsItsOwnReply) {
  LogCapture logs;
  RawListener l;
  IoPool pool(1);
  IoThreads io(1);
  auto dialled = io.Run(Client::Dial(pool.at(0).get_executor(), TCPDialer(l.addr()), true));
  ASSERT_TRUE(dialled.ok());
  ClientPtr c = dialled.value();
  c->handlers().HandleNow("/ask", [](Context& ctx) { ctx.ReplyNow(std::string(ctx.body()) + "?"); });
  RawPeer p = l.Accept();
  ASSERT_TRUE(p.ok());

  auto body = [](int i) { return std::string(i == 3 ? 3 * kReceiveBufferSize : 900 + 37 * static_cast<size_t>(i), static_cast<char>('a' + i)); };
  constexpr int kBlocking = 8, kCoroutines = 4, kCalls = kBlocking + kCoroutines, kFails = 5;
  std::vector<std::thread> threads;
  std::vector<Error> errs(kCalls);
  std::vector<std::string> outs(kCalls);
  for (int i = 0; i < kBlocking; ++i) {
    threads.emplace_back([&, i] { errs[static_cast<size_t>(i)] = CallBlocking(c, "/m", std::to_string(i), outs[static_cast<size_t>(i)], 10s); });
  }
  std::vector<std::future<void>> coroutines;
  for (int i = kBlocking; i < kCalls; ++i) {
    coroutines.push_back(boost::asio::co_spawn(
        c->executor(),
        [](ClientPtr c, int i, Error* err, std::string* out) -> Task<void> {
          std::string req = std::to_string(i);
          *err = co_await c->Call("/m", req, *out, 10s);
        }(c, i, &errs[static_cast<size_t>(i)], &outs[static_cast<size_t>(i)]),
        boost::asio::use_future));
  }
  // Every call's request; the body names the call.
  std::vector<uint64_t> seqs(kCalls);
  std::string storage;
  for (int n = 0; n < kCalls; ++n) {
    std::optional<MessageView> f = ReadFrame(p, storage);
    ASSERT_TRUE(f);
    seqs[static_cast<size_t>(std::stoi(std::string(f->body())))] = f->seq();
  }
  std::string replies;
  for (int i = kCalls; i-- > 0;) {
    if (i == kFails) {
      replies += Frame(Command::kReply, kFlagError, seqs[static_cast<size_t>(i)], "/m", "bad thing");
    } else {
      replies += Frame(Command::kReply, 0, seqs[static_cast<size_t>(i)], "/m", body(i));
    }
    if (i == 7) {
      replies += Frame(Command::kReply, 0, 999999, "/m", "nobody");
      replies += Frame(Command::kRequest, 0, 77, "/ask", "q");
      replies += Frame(Command::kReply, 0, 999998, "", "no method");
    }
  }
  ASSERT_GT(replies.size(), 4 * kReceiveBufferSize);
  ASSERT_TRUE(p.Send(replies));
  for (auto& t : threads) t.join();
  for (auto& f : coroutines) f.get();
  for (int i = 0; i < kCalls; ++i) {
    if (i == kFails) {
      EXPECT_EQ(errs[static_cast<size_t>(i)].text(), "bad thing");
    } else {
      EXPECT_FALSE(errs[static_cast<size_t>(i)]) << i << ": " << errs[static_cast<size_t>(i)].text();
      EXPECT_EQ(outs[static_cast<size_t>(i)], body(i)) << i;
    }
  }
  std::optional<MessageView> answer = ReadFrame(p, storage);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command(), Command::kReply);
  EXPECT_EQ(answer->seq(), 77u);
  EXPECT_EQ(answer->body(), "q?");
  EXPECT_EQ(logs.Count("reply without a waiting call"), 1u);
  EXPECT_EQ(logs.Count("bad method length"), 1u);
  c->Stop();
}

// Whether thread `tid` of this process is blocked in a futex wait (its /proc syscall line names the
// call it sleeps in); nullopt where /proc does not say.
std::optional<bool> InFutexWait(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr;
  if (!(f >> nr)) return std::nullopt;
  return nr == SYS_futex;
}

// The calls that one read ends are set done together and their threads woken by one another:
// every thread of the batch wakes with its own result, whether it slept before the batch, began to
// wait only after it, or never waits at all (a dropped call), in any order of the replies; also
// when some sleepers keep waking by themselves (signals) while the batch is open, so that threads
// that left early cannot leave the others' wake-ups to nobody.
TEST(WakeBatch, EveryWaiterOfABatchWakesWithItsResult) {
  struct Case {
    int sleeping, late, dropped;
    bool storm;  // signal the sleepers over and over while the batch is open
  } cases[] = {{1, 0, 0, false}, {2, 0, 0, false}, {8, 0, 0, false}, {33, 0, 0, false}, {5, 3, 2, false},
               {0, 4, 0, false}, {0, 0, 3, false}, {1, 1, 1, false}, {8, 0, 0, true},  {33, 2, 2, true}};
  struct sigaction quiet {}, old {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);  // no SA_RESTART: a signal ends the sleep
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
  std::mt19937 rng(7);
  for (const Case& k : cases) {
    for (int round = 0; round < 10; ++round) {
      const int n = k.sleeping + k.late + k.dropped;
      std::vector<std::unique_ptr<detail::Waiter>> ws;
      for (int i = 0; i < n; ++i) ws.push_back(std::make_unique<detail::Waiter>());
      std::vector<std::string> got(static_cast<size_t>(n));
      std::atomic<int> woke{0};
      std::vector<pid_t> tids(static_cast<size_t>(k.sleeping));
      std::atomic<int> started{0};
      auto wait = [&](int i) {
        got[static_cast<size_t>(i)] = ws[static_cast<size_t>(i)]->Wait().text();
        ++woke;
      };
      std::vector<std::thread> threads;
      for (int i = 0; i < k.sleeping; ++i) {
        threads.emplace_back([&, i] {
          tids[static_cast<size_t>(i)] = static_cast<pid_t>(::syscall(SYS_gettid));
          ++started;
          wait(i);
        });
      }
      // Until every sleeping thread sleeps (where /proc tells; elsewhere a short pause).
      ASSERT_TRUE(Eventually([&] { return started == k.sleeping; }));
      ASSERT_TRUE(Eventually([&] {
        for (pid_t t : tids) {
          std::optional<bool> in = InFutexWait(t);
          if (!in) {
            std::this_thread::sleep_for(5ms);
            return true;
          }
          if (!*in) return false;
        }
        return true;
      }));
      std::atomic<bool> storming{k.storm};
      std::thread storm;
      if (k.storm) {
        std::vector<pthread_t> handles;
        // Half of them: those wake and leave early, the others sleep on.
        for (int i = 0; i < k.sleeping; i += 2) handles.push_back(threads[static_cast<size_t>(i)].native_handle());
        storm = std::thread([&storming, handles] {
          while (storming) {
            for (pthread_t h : handles) pthread_kill(h, SIGUSR1);
            std::this_thread::sleep_for(50us);
          }
        });
      }
      std::vector<int> order(static_cast<size_t>(n));
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      detail::WakeBatch::Begin();
      for (int i : order) ws[static_cast<size_t>(i)]->Finish(Error("r" + std::to_string(i)));
      if (k.storm) std::this_thread::sleep_for(2ms);
      detail::WakeBatch::End();
      for (int i = k.sleeping; i < k.sleeping + k.late; ++i) threads.emplace_back([&, i] { wait(i); });
      bool all = Eventually([&] { return woke == k.sleeping + k.late; }, 5000ms);
      EXPECT_TRUE(all) << k.sleeping << " sleeping, " << k.late << " late: " << woke << " woke";
      // A thread left asleep would hang the join: wake whatever is left before failing.
      for (int i = 0; !all && i < 1000; ++i) detail::WakeRelay::Help();
      storming = false;
      if (storm.joinable()) storm.join();
      for (auto& t : threads) t.join();
      for (int i = 0; i < k.sleeping + k.late; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "r" + std::to_string(i));
    }
  }
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(IoPool, PollingThreadsStillSleepAndWakeAndStop) {
  IoPool pool(2, std::chrono::microseconds(100));
  for (int round = 0; round < 3; ++round) {
    // Long enough for the polling to end and the threads to sleep.
    std::this_thread::sleep_for(5ms);
    std::promise<std::thread::id> p0, p1;
    boost::asio::post(pool.at(0), [&] { p0.set_value(std::this_thread::get_id()); });
    boost::asio::post(pool.at(3), [&] { p1.set_value(std::this_thread::get_id()); });
    auto t0 = p0.get_future().get(), t1 = p1.get_future().get();
    EXPECT_NE(t0, t1);
    EXPECT_NE(t0, std::this_thread::get_id());
  }
  auto start = Clock::now();
  pool.Stop();
  EXPECT_LT(Clock::now() - start, 1s);
}

// A process held to fewer cores (taskset, a container's cpuset) sizes its pools and its polling
// by those, not by the machine's.
TEST(IoPool, ThreadsAndPollingFollowTheCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableCores(), static_cast<size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const size_t cores = UsableCores();
  const auto spin = SpareCoreSpin(1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(cores, 1u);
  EXPECT_EQ(spin.count(), 0);  // one core: a polling thread would take it from the work
}

TEST(Dial, RefusedPeerIsWaitedFor) {
  LogCapture logs;
  IoThreads io(2);
  uint16_t port;
  {
    RawListener probe;  // a free port, closed again
    port = probe.port();
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto dialled = std::async(std::launch::async, [&] { return ARPCDial(io.ex(), addr); });
  std::this_thread::sleep_for(2300ms);
  auto server = Server::Create(io.ex());
  auto a = Server::Listen(io.ex(), addr);
  ASSERT_TRUE(a.ok());
  boost::asio::co_spawn(io.ex(), server->Serve(std::move(a.value())), boost::asio::detached);
  ClientPtr c = dialled.get();
  ASSERT_TRUE(c);
  EXPECT_GE(logs.Count("connect arpc refused"), 2u);
  EXPECT_LE(logs.Count("connect arpc refused"), 4u);
  std::string out;
  EXPECT_EQ(io.Run(c->Call("/x", nullptr, out, 1s)).text(), "method not found");
  c->Stop();
  io.Run(server->Shutdown(2s));
  EXPECT_TRUE(Eventually([&] { return server->connection_count() == 0; }));
  std::this_thread::sleep_for(10ms);
}

TEST(Dial, OtherErrorsAreFatal) {
  LogCapture logs;
  IoThreads io(2);
  log::set_fatal_hook([] { throw std::runtime_error("fatal"); });
  EXPECT_THROW(ARPCDial(io.ex(), "no-such-host.invalid:1"), std::runtime_error);
  EXPECT_THROW(ARPCDial(io.ex(), ""), std::runtime_error);
  log::set_fatal_hook(nullptr);
  EXPECT_EQ(logs.Count("connect arpc fail"), 2u);
}

TEST(Dial, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:6001", true, "127.0.0.1", 6001}, {":6001", true, "", 6001},
      {"[::1]:80", true, "::1", 80},               {"host", false, "", 0},
      {"h:", false, "", 0},                        {"h:65536", false, "", 0},
      {"h:-1", false, "", 0},
  };
  for (const auto& k : cases) {
    auto r = SplitHostPort(k.in);
    EXPECT_EQ(r.ok(), k.ok) << k.in;
    if (r.ok() && k.ok) {
      EXPECT_EQ(r->first, k.host) << k.in;
      EXPECT_EQ(r->second, k.port) << k.in;
    }
  }
}

}  // namespace
}  // namespace quorbex::rpc
