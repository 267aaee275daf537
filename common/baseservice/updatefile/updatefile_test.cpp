#include "common/baseservice/updatefile/updatefile.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "common/http/server.h"

namespace quorbex::updatefile {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Md5Hex, KnownVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Updatefile, UrlEscapesThePasswordAndRedactsIt) {
  Updatefile u("http://h:1/files/", "main", "p&w d=1", nullptr);
  std::string md5 = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(u.url(nullptr), "http://h:1/files/main?pwd=p%26w%20d%3D1");
  EXPECT_EQ(u.url(&md5), "http://h:1/files/main?pwd=p%26w%20d%3D1&md5=" + md5);
  std::string empty;
  EXPECT_EQ(u.url(&empty), "http://h:1/files/main?pwd=p%26w%20d%3D1&md5=");
  EXPECT_EQ(u.Redact("GET " + u.url(&md5) + " failed"), "GET http://h:1/files/main?pwd=&md5=" + md5 + " failed");
  EXPECT_EQ(u.Redact("said p&w d=1 twice: p&w d=1"), "said  twice: ");
}

// A scripted server: each request gets the next answer; the test sees what was asked.
class ScriptedServer : public ::testing::Test {
 protected:
  struct Answer {
    unsigned status;
    std::string body;
  };
  void SetUp() override {
    srv_ = std::make_unique<http::Server>(io_.get_executor());
    srv_->fallback([this](http::Exchange& ex) -> asio::awaitable<void> {
      Answer a{500, ""};
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(std::string(ex.request().method_string()) + " " + std::string(ex.target()));
        if (!script_.empty()) {
          a = script_.front();
          script_.erase(script_.begin());
        }
      }
      http::Response res;
      res.result(a.status);
      res.body() = a.body;
      co_await ex.respond(std::move(res));
    });
    ASSERT_FALSE(srv_->listen("127.0.0.1:0"));
    srv_->start();
    thread_ = std::thread([this] { io_.run(); });
    SetPrinter([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      printed_.emplace_back(line);
    });
  }
  void TearDown() override {
    SetPrinter(nullptr);
    srv_->shutdown(1s);
    guard_.reset();
    thread_.join();
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(srv_->port()) + "/"; }
  std::unique_ptr<Updatefile> handle(const std::string& pwd = "Secr3tPw") {
    return std::make_unique<Updatefile>(base(), "main", pwd, std::make_shared<http::Client>());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::vector<Answer> script_;
  std::vector<std::string> seen_;
  std::vector<std::string> printed_;
};

TEST_F(ScriptedServer, IsDifferentFollowsTheStatus) {
  script_ = {{201, "v1"}, {304, ""}, {202, "v2"}, {401, "no"}, {404, ""}};
  auto u = handle();
  EXPECT_EQ(u->IsDifferent(), std::make_pair(true, 1));
  EXPECT_EQ(*u->GetBytes(), "v1");
  EXPECT_EQ(u->Md5(), Md5Hex("v1"));
  auto kept = u->GetBytes();
  EXPECT_EQ(u->IsDifferent(), std::make_pair(false, 0));  // 304: unchanged
  EXPECT_EQ(*u->GetBytes(), "v1");
  EXPECT_EQ(u->IsDifferent(), std::make_pair(true, 2));
  EXPECT_EQ(*u->GetBytes(), "v2");
  EXPECT_EQ(*kept, "v1");  // bytes handed out earlier stay as they were
  EXPECT_EQ(u->IsDifferent(), std::make_pair(false, 0));
  EXPECT_EQ(u->IsDifferent(), std::make_pair(false, 0));
  EXPECT_EQ(*u->GetBytes(), "v2");
  ASSERT_EQ(seen_.size(), 5u);
  EXPECT_EQ(seen_[0], "GET /main?pwd=Secr3tPw&md5=");
  EXPECT_EQ(seen_[1], "GET /main?pwd=Secr3tPw&md5=" + Md5Hex("v1"));
  EXPECT_EQ(printed_, (std::vector<std::string>{"IsDifferent status err: 401", "IsDifferent status err: 404"}));
}

TEST_F(ScriptedServer, TraceDecodesOrPrintsWhy) {
  script_ = {{200, R"({"Md5":"abc","Get":3,"Put":2})"}, {200, "not json"}, {500, "broken"}, {200, R"({"md5":"x","get":1})"}};
  auto u = handle();
  auto d = u->Trace("m5");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Md5, "abc");
  EXPECT_EQ(d->Get, 3);
  EXPECT_EQ(d->Put, 2);
  EXPECT_FALSE(u->Trace(""));
  EXPECT_FALSE(u->Trace(""));
  auto lower = u->Trace("");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Get, 1);
  EXPECT_EQ(seen_[0], "TRACE /main?pwd=Secr3tPw&md5=m5");
  ASSERT_EQ(printed_.size(), 2u);
  EXPECT_EQ(printed_[0].rfind("Trace Unmarshal err:", 0), 0u) << printed_[0];
  EXPECT_EQ(printed_[1], "Trace status err: broken");
}

TEST_F(ScriptedServer, PutAndCheckConnect) {
  script_ = {{200, ""}, {401, "bad password"}, {200, "{}"}, {401, ""}};
  auto u = handle();
  EXPECT_FALSE(u->Put());
  Error e = u->Put();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("bad password"), std::string::npos);
  EXPECT_TRUE(u->CheckConnect());
  EXPECT_FALSE(u->CheckConnect());
  EXPECT_EQ(seen_[0], "PUT /main?pwd=Secr3tPw");
  EXPECT_EQ(seen_[2], "TRACE /main?pwd=Secr3tPw");
}

TEST(UpdatefileOffline, TransportErrorsArePrintedWithoutThePassword) {
  std::vector<std::string> printed;
  SetPrinter([&](std::string_view l) { printed.emplace_back(l); });
  // A name that does not resolve: curl's message names the host, never the query.
  Updatefile u("http://pwd-Secr3tPw.invalid/", "main", "Secr3tPw", std::make_shared<http::Client>());
  EXPECT_EQ(u.IsDifferent(), std::make_pair(false, 0));
  EXPECT_FALSE(u.Trace(""));
  EXPECT_TRUE(u.Put());
  EXPECT_FALSE(u.CheckConnect());
  SetPrinter(nullptr);
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0].rfind("IsDifferent err: ", 0), 0u);
  EXPECT_EQ(printed[1].rfind("Trace err: ", 0), 0u);
  for (const auto& l : printed) EXPECT_EQ(l.find("Secr3tPw"), std::string::npos) << l;
}

}  // namespace
}  // namespace quorbex::updatefile
