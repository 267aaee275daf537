// The trigger program against a real etcd and a stand-in api node registered in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <thread>

#include "common/apilink/standin.h"
#include "common/rpc/dial.h"
#include "common/rpc/testing.h"
#include "tests/support/process.h"

namespace quorbex::trigger {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using apilink::testing::StandInApi;
using rpc::testing::Eventually;

std::string Bin() { return std::string(std::getenv("QUORBEX_BINARY_DIR")) + "/bin/trigger"; }

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection ("Connection: close"), read to the end.
HttpReply Http(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
               const std::map<std::string, std::string>& headers = {}) {
  auto peer = rpc::testing::RawPeer::Connect(port);
  std::ostringstream req;
  req << method << " " << target << " HTTP/1.1\r\nHost: 127.0.0.1:" << port << "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req << k << ": " << v << "\r\n";
  req << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  HttpReply r;
  if (!peer.Send(req.str())) return r;
  std::string raw = peer.Read(64 << 20, 30s);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::istringstream hs(raw.substr(0, end));
  std::string line;
  std::getline(hs, line);
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string k = line.substr(0, c), v = line.substr(c + 1);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r.headers[k] = v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
  }
  r.body = raw.substr(end + 4);
  return r;
}

const char* kFile = R"(key: K
pwd: P
chk: C
task:
  a:
    often: "cron/often */2 * * * * * {\"n\": \"a b\"}"
    manual: "cron/manual 0 0 0 1 1 * null"
  onlytask:
    t: "cron/never */2 * * * * * {}"
inst:
  a: [u1, u2]
  onlyinst: [x1]
)";

class TriggerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    rpc_port_ = testsupport::FreePort();
    http_port_ = testsupport::FreePort();
    config_ = dir_.file("config.yaml");
  }
  void Register(const StandInApi& api) { etcd_.ctl({"put", "/servicediscover/api/" + api.addr(), api.addr()}); }
  void StartTrigger(const std::string& content) {
    ASSERT_TRUE(testsupport::WriteFile(config_, content));
    proc_.emplace(std::vector<std::string>{Bin(), "-configfile", config_, "-serviceAddr",
                                           "127.0.0.1:" + std::to_string(rpc_port_), "-httpAddr",
                                           "127.0.0.1:" + std::to_string(http_port_), "-etcds", etcd_.endpoint(),
                                           "-allowOrigins", "http://ok.example, https://two.example"});
    ASSERT_TRUE(proc_->wait_output("trigger start", 20s)) << proc_->output();
  }
  std::vector<StandInApi::Got> CallsFor(const StandInApi& api, const std::string& uid) {
    std::vector<StandInApi::Got> out;
    for (auto& g : api.calls()) {
      if (g.call.UID == uid) out.push_back(g);
    }
    return out;
  }

  testsupport::Etcd etcd_;
  testsupport::TempDir dir_;
  rpc::testing::IoThreads io_{2};
  uint16_t rpc_port_ = 0, http_port_ = 0;
  std::string config_;
  std::optional<testsupport::Process> proc_;
};

proto::StartRequ Start(int64_t ms, std::string uid, std::string ksuid) {
  proto::StartRequ r;
  r.MS = ms;
  r.UID = std::move(uid);
  r.Cmd = "later/cmd";
  r.Body = codec::Bytes("{\"k\":[1,2]}");
  r.KSUID = std::move(ksuid);
  return r;
}

