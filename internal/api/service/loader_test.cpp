// The loader against a real update-file server, with two loaders standing for two api nodes: the
// first install, a coordinated update, and bundles that fail to build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/baseservice/updatefile/updatefile.h"
#include "internal/api/global/publickeys.h"
#include "internal/api/node.h"
#include "internal/api/service/builtins.h"
#include "internal/api/service/loader.h"
#include "internal/api/service/native/builtin.h"
#include "internal/api/service/native/engine.h"
#include "internal/api/service/native/extensions.h"
#include "internal/api/service/script/dispatch.h"
#include "tests/support/process.h"

namespace quorbex::api::service {
namespace {

using namespace std::chrono_literals;

// The installed bundle's MD5 and the public keys of an ID by its table.
std::string InstalledMD5(ApiNode& node) { return node.dispatch().Current()->md5; }
std::vector<std::string> InstalledKeys(ApiNode& node, std::string_view id) {
  return global::PublicKeysOf(*node.dispatch().Current()->publicKeys, id);
}


std::string UpdatefileBinary() {
  const char* dir = std::getenv("QUORBEX_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/bin/updatefile";
}

// One loader with its printed lines and how often it stopped and served.
struct Node {
  std::mutex mu;
  std::string printed;
  int stops = 0, serves = 0, unregisters = 0;
  std::chrono::steady_clock::time_point unregistered, stopped;
  ApiNode api;  // its stop, serve and unregister are replaced below
  std::unique_ptr<Loader> loader;

  Node(const std::string& base, const std::string& pwd, const std::string& dir) {
    api.engines().Add(native::NewEngine(native::PluginBuiltin(service::Builtin(&api.gateways())),
                                        native::PluginName2StructInterface()));
    LoaderOptions o;
    auto cli = std::make_shared<http::Client>();
    o.main = std::make_shared<updatefile::Updatefile>(base, "main", pwd, cli);
    o.json = std::make_shared<updatefile::Updatefile>(base, "main.json", pwd, cli);
    o.nativeDir = dir;
    o.poll = 100ms;
    o.print = [this](const std::string& l) {
      std::lock_guard lk(mu);
      printed += l + "\n";
    };
    o.stop = [this] {
      std::lock_guard lk(mu);
      stops++;
      stopped = std::chrono::steady_clock::now();
    };
    o.unregister = [this] {
      std::lock_guard lk(mu);
      unregisters++;
      unregistered = std::chrono::steady_clock::now();
    };
    o.drain = 300ms;
    o.serve = [this] {
      std::lock_guard lk(mu);
      serves++;
    };
    loader = std::make_unique<Loader>(api, std::move(o));
  }
  int Stops() {
    std::lock_guard lk(mu);
    return stops;
  }
  int Serves() {
    std::lock_guard lk(mu);
    return serves;
  }
  size_t Count(const std::string& text) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (size_t p = printed.find(text); p != std::string::npos; p = printed.find(text, p + 1)) n++;
    return n;
  }
  template <class F>
  bool WaitFor(F f, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu);
        if (f()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    proc_.emplace(std::vector<std::string>{UpdatefileBinary(), "-addr", "127.0.0.1:" + std::to_string(port_), "-dir",
                                           files_.path(), "-pwd", kPwd});
    ASSERT_TRUE(proc_->wait_output("updatefile serving", 10s)) << proc_->output();
    updatefile::SetPrinter([](std::string_view) {});
  }
  void TearDown() override { updatefile::SetPrinter(nullptr); }
  void Put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(testsupport::WriteFile(files_.file(".new"), content));
    ASSERT_EQ(std::rename(files_.file(".new").c_str(), files_.file(name).c_str()), 0);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Contains "&" and "%", which the client encodes in its URLs.
  static constexpr const char* kPwd = "p&w%d";
  testsupport::TempDir files_, native_;
  uint16_t port_ = 0;
  std::optional<testsupport::Process> proc_;
};

TEST_F(LoaderTest, FirstInstallThenACoordinatedUpdate) {
  std::string bundle = testsupport::ReadFile(TESTPLUGIN_bundle);
  ASSERT_FALSE(bundle.empty());
  Put("main.json", R"({"bonus":5})");
  Put("main", bundle);
  Node a(Base(), kPwd, native_.path()), b(Base(), kPwd, native_.path());
  a.loader->Start();
  ASSERT_TRUE(a.WaitFor([&] { return a.printed.find("player:") != std::string::npos; })) << a.printed;
  b.loader->Start();
  ASSERT_TRUE(b.WaitFor([&] { return b.printed.find("player:") != std::string::npos; })) << b.printed;
  // Both first installs are uncoordinated, whatever order the server gave the second fetch.
  EXPECT_EQ(a.Stops() + b.Stops(), 0);
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(InstalledMD5(n->api), updatefile::Md5Hex(bundle));
    EXPECT_EQ(InstalledKeys(n->api, "player:1"), std::vector<std::string>{"bag"});
  }

