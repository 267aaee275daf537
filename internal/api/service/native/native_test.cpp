#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/api/db/dboperate.h"
#include "internal/api/db/raise.h"
#include "internal/api/service/native/bridge.h"
#include "internal/api/service/native/builtin.h"
#include "internal/api/service/native/bundle.h"
#include "internal/api/service/native/convert.h"
#include "internal/api/service/native/engine.h"
#include "internal/api/service/script/dispatch.h"
#include "tests/support/process.h"

namespace quorbex::api::native {
namespace {

using script::ScriptType;
using testsupport::ReadFile;

std::string Bytes(const char* path) {
  std::string b = ReadFile(path);
  EXPECT_FALSE(b.empty()) << path;
  return b;
}

const std::chrono::system_clock::time_point kNoon =
    std::chrono::system_clock::from_time_t(1797422400);  // one fixed second

// An Input bound the way the data session binds it, with a canned read: gold of the caller's bag
// is "5". What the plug-in asks for is left in the pending requests for the test to look at.
std::shared_ptr<modbridge::Input> BoundInput(std::vector<codec::Value>* logged = nullptr) {
  auto in = std::make_shared<modbridge::Input>();
  in->UID = "u1";
  modbridge::Input* raw = in.get();
  auto name = [raw](const std::string& id, const std::string& key) {
    if (!modbridge::InputGet(*raw)) {
      modbridge::SetInputGet(*raw, std::make_shared<modbridge::GetAndLockRequ>());
      modbridge::SetInputPut(*raw, std::make_shared<modbridge::PutAndUnlockRequ>());
    }
    auto& gk = modbridge::InputGet(*raw)->IDKey[id];
    if (!gk) gk = std::make_shared<modbridge::GetRequKey>();
    if (!gk->KeySub[key]) gk->KeySub[key] = std::make_shared<modbridge::GetRequSub>();
    auto& pk = modbridge::InputPut(*raw)->IDKey[id];
    if (!pk) pk = std::make_shared<modbridge::PutRequKey>();
    if (!pk->KeySub[key]) pk->KeySub[key] = std::make_shared<modbridge::PutRequSub>();
  };
  in->GetSubVal = [raw, name](const std::string& id, const std::string& key, const std::vector<std::string>& subs) {
    name(id, key);
    auto& s = modbridge::InputGet(*raw)->IDKey[id]->KeySub[key]->SubVal;
    s.insert(s.end(), subs.begin(), subs.end());
    return modbridge::NewGetOpt(*raw, id, key);
  };
  in->GetSubValAll = [raw, name](const std::string& id, const std::string& key) {
    name(id, key);
    return modbridge::NewGetOpt(*raw, id, key);
  };
  in->PutSubVal = [raw](const std::string& id, const std::string& key, const std::vector<std::string>& pairs) {
    modbridge::SetPutSubVals(*raw, id, key, pairs, [] { throw db::RaisedGRPCErr("empty sub-key"); });
    return modbridge::NewPutOpt(*raw, id, key);
  };
  in->GetAndLock = [raw] {
    auto resp = std::make_shared<modbridge::GetAndLockResp>();
    auto key = std::make_shared<modbridge::GetRespKey>();
    auto sub = std::make_shared<modbridge::GetRespSub>();
    sub->SubVal["gold"] = "5";
    key->KeySub["bag"] = sub;
    resp->IDKey[raw->UID] = key;
    raw->GetResp = resp;
  };
  in->PutAndUnlock = [] {
    auto r = std::make_shared<modbridge::PutAndUnlockResp>();
    r->IDKey["u1"] = std::make_shared<modbridge::PutRespKey>();
    return r;
  };
  in->DiscardAndUnlock = [] { return modbridge::Ref<modbridge::PutAndUnlockResp>(); };
  in->Throw = [](int64_t code, const std::string& msg) { throw db::RaisedUserError(code, msg); };
  in->Log = [logged](const codec::Value& v) {
    if (logged) logged->push_back(v);
  };
  return in;
}

struct NativeTest : testing::Test {
  testsupport::TempDir dir;
  script::Dispatch d;