// A delayed call waits while no api node is registered and goes out once one is; a Sleep of one
// second comes back after that second; an empty KSUID never comes back.
TEST_F(TriggerProgram, DelayedCallsComeBackToTheOwner) {
  StartTrigger("key: K\n");
  auto cli = io_.Run(rpc::Client::Dial(io_.ex(), rpc::TCPDialer("127.0.0.1:" + std::to_string(rpc_port_)))).value();
  ASSERT_FALSE(io_.Run(cli->Notify("/start", Start(0, "early", "k-early"), 1s)));
  std::this_thread::sleep_for(500ms);
  StandInApi api(io_.ex());
  Register(api);
  ASSERT_TRUE(Eventually([&] { return api.call_count() == 1; }, 15s));
  EXPECT_EQ(api.calls()[0].call.KSUID, "k-early");

  auto t0 = Clock::now();
  ASSERT_FALSE(io_.Run(cli->Notify("/start", Start(0, "never", ""), 1s)));
  ASSERT_FALSE(io_.Run(cli->Notify("/start", Start(1000, "u7", "k7"), 1s)));
  ASSERT_TRUE(Eventually([&] { return api.call_count() == 2; }, 10s));
  auto got = api.calls()[1];
  auto delay = got.at - t0;
  std::printf("Sleep(1000) came back after %.3f s\n", std::chrono::duration<double>(delay).count());
  EXPECT_GE(delay, 1000ms);
  EXPECT_LT(delay, 3000ms);
  EXPECT_EQ(got.call.UID, "u7");
  EXPECT_EQ(got.call.Cmd, "later/cmd");
  EXPECT_EQ(std::string(got.call.Body), "{\"k\":[1,2]}");
  EXPECT_EQ(got.call.KSUID, "k7");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api.call_count(), 2u);
  EXPECT_TRUE(CallsFor(api, "never").empty());
  cli->Stop();
}

