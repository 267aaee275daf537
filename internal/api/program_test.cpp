// The api program as a process: a real etcd, a real db node, the update-file server and the native
// test bundle. Start-up and registration, the start-up checks, self-update at start and while
// running (two nodes under the supervisor taking turns), the stop on SIGTERM, and a coordinated
// bundle update across two nodes while calls go on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/baseservice/etcd/client.h"
#include "common/codec/cbor.h"
#include "common/codec/json.h"
#include "common/codec/value.h"
#include "common/baseservice/updatefile/updatefile.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "internal/api/app/restart.h"
#include "tests/support/process.h"

namespace quorbex::api {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v ? v : def;
}
// Absolute: the programs run in folders of their own.
std::string Bin(const std::string& name) {
  return std::filesystem::absolute(Env("QUORBEX_BINARY_DIR", "build") + "/bin/" + name);
}
std::string Source(const std::string& path) { return std::filesystem::absolute(Env("QUORBEX_SOURCE_DIR", ".") + "/" + path); }
std::string Port() { return std::to_string(testsupport::FreePort()); }

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The program file in three versions that all run: the built binary, and copies with a few bytes
// appended (an executable ignores bytes past its last section).
std::string Program(const std::string& tag = "") {
  static const std::string built = testsupport::ReadFile(Bin("api"));
  return tag.empty() ? built : built + "\n" + tag;
}

// etcd, one db node, the update-file server: what every api node here needs.
class Cluster {
 public:
  Cluster() {
    std::filesystem::create_directories(root_.file("db"));
    std::filesystem::create_directories(root_.file("files"));
    db_addr_ = "127.0.0.1:" + Port();
    Process made({Bin("db"), "-dbn", db_addr_}, {.cwd = root_.file("db")});
    auto st = made.wait(60s);
    if (!st || testsupport::ExitCode(*st) != 0) throw std::runtime_error("db -dbn failed: " + made.output());
    db_.emplace(std::vector<std::string>{Bin("db"), "-serviceAddr", db_addr_}, Process::Options{.cwd = root_.file("db")});
    if (!db_->wait_output("svr start", 30s)) throw std::runtime_error("db: " + db_->output());
    uf_port_ = Port();
    uf_.emplace(std::vector<std::string>{Bin("updatefile"), "-addr", "127.0.0.1:" + uf_port_, "-dir",
                                         root_.file("files"), "-pwd", pwd_});
    if (!uf_->wait_output("updatefile serving", 30s)) throw std::runtime_error("updatefile: " + uf_->output());
    etcd::Config cfg;
    cfg.endpoints = {etcd_.endpoint()};
    auto c = etcd::Client::New(cfg);
    if (!c.ok()) throw std::runtime_error(c.error().text());
    cli_ = c.value();
  }

  // Puts a file on the update-file server the way an operator does: written aside, renamed in.
  void Publish(const std::string& name, const std::string& content) {
    std::string tmp = root_.file("files/.tmp-" + name);
    ASSERT_TRUE(testsupport::WriteFile(tmp, content));
    ASSERT_EQ(::rename(tmp.c_str(), root_.file("files/" + name).c_str()), 0);
  }

  // A working folder for one node with its program file.
  std::string NodeDir(const std::string& name, const std::string& program) {
    std::string d = root_.file(name);
    std::filesystem::create_directories(d);
    if (!program.empty()) {
      EXPECT_TRUE(testsupport::WriteFile(d + "/api.restart", program));
      ::chmod((d + "/api.restart").c_str(), 0700);
    }
    return d;
  }

  std::vector<std::string> Flags(const std::string& addr) const {
    return {"-serviceAddr", addr, "-etcds", etcd_.endpoint(), "-dbgrpc", db_addr_,
            "-updatefile", "http://127.0.0.1:" + uf_port_ + "/", "-updatepwd", pwd_, "-enterPwd", "enter-secret"};
  }
  // The api started directly, or under the supervisor script.
  std::unique_ptr<Process> Start(const std::string& dir, const std::string& addr, bool supervised = false,
                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> argv;
    if (supervised) argv = {Source("tools/supervise.sh"), dir};
    else argv = {dir + "/api.restart"};
    for (auto& f : Flags(addr)) argv.push_back(f);
    for (auto& f : extra) argv.push_back(f);
    return std::make_unique<Process>(argv, Process::Options{.cwd = dir});
  }

