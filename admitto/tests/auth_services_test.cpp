// The login and guest programs as separate processes against a real etcd: registration, guest
// credentials turned into signed login records, token rotation, restarts and start checks. The
// expected signatures are computed by Python's hmac and hashlib from the records' fields, not by
// our code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "admitto/common/records.h"
#include "common/base/login_record.h"
#include "common/codec/json.h"
#include "common/http/client.h"
#include "tests/support/process.h"

namespace quorbex::admitto {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

const std::string kKey = "multi-process-shared-key";

std::string Bin(const std::string& name) {
  const char* dir = std::getenv("QUORBEX_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

// Python checks of the signatures, from the JSON texts as the programs sent them.
constexpr const char* kPyCheck = R"(
import hashlib, hmac, json, struct, sys
h = lambda s: hashlib.sha256(s.encode()).hexdigest()
def sign(key, *fields):
    m = b''.join(struct.pack('>Q', len(f.encode())) + f.encode() for f in fields)
    return hmac.new(key.encode(), m, hashlib.sha256).hexdigest()
kind, text, key = sys.argv[1], sys.argv[2], sys.argv[3]
r = json.loads(text)
if kind == 'platform':
    want = sign(key, 'platform credential', str(r['TimestampMicro']), r['PID'], r['Platform'], r['Info'] or '')
    print('token ok' if r['Token'] == want else 'token bad')
else:
    ks = r['Keeps'] or []
    want = sign(key, 'login record', str(r['TimestampMicro']), r['UID'], r['DBToken'], r['Info'], str(len(ks)), *ks)
    keeps = [h(t + key) for t in sys.argv[4:]]
    print('token ' + ('ok' if r['Token'] == want else 'bad') +
          ' keeps ' + ('ok' if (r['Keeps'] or []) == keeps else 'bad'))
)";

constexpr const char* kPySign = R"(
import hashlib, hmac, json, struct, sys, time
pid, key, age = sys.argv[1], sys.argv[2], float(sys.argv[3])
ts = int(time.time() * 1e6) - int(age * 1e6)
m = b''.join(struct.pack('>Q', len(f.encode())) + f.encode() for f in ('platform credential', str(ts), pid, 'guest', ''))
tok = hmac.new(key.encode(), m, hashlib.sha256).hexdigest()
print(json.dumps({'PID': pid, 'Info': None, 'Token': tok, 'Platform': 'guest', 'TimestampMicro': ts}))
)";

std::string Py(const char* script, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::RunProgram(argv);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

struct Reply {
  long status = 0;
  std::string body;
};

class AuthServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new testsupport::Etcd();
    dir_ = new testsupport::TempDir();
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete etcd_;
  }
  void TearDown() override {
    login_.reset();
    guest_.reset();
  }

  static std::vector<std::string> Args(const std::string& bin, uint16_t port) {
    return {Bin(bin), "-serviceAddr", "127.0.0.1:" + std::to_string(port), "-etcds", etcd_->endpoint(),
            "-verifySecretkey", kKey, "-mflie", dir_->file("login.db")};
  }

  void StartLogin() {
    login_port_ = testsupport::FreePort();
    auto args = Args("login", login_port_);
    login_ = std::make_unique<Process>(args);
    ASSERT_TRUE(login_->wait_output("start login...", 10s)) << login_->output();
  }
  void StartGuest() {
    guest_port_ = testsupport::FreePort();
    auto args = Args("guest", guest_port_);
    args.resize(args.size() - 2);  // guest has no store
    guest_ = std::make_unique<Process>(args);
    ASSERT_TRUE(guest_->wait_output("start guest...", 10s)) << guest_->output();
  }

  Reply Post(uint16_t port, const std::string& body, const std::string& method = "POST",
             const std::string& path = "/auth") {
    auto r = http::HTTPRequest(cli_, method, "http://127.0.0.1:" + std::to_string(port) + path, body, 5000ms);
    EXPECT_FALSE(r.err) << r.err.text();
    return {r.status, r.body};
  }

