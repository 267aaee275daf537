/*
 * Checks the line format directly, and the writer against a real HTTP server on the loopback
 * interface. The Receiver fixture runs that server on its own thread, records each write request
 * and answers with scripted statuses, or 204 when the script is empty, after an optional delay.
 * Tests shorten the writer's intervals, write points, and compare the recorded bodies and the
 * writer's counters. Since the server and the sender run on other threads, most checks poll with a
 * limit or follow a call that waits for the sends.
 */
#include "common/baseservice/influxdb/influxdb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cmath>

#include "common/http/server.h"

namespace quorbex::influxdb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Covers the order of tags and fields, escaping in each position, the number suffixes, and the two
// ways to get an empty line: no usable field and no measurement.
TEST(LineOf, WritesLineProtocol) {
  struct Case {
    Point p;
    std::string want;
  } cases[] = {
      {{"call", {{"cmd", "buy"}, {"app", "g1"}}, {{"ms", int64_t{12}}, {"ok", true}}, 1700000000000000001},
       "call,app=g1,cmd=buy ms=12i,ok=true 1700000000000000001\n"},
      {{"m x,y", {{"k=1", "a b,c"}}, {{"f s", std::string("say \"hi\" \\o/")}}, 5},
       "m\\ x\\,y,k\\=1=a\\ b\\,c f\\ s=\"say \\\"hi\\\" \\\\o/\" 5\n"},
      {{"m", {{"empty", ""}}, {{"d", 1.5}, {"u", uint64_t{7}}, {"neg", int64_t{-3}}}, 9}, "m d=1.5,neg=-3i,u=7u 9\n"},
      {{"m", {{"k", "line\nend"}}, {{"v", int64_t{1}}}, 1}, "m,k=line\\nend v=1i 1\n"},
      {{"m", {}, {{"nan", std::nan("")}, {"inf", HUGE_VAL}}, 1}, ""},  // no field left
      {{"", {}, {{"v", int64_t{1}}}, 1}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LineOf(c.p), c.want);
}

// A stand-in for the InfluxDB 2 write endpoint that keeps every request and answers from a script.
class Receiver : public ::testing::Test {
 protected:
  struct Got {
    std::string method, target, auth, type, body;
  };
  void SetUp() override {
    srv_ = std::make_unique<http::Server>(io_.get_executor());
    srv_->fallback([this](http::Exchange& ex) -> asio::awaitable<void> {
      unsigned status = 204;
      std::chrono::milliseconds delay{0};
      auto& r = ex.request();
      // The port is the system's pick: a client of another test that still dials a port it used
      // before may reach it. Only the write endpoint is the writer's; the rest is not counted.
      if (!r.target().starts_with("/api/v2/write")) {
        co_await ex.respond(404, "");
        co_return;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        got_.push_back({std::string(r.method_string()), std::string(r.target()),
                        std::string(r[boost::beast::http::field::authorization]),
                        std::string(r[boost::beast::http::field::content_type]), r.body()});
        // Each write request uses up one scripted status, in order of arrival.
        if (!statuses_.empty()) {
          status = statuses_.front();
          statuses_.erase(statuses_.begin());
        }
        // Copied under the lock and waited for after it is released, so got() is not held up while
        // an answer is delayed.
        delay = delay_;
      }
      if (delay.count()) {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_await ex.respond(status, "");
    });
    // Port 0 lets the system choose a free port, which Opts() reads back. listen() returns an
    // error value, so false means success.
    ASSERT_FALSE(srv_->listen("127.0.0.1:0"));
    srv_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: run() returns only after the guard is gone and the server's work has ended,
  // and join() waits for that. Writers local to a test body are already destroyed here.
  void TearDown() override {
    srv_->shutdown(1s);
    guard_.reset();
    thread_.join();
  }
  WriterOptions Opts() {
    WriterOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(srv_->port());  // no trailing "/"
    o.token = "tok3n";
    o.org = "my org";
    o.bucket = "game";
    o.flush_interval = 100ms;
    o.retry_interval = 50ms;
    o.max_retry_interval = 200ms;
    return o;
  }
  // Returns a copy, because the server thread may append while the test is looking at the result.
  std::vector<Got> got() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  // Polls `f` until it holds or `limit` passes (a loaded machine answers late, never wrongly).
  template <class F>
  static bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool WaitRequests(size_t n, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (got().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The value and the time both follow from `i`, so a body shows exactly which points it holds:
  // P(2) becomes "m,t=x v=2i 1002".
  static Point P(int i) { return Point{"m", {{"t", "x"}}, {{"v", int64_t{i}}}, 1000 + i}; }

  asio::io_context io_;
  // Keeps run() from returning while the server has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::vector<Got> got_;
  std::vector<unsigned> statuses_;
  std::chrono::milliseconds delay_{0};
};

TEST_F(Receiver, BatchesRequestsExactly) {
  WriterOptions o = Opts();
  o.batch_size = 3;
  o.flush_interval = 10s;  // only full batches and the flush send
  Writer w(o);
  for (int i = 0; i < 7; ++i) w.WritePoint(P(i));
  // Seven points make two full batches of three, which must go out without a flush; the seventh
  // point stays queued until Flush.
  ASSERT_TRUE(WaitRequests(2));
  w.Flush();
  auto g = got();
  ASSERT_EQ(g.size(), 3u);
  for (const auto& r : g) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v2/write?org=my%20org&bucket=game&precision=ns");
    EXPECT_EQ(r.auth, "Token tok3n");
    EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  }
  EXPECT_EQ(g[0].body, "m,t=x v=0i 1000\nm,t=x v=1i 1001\nm,t=x v=2i 1002\n");
  EXPECT_EQ(g[1].body, "m,t=x v=3i 1003\nm,t=x v=4i 1004\nm,t=x v=5i 1005\n");
  EXPECT_EQ(g[2].body, "m,t=x v=6i 1006\n");
  // Needs no polling: Flush returns after the sender has updated the counters for that round.
  EXPECT_EQ(w.stats().sent_points, 7u);
}

TEST_F(Receiver, SendsWithinTheFlushIntervalAndWithoutEmptyToken) {
  WriterOptions o = Opts();
  o.token = "";
  // The base URL now ends in a slash, and the target checked below shows that it is not doubled.
  o.url += "/";
  Writer w(o);
  w.WritePoint(P(1));
  ASSERT_TRUE(WaitRequests(1, 2s));  // no Flush: the interval sends it
  EXPECT_EQ(got()[0].auth, "");
  EXPECT_EQ(got()[0].target.rfind("/api/v2/write?", 0), 0u);
}

TEST_F(Receiver, RetriesTransientFailuresAndDropsRefusedBatches) {
  // The first batch meets 503, 429 and then 204, so it succeeds on its third try; the second batch
  // meets 400.
  statuses_ = {503, 429, 204, 400};
  Writer w(Opts());
  w.WritePoint(P(1));
  ASSERT_TRUE(WaitRequests(3));
  // The server records a request before it answers, so the counter may lag behind the request
  // count and has to be polled.
  EXPECT_TRUE(Eventually([&] { return w.stats().sent_points == 1u; }));
  auto g = got();
  EXPECT_EQ(g[0].body, g[2].body);  // the same batch again
  w.WritePoint(P(2));
  ASSERT_TRUE(WaitRequests(4));
  EXPECT_TRUE(Eventually([&] { return w.stats().dropped_points == 1u; }));
  // Far longer than the 50 ms wait before a first retry, so a wrongly repeated batch would show up
  // here.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(got().size(), 4u);  // 400: not retried
}

TEST_F(Receiver, GivesUpAfterFiveRetries) {
  // More failures than the writer may use, so the run ends by its own limit and not by a 204. The
  // waits are 50, 100, 200, 200 and 200 ms.
  statuses_ = std::vector<unsigned>(20, 500);
  Writer w(Opts());
  w.WritePoint(P(1));
  ASSERT_TRUE(WaitRequests(6));
  EXPECT_TRUE(Eventually([&] { return w.stats().dropped_points == 1u; }));
  // Three times the longest wait of 200 ms, enough for a seventh request to appear.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(got().size(), 6u);  // the first try and five retries
}

TEST_F(Receiver, WritingNeverWaitsForASlowServer) {
  delay_ = 3000ms;  // every request hangs longer than the whole test allows for writing
  WriterOptions o = Opts();
  o.batch_size = 500;
  o.http_timeout = 500ms;
  o.close_timeout = 500ms;
  auto w = std::make_unique<Writer>(o);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) w->WritePoint(P(i));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  // Requests are recorded before the delay, so this returns while the first one is still hanging
  // and Close() meets a busy sender.
  ASSERT_TRUE(WaitRequests(1));
  t0 = std::chrono::steady_clock::now();
  w->Close();  // bounded, although no request is ever answered in time
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  auto s = w->stats();
  EXPECT_EQ(s.sent_points, 0u);
  // Every point ends up counted, whether its batch timed out or was never tried before the close
  // deadline.
  EXPECT_EQ(s.dropped_points, 2000u);
}

TEST(Metrics, OffWithoutAddress) {
  Init();  // influxdbHttp is empty
  EXPECT_EQ(InfluxWriteAPI(), nullptr);
  // Without a writer, logging and UnInit do nothing.
  TSLog("m", {}, {{"v", int64_t{1}}});
  UnInit();
}

TEST_F(Receiver, ProcessWideWriterFlushesOnUnInit) {
  WriterOptions o = Opts();
  // Too long to elapse during the test, so only the closing round can send the point.
  o.flush_interval = 10s;
  Init(o);
  ASSERT_NE(InfluxWriteAPI(), nullptr);
  TSLog("api", {{"cmd", "x"}}, {{"ms", 1.25}});
  UnInit();
  // UnInit joins the sender thread, so the request has been recorded by the time it returns.
  ASSERT_EQ(got().size(), 1u);
  // Compares only the beginning, as the timestamp that follows is the current time.
  EXPECT_EQ(got()[0].body.rfind("api,cmd=x ms=1.25 ", 0), 0u) << got()[0].body;
  EXPECT_EQ(InfluxWriteAPI(), nullptr);
}

}  // namespace
}  // namespace quorbex::influxdb