  bool Registered(const std::string& addr) {
    auto r = cli_->Get("/servicediscover/api/" + addr, false);
    return r.ok() && !r.value().kvs.empty();
  }
  std::shared_ptr<updatefile::Updatefile> Handle(const std::string& name) {
    return std::make_shared<updatefile::Updatefile>("http://127.0.0.1:" + uf_port_ + "/", name, pwd_,
                                                    updatefile::SharedClient());
  }
  std::optional<updatefile::UpdateFileData> Trace(const std::string& name, const std::string& md5 = "") {
    updatefile::Updatefile h("http://127.0.0.1:" + uf_port_ + "/", name, pwd_, updatefile::SharedClient());
    return h.Trace(md5);
  }

 private:
  testsupport::Etcd etcd_;
  testsupport::TempDir root_;
  std::string pwd_ = "uf-secret";
  std::string db_addr_, uf_port_;
  std::optional<Process> db_, uf_;
  std::shared_ptr<etcd::Client> cli_;
};

// A caller of one api node over RPC.
struct Caller {
  explicit Caller(const std::string& addr) : c(rpc::ARPCDial(io.at(0).get_executor(), addr)) {}
  ~Caller() {
    c->Stop();
    io.Stop();
  }
  // The reply body of "/call", or the RPC error's text after "rpc:".
  std::string Call(const std::string& cmd, const std::string& body = "{}", std::chrono::milliseconds limit = 20s) {
    proto::CallRequ req;
    req.UID = "player:1";
    req.Cmd = cmd;
    req.Body.assign(body);
    proto::CallResp resp;
    if (Error e = rpc::CallBlocking(c, "/call", req, resp, limit)) return "rpc:" + e.text();
    return std::string(resp.Body.begin(), resp.Body.end());
  }
  rpc::IoPool io{1};
  rpc::ClientPtr c;
};

class ApiProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { updatefile::SetPrinter([](std::string_view) {}); }
  static void TearDownTestSuite() { updatefile::SetPrinter(nullptr); }
  std::string Bundle(const std::string& tag = "") {
    std::string b = testsupport::ReadFile(TESTPLUGIN_bundle);
    return tag.empty() ? b : b + tag;
  }
};

TEST_F(ApiProgram, RegistersServesAndLoadsTheBundle) {
  Cluster cl;
  cl.Publish("api.restart", Program());
  std::string addr = "127.0.0.1:" + Port();
  auto api = cl.Start(cl.NodeDir("api", Program()), addr);
  ASSERT_TRUE(Eventually([&] { return cl.Registered(addr); })) << api->output();
  EXPECT_NE(api->output().find("GitVer:v0.3.6"), std::string::npos);
  Caller caller(addr);
  // Before any bundle: the dispatch's error, with the version.
  EXPECT_EQ(caller.Call("add"), R"({"Error":"not support script type","GitVer":"v0.3.6"})");

  std::string bundle = Bundle();
  cl.Publish("main", bundle);
  ASSERT_TRUE(api->wait_output("api using script", 30s)) << api->output();
  std::string out = api->output();
  std::string line = out.substr(out.find("api using script") - 200, 400);
  EXPECT_NE(line.find("scriptNative"), std::string::npos) << line;
  EXPECT_NE(line.find(updatefile::Md5Hex(bundle)), std::string::npos) << line;
  // The bundle's configuration bonus (JSON numbers in a body arrive as doubles, which add ignores).
  EXPECT_EQ(caller.Call("add"), R"({"Resp":{"sum":100}})");
  // Its program file matched the published one: no self-update was started.
  EXPECT_EQ(out.find("----is diff"), std::string::npos);
  EXPECT_TRUE(api->running());
}

// Threads of process `pid`, as the kernel lists them.
size_t ThreadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Their names with a count each ("js-instance x16 script x2 ..."), for a failure's message.
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++names[testsupport::ReadFile(it->path() / "comm")];
  std::string out;
  for (auto& [n, c] : names) out += n.substr(0, n.find('\n')) + " x" + std::to_string(c) + " ";
  return out;
}