  std::string GuestCredential(const std::string& name) {
    Reply r = Post(guest_port_, R"({"Name":")" + name + R"("})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Py(kPyCheck, {"platform", r.body, kKey}), "token ok") << r.body;
    return r.body;
  }

  // Posts a body to the login program; decodes a JSON answer (an empty answer: a failed login).
  base::LoginRequ2ws Login(const std::string& body, std::string* raw = nullptr) {
    Reply r = Post(login_port_, body);
    EXPECT_EQ(r.status, 200);
    if (raw) *raw = r.body;
    base::LoginRequ2ws out;
    if (!r.body.empty()) {
      EXPECT_TRUE(codec::json::Unmarshal(r.body, out).ok()) << r.body;
    }
    return out;
  }

  // Python's verdict on a login answer: its Token, and Keeps as the hashes of `kept`.
  static std::string PyCheckLogin(const std::string& raw, const std::vector<std::string>& kept) {
    std::vector<std::string> args{"login", raw, kKey};
    args.insert(args.end(), kept.begin(), kept.end());
    return Py(kPyCheck, args);
  }

  static std::string TokenLogin(const std::string& uid, const std::string& token) {
    common::LoginByLoginOrPlatform q;
    q.UID = uid;
    q.DBToken = token;
    return codec::json::Marshal(q);
  }

  static testsupport::Etcd* etcd_;
  static testsupport::TempDir* dir_;
  http::Client cli_;
  std::unique_ptr<Process> login_, guest_;
  uint16_t login_port_ = 0, guest_port_ = 0;
};

testsupport::Etcd* AuthServices::etcd_ = nullptr;
testsupport::TempDir* AuthServices::dir_ = nullptr;

TEST_F(AuthServices, GuestToLoginTokensRotateAndSurviveRestart) {
  StartGuest();
  StartLogin();
  // Both registered without a lease, with their plain-HTTP addresses.
  EXPECT_EQ(etcd_->ctl({"get", "/proxy/login", "--print-value-only"}),
            "http://127.0.0.1:" + std::to_string(login_port_) + "\n");
  EXPECT_EQ(etcd_->ctl({"get", "/proxy/guest", "--print-value-only"}),
            "http://127.0.0.1:" + std::to_string(guest_port_) + "\n");
  for (auto key : {"/proxy/login", "/proxy/guest"})
    EXPECT_EQ(etcd_->ctl({"get", key, "-w", "json"}).find("\"lease\""), std::string::npos) << key;

  std::string raw;
  base::LoginRequ2ws first = Login(GuestCredential("alice"), &raw);
  EXPECT_TRUE(std::regex_match(first.UID, std::regex("^player:[0-9A-Za-z]{27}$"))) << raw;
  EXPECT_EQ(first.DBToken.size(), 27u);
  EXPECT_EQ(PyCheckLogin(raw, {first.DBToken}), "token ok keeps ok") << raw;

  base::LoginRequ2ws second = Login(GuestCredential("alice"), &raw);
  EXPECT_EQ(second.UID, first.UID);
  EXPECT_EQ(PyCheckLogin(raw, {first.DBToken, second.DBToken}), "token ok keeps ok") << raw;

  // A token login with the newest token: a signed record without Keeps.
  base::LoginRequ2ws by_token = Login(TokenLogin(first.UID, second.DBToken), &raw);
  EXPECT_EQ(by_token.UID, first.UID);
  EXPECT_NE(raw.find("\"Keeps\":null"), std::string::npos) << raw;
  EXPECT_EQ(PyCheckLogin(raw, {}), "token ok keeps ok") << raw;

  // A third platform login drops the first token.
  base::LoginRequ2ws third = Login(GuestCredential("alice"), &raw);
  EXPECT_EQ(PyCheckLogin(raw, {second.DBToken, third.DBToken}), "token ok keeps ok") << raw;
  Login(TokenLogin(first.UID, first.DBToken), &raw);
  EXPECT_EQ(raw, "") << "a dropped token must not log in";

  // Another name is another account.
  EXPECT_NE(Login(GuestCredential("bob")).UID, first.UID);

  // The store file reopens with the accounts: the newest tokens still log in, alice is alice.
  int status = login_->stop();
  EXPECT_EQ(testsupport::ExitCode(status), 1);
  EXPECT_NE(login_->output().find("HandleExit SIGTERM"), std::string::npos) << login_->output();
  StartLogin();
  EXPECT_EQ(Login(TokenLogin(first.UID, third.DBToken)).UID, first.UID);
  EXPECT_EQ(Login(GuestCredential("alice")).UID, first.UID);

  // Neither program ever printed the key or a token.
  std::string logs = login_->output() + guest_->output();
  for (const auto& secret : {kKey, second.DBToken, third.DBToken}) EXPECT_EQ(logs.find(secret), std::string::npos);
}

// Credentials signed by Python: the formats agree, and age decides.
TEST_F(AuthServices, CredentialAgeAndRequestForms) {
  StartLogin();
  std::string raw;
  base::LoginRequ2ws fresh = Login(Py(kPySign, {"carol", kKey, "0"}), &raw);
  EXPECT_FALSE(fresh.UID.empty()) << raw;
  EXPECT_EQ(PyCheckLogin(raw, {fresh.DBToken}), "token ok keeps ok");
  Login(Py(kPySign, {"carol", kKey, "11"}), &raw);
  EXPECT_EQ(raw, "") << "a credential older than 10 seconds must fail";
  Login(Py(kPySign, {"carol", "another-key", "0"}), &raw);
  EXPECT_EQ(raw, "") << "a credential signed with another key must fail";

  struct Case {
    std::string method, path, body;
    long status;
  } cases[] = {
      {"POST", "/auth", "{not json", 400},
      {"GET", "/auth", "", 404},
      {"POST", "/other", "{}", 404},
      {"POST", "/auth", std::string(200 * 1024, ' '), 413},
  };
  for (const auto& c : cases) {
    Reply r = Post(login_port_, c.body, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(AuthServices, GuestRefusesEmptyNameAndBadBody) {
  StartGuest();
  for (std::string body : {R"({"Name":""})", "not json"}) {
    Reply r = Post(guest_port_, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(Post(guest_port_, "", "GET").status, 404);
}

// While etcd refuses connections the login program waits, and starts once etcd is up.
TEST_F(AuthServices, LoginWaitsForEtcd) {
  etcd_->stop();
  login_port_ = testsupport::FreePort();
  login_ = std::make_unique<Process>(Args("login", login_port_));
  ASSERT_TRUE(login_->wait_output("start connect etcd:", 5s)) << login_->output();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(login_->running()) << login_->output();
  EXPECT_EQ(login_->output().find("start login..."), std::string::npos);
  etcd_->start();
  EXPECT_TRUE(login_->wait_output("start login...", 10s)) << login_->output();
}

// Start checks: each program refuses to run with these settings, with these lines.
TEST_F(AuthServices, StartChecks) {
  std::string port = std::to_string(testsupport::FreePort());
  std::string etcds = etcd_->endpoint();
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{Bin("login"), "-serviceAddr", "127.0.0.1:" + port, "-etcds", etcds}, "please set verifySecretkey"},
      {{Bin("guest"), "-serviceAddr", "127.0.0.1:" + port, "-etcds", etcds}, "please set verifySecretkey"},
      {{Bin("login"), "-serviceAddr", "127.0.0.1", "-verifySecretkey", "k"}, "bad serviceAddr"},
      {{Bin("login"), "-serviceAddr", "127.0.0.1:0", "-verifySecretkey", "k"}, "bad serviceAddr Port"},
      {{Bin("guest"), "-serviceAddr", "::1:80", "-verifySecretkey", "k"}, "bad serviceAddr"},
      {{Bin("guest"), "-serviceAddr", ":" + port, "-verifySecretkey", "k", "-etcds", etcds}, "please set ip:port"},
      // etcd refuses the credentials (its auth is off): a fatal line that shows neither of them.
      {{Bin("login"), "-serviceAddr", "127.0.0.1:" + port, "-verifySecretkey", "k", "-etcds",
        etcds + "@someuser:WrongPw123", "-mflie", dir_->file("never.db")},
       "EtcdCli.Get .*"},
  };
  for (const auto& c : cases) {
    auto r = testsupport::RunProgram(c.argv, 10s);
    EXPECT_EQ(r.exit_code, 1) << c.argv[0] << " " << c.line << "\n" << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + c.line + "\n")))
        << r.output;
    EXPECT_EQ(r.output.find("WrongPw123"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("someuser"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace quorbex::admitto