TEST_F(TriggerProgram, WithoutConfigfileItEndsAtOnce) {
  auto r = testsupport::RunProgram({Bin(), "-serviceAddr", "127.0.0.1:" + std::to_string(rpc_port_), "-httpAddr",
                                    "127.0.0.1:" + std::to_string(http_port_), "-etcds", etcd_.endpoint()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("please set configfile"), std::string::npos) << r.output;
}

// Cron: "*/2" fires every two seconds for every UID of its instance, with KSUID = UID; instances
// named under only one of "task" and "inst" get no jobs.
TEST_F(TriggerProgram, CronLineFiresEveryTwoSeconds) {
  StandInApi api(io_.ex());
  Register(api);
  StartTrigger(kFile);
  ASSERT_TRUE(Eventually([&] { return CallsFor(api, "u1").size() >= 4; }, 20s));
  auto u1 = CallsFor(api, "u1");
  // Every gap near 2 s, and the whole span exactly so many periods give or take a second (one
  // late arrival shortens the next gap, it does not shift the schedule).
  for (size_t i = 1; i < u1.size(); ++i) {
    auto gap = u1[i].at - u1[i - 1].at;
    EXPECT_GT(gap, 500ms);
    EXPECT_LT(gap, 3500ms);
  }
  auto span = u1.back().at - u1.front().at;
  auto periods = std::chrono::seconds(2 * (u1.size() - 1));
  EXPECT_GT(span, periods - 1s);
  EXPECT_LT(span, periods + 1s);
  EXPECT_EQ(u1[0].call.Cmd, "cron/often");
  EXPECT_EQ(u1[0].call.KSUID, "u1");
  EXPECT_EQ(std::string(u1[0].call.Body), "{\"n\": \"a b\"}");
  EXPECT_GE(CallsFor(api, "u2").size(), 3u);
  EXPECT_TRUE(CallsFor(api, "x1").empty());
  for (const auto& g : api.calls()) EXPECT_NE(g.call.Cmd, "cron/never");
}

TEST_F(TriggerProgram, EndpointsAnswerAsDocumented) {
  StandInApi api(io_.ex());
  Register(api);
  StartTrigger(kFile);
  const uint16_t p = http_port_;
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"POST", "/upd?key=k", "", 401, "key invalid"},
      {"GET", "/cmd", "", 401, "key invalid"},
      {"GET", "/cat?key=", "", 401, "key invalid"},
      {"POST", "/js?pwd=K", "1", 401, "pwd invalid"},
      {"POST", "/lua", "1", 401, "pwd invalid"},
      {"POST", "/star?pwd=PP", "1", 401, "pwd invalid"},
      {"POST", "/call?chk=c&uid=u&cmd=m", "", 401, "chk invalid"},
      {"GET", "/cat?key=K", "", 200, kFile},
      {"PUT", "/cmd?key=K&inst=onlyinst&task=t", "", 404, "inst not found:onlyinst"},
      {"GET", "/cmd?key=K&inst=onlytask&task=t", "", 404, "inst not found:onlytask"},
      {"GET", "/cmd?key=K&inst=a&task=nope", "", 404, "task not found:nope"},
      {"DELETE", "/cmd?key=K&inst=a&task=manual", "", 200, "ok"},
      {"POST", "/call?chk=C&uid=&cmd=m", "", 404, "uid is empty"},
      {"POST", "/call?chk=C&uid=u9", "", 404, "cmd is empty"},
      {"POST", "/call?chk=C&uid=u9&cmd=direct/one", "", 200, ""},
      {"POST", "/call?chk=C&uid=u10&cmd=direct/two", "{\"b\":2}", 200, ""},
      {"POST", "/js?pwd=P", "1+1", 200, "js[1+1] lua[] star[]"},
      {"POST", "/lua?pwd=P", "return 1", 200, "js[] lua[return 1] star[]"},
      {"POST", "/star?pwd=P", "x = 1", 200, "js[] lua[] star[x = 1]"},
      {"POST", "/js?pwd=P", "fail", 500, "eval failed here"},
      {"GET", "/nothing", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = Http(p, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
    if (c.status != 404 || c.target != "/nothing") {
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.target;
    }
  }
  // "/cmd" fired the manual task for both users (body null); "/call" sent {} for an empty body.
  ASSERT_TRUE(Eventually([&] { return CallsFor(api, "u10").size() == 1 && CallsFor(api, "u9").size() == 1; }, 10s));
  EXPECT_EQ(std::string(CallsFor(api, "u9")[0].call.Body), "{}");
  EXPECT_EQ(CallsFor(api, "u9")[0].call.KSUID, "u9");
  EXPECT_EQ(CallsFor(api, "u9")[0].call.Cmd, "direct/one");
  EXPECT_EQ(std::string(CallsFor(api, "u10")[0].call.Body), "{\"b\":2}");
  ASSERT_TRUE(Eventually([&] {
    size_t n = 0;
    for (const auto& g : api.calls()) n += g.call.Cmd == "cron/manual" && std::string(g.call.Body) == "null";
    return n == 2;
  }, 10s));

  // Bodies are capped: refused on the declared length, before any of it is read. A wrong secret
  // or origin is answered from the head, without waiting for the body (nor asking for it).
  struct Head {
    std::string target, extra, want;
  } heads[] = {
      {"/js?pwd=P", "Content-Length: 2097152\r\n", "HTTP/1.1 413"},
      {"/call?chk=C&uid=u&cmd=m", "Transfer-Encoding: chunked\r\n\r\n200000", "HTTP/1.1 413"},
      {"/js?pwd=wrong", "Content-Length: 1048576\r\n", "HTTP/1.1 401"},
      {"/upd?key=wrong", "Content-Length: 1048576\r\nExpect: 100-continue\r\n", "HTTP/1.1 401"},
      {"/call?chk=wrong&uid=u&cmd=m", "Content-Length: 1048576\r\n", "HTTP/1.1 401"},
      {"/star?pwd=P", "Content-Length: 1048576\r\nOrigin: http://evil.example\r\n", "HTTP/1.1 403"},
  };
  for (const auto& h : heads) {
    auto peer = rpc::testing::RawPeer::Connect(p);
    ASSERT_TRUE(peer.Send("POST " + h.target + " HTTP/1.1\r\nHost: x\r\n" + h.extra + "\r\n"));
    auto t0 = Clock::now();
    EXPECT_EQ(peer.Read(12, 10s), h.want) << h.target;
    EXPECT_LT(Clock::now() - t0, 3s) << h.target;
  }

  // Cross-origin: a foreign origin is refused, a listed one and the server's own host are echoed,
  // a preflight is answered with the cache time.
  EXPECT_EQ(Http(p, "GET", "/cat?key=K", "", {{"Origin", "http://evil.example"}}).status, 403);
  for (const std::string& origin :
       std::vector<std::string>{"http://ok.example", "https://two.example", "http://127.0.0.1:" + std::to_string(p)}) {
    auto r = Http(p, "GET", "/cat?key=K", "", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_EQ(r.headers["access-control-allow-origin"], origin);
    EXPECT_EQ(r.headers["access-control-allow-credentials"], "true");
    EXPECT_EQ(r.headers["vary"], "Origin");
  }
  auto pre = Http(p, "OPTIONS", "/upd", "",
                  {{"Origin", "http://ok.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-max-age"], "43200");
  EXPECT_NE(pre.headers["access-control-allow-methods"].find("DELETE"), std::string::npos);
  EXPECT_NE(pre.headers["access-control-allow-headers"].find("Content-Type"), std::string::npos);

  // No secret and no query string reaches the log.
  std::string out = proc_->output();
  EXPECT_EQ(out.find("key=K"), std::string::npos);
  EXPECT_EQ(out.find("pwd=P"), std::string::npos);
  EXPECT_EQ(out.find("chk=C"), std::string::npos);
}

// Updates: a bad line answers 500 and changes nothing; while a swap waits for a quiet moment every
// update-checking endpoint answers 423 (the old table fires every 2 s, so the wait runs to its
// limit); a taken file is in force and saved with mode 0600; a save that fails changes nothing.
TEST_F(TriggerProgram, UpdatesSwapOnlyWhatWasParsedAndSaved) {
  StandInApi api(io_.ex());
  Register(api);
  StartTrigger(kFile);
  const uint16_t p = http_port_;
  auto bad = Http(p, "POST", "/upd?key=K", "key: K\ntask:\n  a:\n    t: \"m 0 0 4 * * {}\"\ninst:\n  a: [u1]\n");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "bad cmdline");
  auto bad_sched = Http(p, "POST", "/upd?key=K", "key: K\ntask:\n  a:\n    t: \"m 0  0 4 * * {}\"\ninst:\n  a: [u1]\n");
  EXPECT_EQ(bad_sched.status, 500) << proc_->output();
  auto bad_body = Http(p, "POST", "/upd?key=K", "key: K\ntask:\n  a:\n    t: \"m 0 0 4 * * * [1]\"\ninst:\n  a: [u1]\n");
  EXPECT_EQ(bad_body.status, 500);
  EXPECT_EQ(Http(p, "GET", "/cat?key=K").body, kFile);
  EXPECT_EQ(testsupport::ReadFile(config_), kFile);

  const std::string next = "key: K2\nchk: C2\ntask:\n  b:\n    every5: \"cron/five */5 * * * * * {}\"\ninst:\n  b: [v1]\n";
  HttpReply taken;
  std::thread upd([&] { taken = Http(p, "POST", "/upd?key=K", next); });
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Http(p, "GET", "/cat?key=K").status, 423);
  EXPECT_EQ(Http(p, "GET", "/cmd?key=K&inst=a&task=manual").body, "cron being updated. Please try again later.");
  EXPECT_EQ(Http(p, "POST", "/upd?key=K", next).status, 423);
  EXPECT_EQ(Http(p, "POST", "/call?chk=C&uid=w&cmd=m").status, 200);  // "/call" does not wait for updates
  upd.join();
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body, "ok");
  EXPECT_EQ(Http(p, "GET", "/cat?key=K").status, 401);
  EXPECT_EQ(Http(p, "GET", "/cat?key=K2").body, next);
  EXPECT_EQ(testsupport::ReadFile(config_), next);
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Eventually([&] { return !CallsFor(api, "v1").empty(); }, 10s));
  size_t u1_before = CallsFor(api, "u1").size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(CallsFor(api, "u1").size(), u1_before + 1) << "the old table must have stopped";

  // The save cannot happen (a folder where its temporary file goes): 500, and the file, the text,
  // the secrets and the jobs in force stay.
  ASSERT_EQ(::mkdir((config_ + ".tmp").c_str(), 0700), 0);
  auto failed = Http(p, "POST", "/upd?key=K2", "key: K3\n");
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.body.empty());
  EXPECT_EQ(testsupport::ReadFile(config_), next);
  EXPECT_EQ(Http(p, "GET", "/cat?key=K2").body, next);
  EXPECT_EQ(Http(p, "GET", "/cat?key=K3").status, 401);
  size_t v1_before = CallsFor(api, "v1").size();
  ASSERT_TRUE(Eventually([&] { return CallsFor(api, "v1").size() > v1_before; }, 10s));
}

}  // namespace
}  // namespace quorbex::trigger