TEST_F(ApiProgram, AtIdleItKeepsAtMostTwiceTheCoresPlusEightThreads) {
  // A JavaScript bundle, whose instances each keep a thread, called by many callers at once:
  // afterwards the script threads end and the instances stay within their bound.
  const char* bundle = R"(define("json", ["exports"], function (e) {
  e.main = function (i) { return {}; };
});
define("public", ["exports"], function (e) {
  e.main = function (i) { return {}; };
});
define("usr/add", ["exports"], function (e) {
  e.main = function (i) {
    for (var until = Date.now() + 5; Date.now() < until;) {}
    i.GetSubVal(i.UID, "gold", "g");
    i.GetAndLock();
    i.PutSubVal(i.UID, "gold", "g", "1");
    i.PutAndUnlock();
    return { ok: 1 };
  };
});
)";
  const size_t most = 2 * rpc::UsableCores() + 8;
  Cluster cl;
  cl.Publish("api.restart", Program());
  std::string addr = "127.0.0.1:" + Port();
  auto api = cl.Start(cl.NodeDir("api", Program()), addr);
  ASSERT_TRUE(Eventually([&] { return cl.Registered(addr); })) << api->output();
  cl.Publish("main.json", "{}");
  cl.Publish("main", bundle);
  ASSERT_TRUE(api->wait_output("api using script", 30s)) << api->output();
  EXPECT_LE(ThreadsOf(api->pid()), most) << "after start";

  std::vector<std::unique_ptr<Caller>> callers;
  for (int c = 0; c < 4; ++c) callers.push_back(std::make_unique<Caller>(addr));
  std::vector<proto::CallResp> resps(256);
  std::vector<std::future<Error>> calls;
  for (size_t n = 0; n < resps.size(); ++n) {
    proto::CallRequ req;
    req.UID = "player:" + std::to_string(n);
    req.Cmd = "add";
    req.Body.assign(std::string("{}"));
    calls.push_back(rpc::CallAsync(callers[n % callers.size()]->c, "/call", req, &resps[n], 60s));
  }
  size_t busy = 0;
  for (size_t n = 0; n < calls.size(); ++n) {
    if (n == 16) busy = ThreadsOf(api->pid());
    ASSERT_FALSE(calls[n].get()) << api->output();
    const std::string body(resps[n].Body.begin(), resps[n].Body.end());
    EXPECT_NE(body.find("Resp"), std::string::npos) << body;
  }
  EXPECT_TRUE(Eventually([&] { return ThreadsOf(api->pid()) <= most; }, 30s))
      << ThreadsOf(api->pid()) << " threads at idle (" << busy << " under load), at most " << most << ": "
      << ThreadNames(api->pid());
}

TEST_F(ApiProgram, PublishesItsExtensionLibrariesToScriptsAsG) {
  Cluster cl;
  cl.Publish("api.restart", Program());
  std::string addr = "127.0.0.1:" + Port();
  std::string dir = cl.NodeDir("api", Program());
  ASSERT_TRUE(testsupport::WriteFile(dir + "/api.redis.so", testsupport::ReadFile(TESTPLUGIN_ext_text)));
  auto api = cl.Start(dir, addr);
  ASSERT_TRUE(Eventually([&] { return cl.Registered(addr); })) << api->output();
  EXPECT_NE(api->output().find("api plugin loaded"), std::string::npos) << api->output();
  cl.Publish("main", R"(define("json", ["exports"], function (exports) {
  exports.main = function (i) { return {}; };
});
define("public", ["exports"], function (exports) {
  exports.main = function (i) { return {}; };
});
define("usr/g", ["exports"], function (exports) {
  exports.main = function (i) { return { redis: G.redis }; };
});
)");
  ASSERT_TRUE(api->wait_output("api using script", 30s)) << api->output();
  Caller caller(addr);
  EXPECT_EQ(caller.Call("g"), R"({"Resp":{"redis":"text extension"}})") << api->output();
}