  // The loader's steps for a native bundle: compile, fill Import, run "json", install.
  std::shared_ptr<NativeBundle> Install(const std::string& bytes) {
    auto b = compileNative(&bytes, dir.path(), kNoon);
    EXPECT_TRUE(b.ok()) << b.error().text();
    if (!b.ok()) return nullptr;
    auto bundle = b.value();
    // The api's builtin record, in its own value types.
    struct {
      std::function<std::string()> MakeKSUID = [] { return std::string("2KSUID"); };
      std::function<void(const codec::Value&, const std::function<void(const codec::Value&)>&)> MapKeys =
          [](const codec::Value& m, const std::function<void(const codec::Value&)>& f) {
            if (m.is_map())
              for (const auto& [k, v] : m.as_map()) f(k);
          };
      std::function<void(const std::string&, const std::string&)> WatchKick;
      std::function<void(const std::string&)> WatchClear;
    } host;
    bundle->SetImports(PluginBuiltin(host), plugin::Map{{"redis", "r"}, {"b", int64_t{1}}});
    auto json = protectNativeFunc(bundle->Entry("json"), BoundInput());
    EXPECT_TRUE(json.ok());
    bundle->SetConfig(json.value());
    script::Installed next;
    next.type = ScriptType::scriptNative;
    next.native = bundle;
    next.config = bundle->HostConfig();
    d.Install(std::move(next));
    return bundle;
  }

  codec::Value Run(const std::string& module, codec::Map requ = {},
                   std::shared_ptr<modbridge::Input> in = BoundInput()) {
    in->Requ = std::move(requ);
    auto s = d.getScript(module);
    EXPECT_TRUE(s.ok()) << module << ": " << s.error().text();
    if (!s.ok()) return {};
    return s->main(in, true).value;
  }
};

TEST_F(NativeTest, EntriesRunThroughTheDispatchWithConfigurationAndImports) {
  auto bundle = Install(Bytes(TESTPLUGIN_bundle));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(d.mainType(), ScriptType::scriptNative);

  auto in = BoundInput();
  EXPECT_EQ(Run("usr/add", {{"a", 1}, {"b", 2}}, in), codec::Value(codec::Map{{"sum", 103}}));
  EXPECT_EQ(in->Json, codec::Value(codec::Map{{"bonus", 100}, {"name", "cfg"}}));

  auto login = BoundInput();
  login->Info = "info";
  EXPECT_EQ(Run("login", {}, login), codec::Value(codec::Map{{"login", "u1/info"}}));
  auto watch = BoundInput();
  watch->WATCHUID = "u2";
  EXPECT_EQ(Run("watch", {}, watch), codec::Value(codec::Map{{"watch", "u2"}}));

  // An empty map is the result, with or without haveRet.
  auto s = d.getScript("usr/empty");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->main(BoundInput(), false).value, codec::Value(codec::Map{}));
  s->Return();

  EXPECT_EQ(Run("usr/imports"),
            codec::Value(codec::Map{{"ksuid", "2KSUID"}, {"keys", 2}, {"g", codec::List{"b", "redis"}}}));

