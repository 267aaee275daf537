#include "common/baseservice/etcd/client.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace quorbex::etcd {
namespace {

using namespace std::chrono_literals;

TEST(ParseEtcds, SplitsEndpointsUserAndPassword) {
  struct Case {
    std::string in;
    std::vector<std::string> endpoints;
    std::string user, password;
  } cases[] = {
      {"http://127.0.0.1:2379", {"http://127.0.0.1:2379"}, "", ""},
      {"http://a:1;http://b:2;http://c:3@bob:secret", {"http://a:1", "http://b:2", "http://c:3"}, "bob", "secret"},
      {"http://a:1@bob", {"http://a:1"}, "bob", ""},
      {"http://a:1@bob:pw:extra@more", {"http://a:1"}, "bob", "pw"},
  };
  for (const auto& c : cases) {
    Config got = ParseEtcds(c.in);
    EXPECT_EQ(got.endpoints, c.endpoints) << c.in;
    EXPECT_EQ(got.user, c.user) << c.in;
    EXPECT_EQ(got.password, c.password) << c.in;
    EXPECT_EQ(EndpointsText(got).find('@'), std::string::npos);
  }
  EXPECT_EQ(EndpointsText(ParseEtcds("http://a:1;http://b:2@u:p")), "http://a:1;http://b:2");
}

TEST(Codec, Base64AndPrefixEnd) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), s);
  }
  EXPECT_EQ(Base64Encode("/p/"), "L3Av");
  EXPECT_FALSE(Base64Decode("a$==").ok());
  EXPECT_EQ(PrefixEnd("/p/"), "/p0");
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixEnd(std::string("\xff", 1)), std::string(1, '\0'));
}

TEST(ClientNew, RefusesUnusableEndpoints) {
  EXPECT_FALSE(Client::New(Config{}).ok());
  EXPECT_FALSE(Client::New(ParseEtcds("127.0.0.1:2379")).ok());
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_ = new testsupport::Etcd(); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  std::shared_ptr<Client> cli(const std::string& text = "") {
    return Client::New(ParseEtcds(text.empty() ? etcd_->endpoint() : text)).value();
  }
  static testsupport::Etcd* etcd_;
};
testsupport::Etcd* ClientTest::etcd_ = nullptr;

TEST_F(ClientTest, KeysRangesAndDeletes) {
  auto c = cli();
  ASSERT_TRUE(c->Put("/kv/a", "1").ok());
  ASSERT_TRUE(c->Put("/kv/b", std::string("two\0bytes", 9)).ok());
  ASSERT_TRUE(c->Put("/kw", "other").ok());
  auto one = c->Get("/kv/a", false);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "1");
  auto all = c->Get("/kv/", true);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->kvs.size(), 2u);
  EXPECT_EQ(all->kvs[1].value, std::string("two\0bytes", 9));
  EXPECT_GT(all->revision, 0);
  EXPECT_EQ(c->Delete("/kv/", true).value(), 2);
  EXPECT_TRUE(c->Get("/kv/", true)->kvs.empty());
  EXPECT_NE(etcd_->ctl({"get", "/kw"}).find("other"), std::string::npos);
}

TEST_F(ClientTest, LeasesLiveUntilRevoked) {
  auto c = cli();
  auto id = c->Grant(30);
  ASSERT_TRUE(id.ok()) << id.error().text();
  ASSERT_TRUE(c->Put("/lease/k", "v", id.value()).ok());
  EXPECT_EQ(c->Get("/lease/k", false)->kvs.at(0).lease, id.value());
  auto ttl = c->KeepAliveOnce(id.value());
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl.value(), 0);
  EXPECT_FALSE(c->Revoke(id.value()));
  EXPECT_TRUE(c->Get("/lease/k", false)->kvs.empty());
  EXPECT_EQ(c->KeepAliveOnce(id.value()).value(), 0);  // gone
  Fault f = Fault::none;
  EXPECT_FALSE(c->Put("/lease/k", "v", id.value(), std::chrono::milliseconds(5000), &f).ok());
  EXPECT_EQ(f, Fault::not_found);
}

TEST_F(ClientTest, ClassifiesFailuresAndFailsOver) {
  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  Fault f = Fault::none;
  auto r = cli(dead)->Get("?", false, std::chrono::milliseconds(2000), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
  EXPECT_EQ(f, Fault::refused);
  // A dead endpoint first in the list: the live one answers.
  auto both = cli(dead + ";" + etcd_->endpoint());
  EXPECT_TRUE(both->Get("?", false).ok());
  EXPECT_TRUE(both->Get("?", false).ok());
}

TEST(ClientAuth, AuthenticatesAndRenewsTokensAfterRestart) {
  testsupport::Etcd etcd;
  etcd.enable_auth("rootpw");
  etcd.ctl({"user", "add", "svc:svcpw"}, "root:rootpw");
  etcd.ctl({"role", "add", "svc"}, "root:rootpw");
  etcd.ctl({"role", "grant-permission", "svc", "--prefix=true", "readwrite", "/svc/"}, "root:rootpw");
  etcd.ctl({"user", "grant-role", "svc", "svc"}, "root:rootpw");

  auto good = Client::New(ParseEtcds(etcd.endpoint() + "@svc:svcpw")).value();
  ASSERT_TRUE(good->Put("/svc/a", "1").ok());
  EXPECT_NE(etcd.ctl({"get", "/svc/a"}, "root:rootpw").find("1"), std::string::npos);
  Fault f = Fault::none;
  EXPECT_FALSE(good->Put("/other", "1", 0, std::chrono::milliseconds(5000), &f).ok());
  EXPECT_EQ(f, Fault::permanent);  // permission denied

  struct Case {
    std::string creds;
  } refused[] = {{"@svc:wrong"}, {"@svc"}, {""}};
  for (const auto& c : refused) {
    auto bad = Client::New(ParseEtcds(etcd.endpoint() + c.creds)).value();
    f = Fault::none;
    auto r = bad->Get("/svc/a", false, std::chrono::milliseconds(5000), &f);
    EXPECT_FALSE(r.ok()) << c.creds;
    EXPECT_EQ(f, Fault::permanent) << c.creds << ": " << r.error().text();
  }

  // Tokens do not survive an etcd restart; the client logs in again by itself.
  etcd.stop();
  etcd.start();
  auto again = good->Get("/svc/a", false);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->kvs.at(0).value, "1");
}

}  // namespace
}  // namespace quorbex::etcd