TEST_F(ApiProgram, StartUpChecksAreFatal) {
  Cluster cl;
  struct Case {
    const char* name;
    bool program, published;
    std::string addr, want;
    const char* extension = nullptr;  // a library put in the working folder as api.k.so
  } cases[] = {
      {"no program file", false, true, "127.0.0.1:" + Port(), "read api.restart"},
      {"nothing published", true, false, "127.0.0.1:" + Port(), "please put api.restart in the updatefile server"},
      {"address without a port", true, true, "127.0.0.1", "bad serviceAddr"},
      {"port zero", true, true, "127.0.0.1:0", "bad serviceAddr Port"},
      {"an extension library that cannot be used", true, true, "127.0.0.1:" + Port(), "api.k.so GETG to func fail",
       TESTPLUGIN_ext_getg_arg},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.published) cl.Publish("api.restart", Program());
    else std::filesystem::remove(cl.NodeDir("files", "") + "/api.restart");
    std::string dir = cl.NodeDir("check" + std::to_string(i++), c.program ? Program() : "");
    if (c.extension) ASSERT_TRUE(testsupport::WriteFile(dir + "/api.k.so", testsupport::ReadFile(c.extension)));
    std::vector<std::string> argv{Bin("api")};
    for (auto& f : cl.Flags(c.addr)) argv.push_back(f);
    Process p(argv, {.cwd = dir});
    auto st = p.wait(30s);
    ASSERT_TRUE(st) << p.output();
    EXPECT_EQ(testsupport::ExitCode(*st), 1);
    EXPECT_NE(p.output().find("\"" + c.want + "\""), std::string::npos) << p.output();
    EXPECT_FALSE(cl.Registered(c.addr));
  }
}

TEST_F(ApiProgram, ReplacesAnOutdatedProgramAtStartBeforeRegistering) {
  Cluster cl;
  const std::string a = Program("A"), b = Program("B");
  cl.Publish("api.restart", b);
  std::string dir = cl.NodeDir("api", a);
  std::string addr = "127.0.0.1:" + Port();
  auto api = cl.Start(dir, addr);
  auto st = api->wait(60s);
  ASSERT_TRUE(st) << api->output();
  EXPECT_EQ(testsupport::ExitCode(*st), 0) << api->output();
  EXPECT_NE(api->output().find("api update info"), std::string::npos);
  EXPECT_EQ(api->output().find("WAIT ETCD"), std::string::npos) << "connected before replacing";
  EXPECT_FALSE(cl.Registered(addr));
  EXPECT_TRUE(testsupport::ReadFile(dir + "/api.restart") == b);
  struct stat s {};
  ASSERT_EQ(::stat((dir + "/api.restart").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0700u);
  std::vector<std::string> baks;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".bak") baks.push_back(e.path().filename());
  ASSERT_EQ(baks.size(), 1u);
  // api.restart.<14 digits>.<addr with "_">.bak
  std::string want_tail = "." + addr.substr(0, addr.find(':')) + "_" + addr.substr(addr.find(':') + 1) + ".bak";
  EXPECT_EQ(baks[0].rfind("api.restart.", 0), 0u) << baks[0];
  EXPECT_EQ(baks[0].size(), std::string("api.restart.").size() + 14 + want_tail.size()) << baks[0];
  EXPECT_EQ(baks[0].substr(baks[0].size() - want_tail.size()), want_tail);
  EXPECT_TRUE(testsupport::ReadFile(dir + "/" + baks[0]) == a);

  // Started again on B it matches and serves.
  auto again = cl.Start(dir, addr);
  ASSERT_TRUE(Eventually([&] { return cl.Registered(addr); })) << again->output();
}

