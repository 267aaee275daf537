#include "admitto/common/common.h"

#include <gtest/gtest.h>

#include <regex>

#include "admitto/common/plog.h"
#include "admitto/common/records.h"
#include "common/base/login_record.h"
#include "common/codec/json.h"
#include "tests/support/process.h"

namespace quorbex::admitto::common {
namespace {

TEST(Plog, DatePrefixThenBlankSeparatedValues) {
  std::vector<std::string> lines;
  plog::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  plog::Println("Reg2etcd", "login", std::string("http://1.2.3.4:5"), 42, Error("boom"));
  plog::SetFatalHook([] { throw std::runtime_error("fatal"); });
  EXPECT_THROW(plog::Fatal("bad serviceAddr"), std::runtime_error);
  plog::SetFatalHook(nullptr);
  plog::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  std::regex date(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], date)) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "Reg2etcd login http://1.2.3.4:5 42 boom\n");
  EXPECT_EQ(lines[1].substr(20), "bad serviceAddr\n");
  EXPECT_EQ(plog::DateTime(0).size(), 19u);
}

// Expected signatures computed outside the project with Python's hmac (the fields written with
// their lengths, after the kind "platform credential"); KeepHash with Python's hashlib.
TEST(PlatformToken, SignsKindAndFieldsWithNullInfoAsEmpty) {
  std::string empty, hi = "hi";
  EXPECT_EQ(PlatformToken(1700000000123456, "alice", "guest", nullptr, "k3y"),
            "62011b605fe32b4fc3df058c5702698fb8bdf1ee414a7fc9b590ac76518ef028");
  EXPECT_EQ(PlatformToken(1700000000123456, "alice", "guest", &empty, "k3y"),
            "62011b605fe32b4fc3df058c5702698fb8bdf1ee414a7fc9b590ac76518ef028");
  EXPECT_EQ(PlatformToken(1700000000123456, "alice", "guest", &hi, "k3y"),
            "fc2fe8f27d2f6b235d96e1308d8ebbca44ef48ebfc68254976a22102423d052e");
  EXPECT_EQ(KeepHash("TOK", "k3y"), "88c0a525da528d8602d446e2aa784c79dcdc22aec51c828a2d66161576fc5f86");
}

// A credential and a login record of the same texts never carry the same signature, whichever
// fields the texts are spread over.
TEST(PlatformToken, NeverALoginRecordsSignature) {
  const std::string info = "i";
  struct Case {
    const char *uid, *db_token, *info;
  } cases[] = {{"alice", "guest", ""}, {"alice", "guest", "i"}, {"aliceguest", "", "i"}, {"alic", "eguesti", ""}};
  for (const auto& c : cases) {
    base::LoginRequ2ws r;
    r.TimestampMicro = 1700000000123456;
    r.UID = c.uid;
    r.DBToken = c.db_token;
    r.Info = c.info;
    for (const std::string* i : {static_cast<const std::string*>(nullptr), &info}) {
      r.Token = PlatformToken(r.TimestampMicro, "alice", "guest", i, "k3y");
      EXPECT_FALSE(base::LoginTokenValid(r, "k3y")) << c.uid << "|" << c.db_token << "|" << c.info;
    }
  }
}

TEST(Records, InfoNullAndEmptyStayApart) {
  Platform p;
  p.PID = "bob";
  p.Platform = "guest";
  p.Token = "t";
  p.TimestampMicro = 17;
  EXPECT_EQ(codec::json::Marshal(p),
            R"({"PID":"bob","Info":null,"Token":"t","Platform":"guest","TimestampMicro":17})");
  struct Case {
    std::string body;
    bool has_info;
    std::string info;
  } cases[] = {
      {R"({"Platform":"guest","PID":"p","Info":null})", false, ""},
      {R"({"Platform":"guest","PID":"p"})", false, ""},
      {R"({"Platform":"guest","PID":"p","Info":""})", true, ""},
      {R"({"Platform":"guest","PID":"p","Info":"x"})", true, "x"},
  };
  for (const auto& c : cases) {
    LoginByLoginOrPlatform r;
    ASSERT_TRUE(codec::json::Unmarshal(c.body, r).ok()) << c.body;
    ASSERT_EQ(r.Info != nullptr, c.has_info) << c.body;
    if (c.has_info) {
      EXPECT_EQ(*r.Info, c.info);
    }
  }
}

// Registration with credentials: the key lands in etcd, and neither the user name nor the
// password shows in any line the program prints.
TEST(Reg2etcd, PutsProxyKeyWithoutLeaseAndHidesCredentials) {
  testsupport::Etcd etcd;
  etcd.enable_auth("s3cretPw");
  std::vector<std::string> lines;
  plog::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  Etcds() = etcd.endpoint() + "@root:s3cretPw";
  EtcdInit();
  ASSERT_NE(EtcdCli(), nullptr);
  Reg2etcd("http://127.0.0.1:6001", "login");
  plog::SetSink(nullptr);

  std::string got = etcd.ctl({"get", "/proxy/login", "-w", "json"}, "root:s3cretPw");
  EXPECT_EQ(got.find("\"lease\""), std::string::npos) << "put without a lease: " << got;
  EXPECT_EQ(etcd.ctl({"get", "/proxy/login", "--print-value-only"}, "root:s3cretPw"), "http://127.0.0.1:6001\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("start connect etcd: " + etcd.endpoint()), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Reg2etcd login http://127.0.0.1:6001"), std::string::npos) << lines[1];
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cretPw"), std::string::npos) << l;
    EXPECT_EQ(l.find("root"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace quorbex::admitto::common