  auto missing = d.getScript("usr/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "not found module");
  EXPECT_EQ(d.mainInuse(), 0);

  struct stat st{};
  ASSERT_EQ(stat(bundle->library().path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bundle->library().path, dir.file(NativeFileName(kNoon, 0)));
}

TEST_F(NativeTest, DataOperationsReachTheSession) {
  ASSERT_TRUE(Install(Bytes(TESTPLUGIN_bundle)));
  std::vector<codec::Value> logged;
  auto in = BoundInput(&logged);
  EXPECT_EQ(Run("usr/data", {{"n", 4}}, in), codec::Value(codec::Map{{"gold", 9}, {"index", 1}}));
  const auto& get = *modbridge::InputGet(*in)->IDKey.at("u1")->KeySub.at("bag");
  EXPECT_EQ(get.SubVal, std::vector<std::string>{"gold"});
  EXPECT_EQ(get.MaxNum, 2u);
  EXPECT_EQ(get.MaxVal, 5);
  EXPECT_TRUE(get.Sum);
  const auto& put = *modbridge::InputPut(*in)->IDKey.at("u1")->KeySub.at("bag");
  EXPECT_EQ(put.SubVal.at("gold"), "9");
  EXPECT_TRUE(put.List);
  EXPECT_EQ(logged, std::vector<codec::Value>{codec::Value(codec::Map{{"gold", 9}})});
}

// Whatever an entry raises is turned into the api's own failures at the call; the lease comes back.
TEST_F(NativeTest, RaisedFailuresBecomeTheApisOwn) {
  ASSERT_TRUE(Install(Bytes(TESTPLUGIN_bundle)));
  enum Kind { user, grpc, input, fault };
  struct Case {
    const char* module;
    Kind kind;
    std::string text;
    int64_t code;
  } cases[] = {
      {"usr/throw", user, "no gold", 7},
      {"usr/usererror", user, "raised by hand", -3},
      {"usr/grpc", grpc, "bad request", 0},
      {"usr/misuse", input, "", 0},
      {"usr/plain", fault, "plain failure", 0},
      {"usr/int", fault, "native entry raised a value that is not a std::exception", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    auto in = BoundInput();
    try {
      auto s = d.getScript(c.module);
      ASSERT_TRUE(s.ok());
      s->main(in, true);
      ADD_FAILURE() << "nothing raised";
    } catch (const db::RaisedUserError& e) {
      EXPECT_EQ(c.kind, user);
      EXPECT_EQ(e.record().Error, c.text);
      EXPECT_EQ(e.record().Code, c.code);
    } catch (const db::RaisedGRPCErr& e) {
      EXPECT_EQ(c.kind, grpc);
      EXPECT_EQ(e.record().Error, c.text);
    } catch (const modbridge::InputError&) {
      EXPECT_EQ(c.kind, input);
    } catch (const NativeFault& e) {
      EXPECT_EQ(c.kind, fault);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(d.mainInuse(), 0);
  }
  auto b = compileNative(nullptr, dir.path());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "main bytes is nil");
}

TEST_F(NativeTest, ProtectedCallsTurnRaisesIntoErrors) {
  std::string bytes = Bytes(TESTPLUGIN_bundle);
  auto b = compileNative(&bytes, dir.path(), kNoon);
  ASSERT_TRUE(b.ok());
  struct Case {
    const char* entry;
    std::string want;
  } cases[] = {{"usr/plain", "panic: plain failure"}, {"usr/throw", "panic: no gold"}, {"usr/int", "panic: native entry raised a value that is not a std::exception"}};
  for (const auto& c : cases) {
    auto r = protectNativeFunc(b.value()->Entry(c.entry), BoundInput());
    ASSERT_FALSE(r.ok()) << c.entry;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The loader's session has no Throw: calling it is a failure, not a crash.
  auto noThrow = BoundInput();
  noThrow->Throw = nullptr;
  auto r = protectNativeFunc(b.value()->Entry("usr/throw"), noThrow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "panic: Input operation Throw is not bound");
}

TEST_F(NativeTest, RefusedLibraries) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the whole error, or its start when it ends with "*"
  } cases[] = {
      {"other header", Bytes(TESTPLUGIN_bad_abi), "plugin: * was built against another quorbex/plugin.h*"},
      {"no Import", Bytes(TESTPLUGIN_no_import), "plugin: symbol Import not found in plugin *"},
      {"Export of another type", Bytes(TESTPLUGIN_bad_export), "bad Export"},
      {"not a library", std::string("\x7f" "ELF garbage", 12), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = compileNative(&c.bytes, dir.path(), kNoon);
    ASSERT_FALSE(b.ok());
    std::string text = b.error().text();
    size_t star = c.want.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(text, c.want);
    } else {
      EXPECT_EQ(text.substr(0, star), c.want.substr(0, star));
      std::string rest = c.want.substr(star + 1);
      size_t star2 = rest.find('*');
      EXPECT_NE(text.find(rest.substr(0, star2)), std::string::npos) << text;
    }
  }
}

// Two installs in one second: each writes a file of its own and loads what it wrote, although
// the first library stays mapped.
TEST_F(NativeTest, InstallsInOneSecondLoadWhatTheyWrote) {
  std::string good = Bytes(TESTPLUGIN_bundle), bad = Bytes(TESTPLUGIN_bad_export);
  auto first = compileNative(&good, dir.path(), kNoon);
  ASSERT_TRUE(first.ok());
  auto second = compileNative(&bad, dir.path(), kNoon);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "bad Export");
  auto third = compileNative(&good, dir.path(), kNoon);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third.value()->library().handle, first.value()->library().handle);
  for (int i = 0; i < 3; ++i) {
    std::string f = dir.file(NativeFileName(kNoon, i));
    EXPECT_EQ(ReadFile(f), i == 1 ? bad : good) << f;
  }
  EXPECT_EQ(NativeFileName(kNoon, 0).size(), 14u + 7u);
  EXPECT_EQ(NativeFileName(kNoon, 2).substr(14), "-2.native");
}

TEST_F(NativeTest, EntriesRunConcurrently) {
  ASSERT_TRUE(Install(Bytes(TESTPLUGIN_bundle)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const int kThreads = 16, kCalls = 300;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto in = BoundInput();
        in->Requ = {{"a", int64_t{t}}, {"b", int64_t{i}}, {"ms", int64_t{i % 50 == 0 ? 2 : 0}}};
        auto s = d.getScript(i % 50 == 0 ? "usr/sleep" : "usr/add");
        if (!s.ok()) {
          wrong++;
          continue;
        }
        auto r = s->main(in, true).value;
        if (i % 50 != 0 && *r.find("sum") != codec::Value(int64_t{t + i + 100})) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(d.mainInuse(), 0);
  EXPECT_EQ(Run("usr/calls"), codec::Value(codec::Map{{"calls", int64_t{kThreads * (kCalls - kCalls / 50)}}}));
}

TEST(NativeConvert, ValuesKeepTheirKindsBothWays) {
  codec::Value v = codec::Map{{"n", 1}, {"d", 1.5}, {"t", "x"}, {"b", codec::Bytes("\x01")},
                              {"l", codec::List{true, nullptr}}, {"m", codec::Map{{"k", int64_t{-2}}}}};
  plugin::Value p = ToPlugin(v);
  EXPECT_TRUE(p.find("n")->is_int());
  EXPECT_TRUE(p.find("d")->is_double());
  EXPECT_TRUE(p.find("b")->is_bytes());
  EXPECT_EQ(ToHost(p), v);

  // A plug-in's function comes back as itself.
  plugin::Value f = plugin::Function([](const plugin::List& a) { return plugin::Value(a.at(0).as_int() * 2); });
  codec::Value hf = ToHost(f);
  ASSERT_TRUE(hf.is_function());
  EXPECT_EQ(static_cast<const PluginFunction&>(*hf.as_function()).Call({21}), codec::Value(42));
  EXPECT_EQ(ToPlugin(hf), f);
}

// The engine's install step: the library loaded from the bytes, "json" run on the fetched
// configuration, "public" on the configuration "json" made; a failed step prints its own line
// and leaves nothing to install.
TEST(NativeEngine, InstallRunsJsonThenPublicAndNamesTheStepThatFailed) {
  testsupport::TempDir dir;
  auto engine = NewEngine(plugin::BuiltinModule{}, plugin::Map{});
  EXPECT_EQ(engine->type(), ScriptType::scriptNative);
  std::vector<std::string> printed;
  const std::function<void(const std::string&)> print = [&](const std::string& l) { printed.push_back(l); };
  auto install = [&](const std::string& bytes, codec::Value given, script::Installed& next, codec::Value& pub) {
    auto session = db::DBOperate::DBOperateForInit({});
    session->Json = std::move(given);
    return engine->Install({bytes, session, ScriptType::scriptNone, dir.path(), print}, next, pub);
  };
  {
    script::Installed next;
    codec::Value pub;
    ASSERT_TRUE(install(Bytes(TESTPLUGIN_steps), codec::Map{{"n", 1.0}}, next, pub)) << printed.at(0);
    EXPECT_EQ(next.type, ScriptType::scriptNative);
    ASSERT_TRUE(next.native);
    EXPECT_EQ(next.config, codec::Value(codec::Map{{"n", 1.0}, {"made", "by json"}}));
    EXPECT_EQ(pub, codec::Value(codec::Map{{"player:", codec::List{"bag"}}}));
    EXPECT_TRUE(printed.empty());
  }
  struct {
    std::string bytes;
    codec::Value given;
    std::string line;  // the whole line, or its start when the loader's own error text follows
    bool whole;
  } cases[] = {
      {"\x7f" "ELF but not a library", {}, "compileNative err:", false},
      {Bytes(TESTPLUGIN_only_public), {}, "nativep get not found json", true},
      {Bytes(TESTPLUGIN_steps), codec::Map{{"fail", "json"}}, "protectNativeFunc json errpanic: json refused", true},
      {Bytes(TESTPLUGIN_steps), codec::Map{{"fail", "public"}}, "protectNativeFunc public errpanic: public refused",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    printed.clear();
    script::Installed next;
    codec::Value pub;
    EXPECT_FALSE(install(c.bytes, c.given, next, pub));
    ASSERT_EQ(printed.size(), 1u);
    if (c.whole) EXPECT_EQ(printed[0], c.line);
    else EXPECT_EQ(printed[0].rfind(c.line, 0), 0u) << printed[0];
    EXPECT_FALSE(next.native);
  }
}

}  // namespace
}  // namespace quorbex::api::native