// Two nodes on the published program stay up; a newly published one is taken in turn.
TEST_F(ApiProgram, NodesTakeTurnsReplacingTheirProgram) {
  Cluster cl;
  const std::string b = Program("B"), c = Program("C");
  cl.Publish("api.restart", b);
  std::string dirs[2] = {cl.NodeDir("api1", b), cl.NodeDir("api2", b)};
  std::string addrs[2] = {"127.0.0.1:" + Port(), "127.0.0.1:" + Port()};
  std::unique_ptr<Process> nodes[2];
  for (int i = 0; i < 2; ++i) nodes[i] = cl.Start(dirs[i], addrs[i], true);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Eventually([&] { return cl.Registered(addrs[i]); })) << nodes[i]->output();
  // A node of this host starting on an older program: the server no longer takes this host for
  // one that runs the current file, so only the MD5 that each watcher sends keeps it from
  // fetching the same program again. A few polls: nobody restarts.
  ASSERT_TRUE(cl.Trace("api.restart", updatefile::Md5Hex("an older program")));
  std::this_thread::sleep_for(3s);
  for (auto& n : nodes) {
    EXPECT_EQ(n->output().find("----is diff"), std::string::npos) << n->output();
    EXPECT_EQ(Count(n->output(), "GitVer:"), 1u);
  }

  cl.Publish("api.restart", c);
  int first = -1;
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 2; ++i)
      if (nodes[i]->output().find("----it is my turn 1") != std::string::npos) first = i;
    return first >= 0;
  }, 60s));
  Process& one = *nodes[first];
  Process& two = *nodes[1 - first];
  EXPECT_NE(one.output().find("----is diff 1"), std::string::npos);
  ASSERT_TRUE(two.wait_output("----is diff 2", 30s)) << two.output();
  // Both come back on C under the supervisor, the second after the first.
  for (Process* n : {&one, &two}) {
    ASSERT_TRUE(Eventually([&] { return Count(n->output(), "GitVer:") >= 2; }, 90s)) << n->output();
    EXPECT_NE(n->output().find("starting it again"), std::string::npos);
  }
  EXPECT_NE(two.output().find("----it is my turn 2"), std::string::npos) << two.output();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(testsupport::ReadFile(dirs[i] + "/api.restart") == c) << i;
    ASSERT_TRUE(Eventually([&] { return cl.Registered(addrs[i]); })) << nodes[i]->output();
  }
  // Both updates were counted, and the new programs do not start another round.
  ASSERT_TRUE(Eventually([&] {
    auto t = cl.Trace("api.restart");
    return t && t->Put >= 2;
  }));
  std::this_thread::sleep_for(3s);
  for (auto& n : nodes) {
    EXPECT_EQ(Count(n->output(), "----is diff"), 1u) << n->output();
    EXPECT_TRUE(n->running());
  }
}

TEST_F(ApiProgram, StopsOnSigtermAfterTheRunningCall) {
  Cluster cl;
  cl.Publish("api.restart", Program());
  cl.Publish("main", Bundle());
  std::string addr = "127.0.0.1:" + Port();
  // CBOR bodies keep integers (a JSON number arrives as a double).
  auto api = cl.Start(cl.NodeDir("api", Program()), addr, false, {"-serialization", "cbor"});
  ASSERT_TRUE(api->wait_output("api using script", 60s)) << api->output();
  ASSERT_TRUE(Eventually([&] { return cl.Registered(addr); }));
  Caller slow(addr), late(addr);
  auto cbor = [](const codec::Map& m) {
    std::string out;
    codec::cbor::Encode(out, codec::Value(m));
    return out;
  };
  auto asJson = [](const std::string& reply) {
    codec::Value v;
    if (Error e = codec::cbor::Unmarshal(reply, v)) return reply;
    std::string out;
    codec::json::Encode(out, v);
    return out;
  };
  auto running = std::async(std::launch::async, [&] { return asJson(slow.Call("sleep", cbor({{"ms", 2500}}))); });
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(::kill(api->pid(), SIGTERM), 0);
  ASSERT_TRUE(api->wait_output("api exiting. wait grpc", 10s)) << api->output();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late.Call("add", cbor({})), "rpc:shutting down");
  EXPECT_EQ(running.get(), R"({"Resp":{"slept":2500}})");
  auto st = api->wait(30s);
  ASSERT_TRUE(st) << api->output();
  EXPECT_EQ(testsupport::ExitCode(*st), 1);
  EXPECT_NE(api->output().find("func on sigterm..."), std::string::npos);
  EXPECT_NE(api->output().find("api exiting. done"), std::string::npos);
  EXPECT_FALSE(cl.Registered(addr));
}


