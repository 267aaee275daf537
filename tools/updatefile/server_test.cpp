// The update-file client against the real updatefile program over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/baseservice/updatefile/updatefile.h"
#include "tests/support/process.h"

namespace quorbex::updatefile {
namespace {

using namespace std::chrono_literals;
const char kPwd[] = "K3y+With&Odd=Chars";

std::string Binary() { return std::string(std::getenv("QUORBEX_BINARY_DIR")) + "/bin/updatefile"; }

class UpdatefileServer : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    port_ = testsupport::FreePort();
    std::vector<std::string> argv{Binary(), "-addr", "127.0.0.1:" + std::to_string(port_), "-dir", files_.path(),
                                  "-pwd", kPwd};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.emplace(argv);
    ASSERT_TRUE(proc_->wait_output("updatefile serving", 10s)) << proc_->output();
    SetPrinter([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      printed_ += std::string(l) + "\n";
    });
  }
  void TearDown() override {
    SetPrinter(nullptr);
    if (proc_) {
      std::string out = proc_->output();
      proc_->stop();
      EXPECT_EQ(out.find("K3y"), std::string::npos) << out;
    }
    EXPECT_EQ(printed_.find("K3y"), std::string::npos) << printed_;
  }
  void Write(const std::string& name, const std::string& content) {
    ASSERT_TRUE(testsupport::WriteFile(files_.file(".new"), content));
    ASSERT_EQ(std::rename(files_.file(".new").c_str(), files_.file(name).c_str()), 0);
  }
  std::shared_ptr<Updatefile> Handle(const std::string& name, const std::string& pwd = kPwd,
                                     std::shared_ptr<http::Client> cli = nullptr, const std::string& scheme = "http") {
    return std::make_shared<Updatefile>(scheme + "://127.0.0.1:" + std::to_string(port_) + "/", name, pwd,
                                        cli ? cli : std::make_shared<http::Client>());
  }

  testsupport::TempDir files_;
  uint16_t port_ = 0;
  std::optional<testsupport::Process> proc_;
  std::mutex mu_;
  std::string printed_;
};

TEST_F(UpdatefileServer, FetchOrdersCountersAndReports) {
  Write("main", "bundle v1");
  Start();
  auto a = Handle("main"), b = Handle("main"), c = Handle("main"), d = Handle("main");
  EXPECT_EQ(a->IsDifferent(), std::make_pair(true, 1));
  EXPECT_EQ(b->IsDifferent(), std::make_pair(true, 2));
  EXPECT_EQ(*b->GetBytes(), "bundle v1");
  EXPECT_EQ(Handle("main")->IsDifferent(), std::make_pair(true, 3));
  EXPECT_EQ(d->IsDifferent(), std::make_pair(true, 5));  // never 204, whose body would be dropped
  EXPECT_EQ(*d->GetBytes(), "bundle v1");
  EXPECT_EQ(a->IsDifferent(), std::make_pair(false, 0));  // 304: its MD5 is current
  auto t = c->Trace("");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Md5, Md5Hex("bundle v1"));
  EXPECT_EQ(t->Get, 4);
  EXPECT_EQ(t->Put, 0);
  EXPECT_FALSE(a->Put());
  EXPECT_EQ(c->Trace("")->Put, 1);
  EXPECT_TRUE(c->CheckConnect());

  Write("main", "bundle v2");  // replaced by rename while serving
  EXPECT_EQ(b->IsDifferent(), std::make_pair(true, 1));
  EXPECT_EQ(*b->GetBytes(), "bundle v2");
  t = c->Trace("");
  EXPECT_EQ(t->Get, 1);
  EXPECT_EQ(t->Put, 0);
  EXPECT_EQ(printed_, "");
}

TEST_F(UpdatefileServer, WrongPasswordIsRefusedAndNeverPrinted) {
  Write("main", "bundle");
  Start();
  auto bad = Handle("main", "K3y-wrong");
  EXPECT_EQ(bad->IsDifferent(), std::make_pair(false, 0));
  EXPECT_FALSE(bad->Trace(""));
  Error e = bad->Put();
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("401"), std::string::npos);
  EXPECT_FALSE(bad->CheckConnect());
  EXPECT_NE(printed_.find("IsDifferent status err: 401"), std::string::npos) << printed_;
  EXPECT_NE(printed_.find("Trace status err:"), std::string::npos);
  auto missing = Handle("nothing-here");
  EXPECT_EQ(missing->IsDifferent(), std::make_pair(false, 0));
  EXPECT_NE(printed_.find("IsDifferent status err: 404"), std::string::npos);
}

TEST_F(UpdatefileServer, ClientWaitsWhileRefusedThenConnects) {
  Write("main", "x");
  port_ = testsupport::FreePort();
  auto h = Handle("main");
  std::vector<std::string> argv{Binary(), "-addr", "127.0.0.1:" + std::to_string(port_), "-dir", files_.path(),
                                "-pwd", kPwd};
  std::atomic<bool> ok{false};
  std::thread waiter([&] { ok = h->CheckConnect(100ms); });
  std::this_thread::sleep_for(500ms);
  proc_.emplace(argv);
  waiter.join();
  EXPECT_TRUE(ok);
}

TEST_F(UpdatefileServer, ServesOverVerifiedTls) {
  auto r = testsupport::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    files_.file(".srv.key"), "-out", files_.file(".srv.crt"), "-days", "2", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  Write("main.json", "{\"k\":1}");
  Start({"-cert", files_.file(".srv.crt"), "-key", files_.file(".srv.key")});
  auto trusting = std::make_shared<http::Client>(http::ClientOptions{.ca_file = files_.file(".srv.crt")});
  auto h = Handle("main.json", kPwd, trusting, "https");
  EXPECT_EQ(h->IsDifferent(), std::make_pair(true, 1));
  EXPECT_EQ(*h->GetBytes(), "{\"k\":1}");
  auto strict = Handle("main.json", kPwd, nullptr, "https");  // system trust store: refused
  EXPECT_EQ(strict->IsDifferent(), std::make_pair(false, 0));
  EXPECT_NE(printed_.find("IsDifferent err:"), std::string::npos);
  EXPECT_EQ(printed_.find("K3y"), std::string::npos);
}

TEST(UpdatefileProgram, RefusesToStartWithoutPassword) {
  auto r = testsupport::RunProgram({Binary(), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("please set -pwd"), std::string::npos);
}

}  // namespace
}  // namespace quorbex::updatefile