  // New content (the library with bytes after its end still loads): one node goes first.
  std::string next = bundle + std::string("\0\0new", 5);
  Put("main", next);
  ASSERT_TRUE(a.WaitFor([&] { return a.printed.find("player:") != a.printed.rfind("player:"); }, 30s)) << a.printed;
  ASSERT_TRUE(b.WaitFor([&] { return b.printed.find("player:") != b.printed.rfind("player:"); }, 30s)) << b.printed;
  // The node that goes second prints its table before it leaves etcd, drains and stops: tell
  // the two apart only once one of them has stopped.
  ASSERT_TRUE(a.WaitFor([&] { return a.stops + b.Stops() == 1; })) << "no node stopped";
  Node& slave = a.Stops() ? a : b;
  ASSERT_TRUE(slave.WaitFor([&] { return slave.serves == 1; })) << "the other node never served again";
  EXPECT_EQ(a.Stops() + b.Stops(), 1);
  EXPECT_EQ(a.Serves() + b.Serves(), 1);
  // The node left etcd first and went on serving for the drain time before it stopped.
  {
    std::lock_guard lk(slave.mu);
    EXPECT_EQ(slave.unregisters, 1);
    EXPECT_GE(slave.stopped - slave.unregistered, 300ms);
  }
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(InstalledMD5(n->api), updatefile::Md5Hex(next));
    EXPECT_TRUE(n->api.dispatch().getScript("usr/add").ok());
  }
}

TEST_F(LoaderTest, AFailedBuildKeepsTheInstalledBundle) {
  std::string bundle = testsupport::ReadFile(TESTPLUGIN_bundle);
  Node n(Base(), kPwd, native_.path());
  ASSERT_TRUE(n.loader->Install(bundle, nullptr, -1, "good"));
  struct Case {
    std::string bytes, printed;
  } cases[] = {
      {"plain text", "not support main typescriptNone"},
      {"\x7f" "ELF but not a library", "compileNative err:"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(n.loader->Install(c.bytes, nullptr, 1, "bad"));
    EXPECT_EQ(n.Count(c.printed), 1u) << n.printed;
    EXPECT_EQ(InstalledMD5(n.api), "good");
    EXPECT_TRUE(n.api.dispatch().getScript("usr/add").ok());
  }
  EXPECT_EQ(n.Stops(), 0);
}

// A registered engine installs bundles of its type: its instances serve, its "public" value becomes
// the key table; when it refuses a bundle, its own line is printed and the installed one stays.
TEST_F(LoaderTest, ARegisteredEngineInstallsItsType) {
  struct Fn : script::MainFunc {};
  struct Inst : script::Instance {
    Fn m;
    Result<script::MainFunc*> GetMain(const std::string&) override { return &m; }
    script::MainResult Main(script::MainFunc&, const std::shared_ptr<modbridge::Input>&, bool) override {
      return {codec::Value(std::string("from the engine")), {}};
    }
  };
  struct Engine : script::Engine {
    bool refuse = false;
    script::ScriptType type() const override { return script::ScriptType::scriptJS; }
    bool Install(const script::InstallInput& in, script::Installed& next, codec::Value& pub) override {
      if (refuse) {
        in.print("compileJS err:" + in.bytes.substr(0, 6));
        return false;
      }
      next.build = [] { return Result<std::unique_ptr<script::Instance>>(std::make_unique<Inst>()); };
      next.first = std::make_unique<Inst>();
      codec::Map m;
      m["hero:"] = codec::Value(codec::List{codec::Value(std::string("name"))});
      pub = codec::Value(std::move(m));
      return true;
    }
  };
  Node n(Base(), kPwd, native_.path());
  auto engine = std::make_unique<Engine>();
  bool& refuse = engine->refuse;
  n.api.engines().Add(std::move(engine));
  ASSERT_TRUE(n.loader->Install("define(\"a\", [], function(){})", nullptr, -1, "js1"));
  EXPECT_EQ(n.api.dispatch().mainType(), script::ScriptType::scriptJS);
  EXPECT_EQ(InstalledMD5(n.api), "js1");
  EXPECT_EQ(InstalledKeys(n.api, "hero:7"), std::vector<std::string>{"name"});
  {
    auto s = n.api.dispatch().getScript("any");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().main(nullptr, true).value, codec::Value(std::string("from the engine")));
  }
  refuse = true;
  EXPECT_FALSE(n.loader->Install("define(\"b\", [], 1)", nullptr, 1, "js2"));
  EXPECT_EQ(n.Count("compileJS err:define"), 1u) << n.printed;
  EXPECT_EQ(InstalledMD5(n.api), "js1");
}

}  // namespace
}  // namespace quorbex::api::service