// A new bundle on two serving nodes: the first fetcher installs while serving, the other stops
// serving, installs, waits for the first one's report and serves again. A caller that routes by
// the registrations (as a gateway does) never sees a call fail.
TEST_F(ApiProgram, TwoNodesTakeANewBundleWhileCallsGoOn) {
  Cluster cl;
  cl.Publish("api.restart", Program());
  const std::string first = Bundle(), next = Bundle(std::string("\0\0new", 5));
  cl.Publish("main", first);
  std::string addrs[2] = {"127.0.0.1:" + Port(), "127.0.0.1:" + Port()};
  std::unique_ptr<Process> nodes[2];
  for (int i = 0; i < 2; ++i) nodes[i] = cl.Start(cl.NodeDir("api" + std::to_string(i), Program()), addrs[i]);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(nodes[i]->wait_output("api using script", 60s)) << nodes[i]->output();
    ASSERT_TRUE(Eventually([&] { return cl.Registered(addrs[i]); })) << nodes[i]->output();
  }
  std::unique_ptr<Caller> callers[2] = {std::make_unique<Caller>(addrs[0]), std::make_unique<Caller>(addrs[1])};

  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, retried{0};
  std::vector<std::string> failures;
  std::thread calls([&] {
    for (int k = 0; !done; ++k) {
      bool reg[2] = {cl.Registered(addrs[0]), cl.Registered(addrs[1])};
      int pick = reg[k % 2] ? k % 2 : 1 - k % 2;
      std::string r = callers[pick]->Call("add", "{}", 10s);
      // A node that left between the look-up and the call: the router's next choice takes it.
      if (r.rfind("rpc:", 0) == 0) {
        retried++;
        r = callers[1 - pick]->Call("add", "{}", 10s);
      }
      if (r == R"({"Resp":{"sum":100}})") ok++;
      else failures.push_back(r);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  cl.Publish("main", next);
  std::string md5 = updatefile::Md5Hex(next);
  for (auto& n : nodes)
    EXPECT_TRUE(Eventually([&] { return Count(n->output(), md5) > 0 && Count(n->output(), "api using script") == 2; }, 60s))
        << n->output();
  int slave = nodes[0]->output().find("api update script slave update") != std::string::npos ? 0 : 1;
  EXPECT_NE(nodes[1 - slave]->output().find("api update script main update"), std::string::npos);
  EXPECT_NE(nodes[1 - slave]->output().find("api update script main ok"), std::string::npos);
  EXPECT_NE(nodes[slave]->output().find("api ServiceDiscover UnRegister"), std::string::npos);
  EXPECT_NE(nodes[slave]->output().find("api update script slave ok"), std::string::npos);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Eventually([&] { return cl.Registered(addrs[i]); })) << i;
  std::this_thread::sleep_for(500ms);
  done = true;
  calls.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_GT(ok.load(), 20);
  // The node that stopped serves the new bundle again once its caller has reconnected.
  EXPECT_TRUE(Eventually([&] { return callers[slave]->Call("add") == R"({"Resp":{"sum":100}})"; }));
}


// Reports can overtake a waiting node between two of its polls: it still takes its turn.
TEST_F(ApiProgram, WatcherTakesItsTurnWhenReportsOvertakeIt) {
  Cluster cl;
  cl.Publish("api.restart", "program C");
  auto running = cl.Handle("api.restart");
  running->AssumeMd5(updatefile::Md5Hex("program B"));
  // Another node fetched first (order 1); then two reports arrive at once.
  ASSERT_EQ(cl.Handle("api.restart")->IsDifferent(), std::make_pair(true, 1));
  ASSERT_FALSE(cl.Handle("api.restart")->Put());
  ASSERT_FALSE(cl.Handle("api.restart")->Put());
  std::vector<std::string> printed;
  std::string got, gotMd5;
  auto until = std::chrono::steady_clock::now() + 20s;
  app::WatcherOptions o;
  o.handle = running;
  o.poll = 50ms;
  o.print = [&](const std::string& l) { printed.push_back(l); };
  o.replace = [&](const std::string& b, const std::string& md5) {
    got = b;
    gotMd5 = md5;
  };
  o.stopping = [&] { return !got.empty() || std::chrono::steady_clock::now() > until; };
  app::RunWatcher(o);
  EXPECT_EQ(got, "program C");
  EXPECT_EQ(gotMd5, updatefile::Md5Hex("program C"));
  EXPECT_EQ(printed, (std::vector<std::string>{"----is diff 2", "----it is my turn 2"}));
}

}  // namespace
}  // namespace quorbex::api
