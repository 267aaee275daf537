#include "internal/api/service/script/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <map>
#include <thread>
#include <vector>

namespace quorbex::api::script {
namespace {

using enum ScriptType;

// An engine instance that knows the modules "a" and "b", counts its builds and drops, and notices
// when two requests use it at once.
struct Counters {
  std::atomic<int> built{0}, dropped{0}, overlaps{0};
};

class FakeInstance : public Instance {
 public:
  struct Fn : MainFunc {
    std::string module;
  };
  FakeInstance(int id, Counters* c, codec::Value config) : id_(id), c_(c), config_(std::move(config)) {
    c_->built++;
  }
  ~FakeInstance() override { c_->dropped++; }

  Result<MainFunc*> GetMain(const std::string& name) override {
    if (name != "a" && name != "b") return Error("CodeNoFoundModule" + name);
    auto& fn = cache_[name];
    fn.module = name;
    return static_cast<MainFunc*>(&fn);
  }
  MainResult Main(MainFunc& fn, const std::shared_ptr<modbridge::Input>& in, bool haveRet) override {
    if (busy_.exchange(true)) c_->overlaps++;
    if (in->UID == "hog") {  // runs out of its memory bound
      spent_ = true;
      busy_ = false;
      return {codec::Value(), Error("script memory limit exceeded (1 MiB)")};
    }
    in->Json = config_;
    ++runs_;
    codec::Map m{{"id", int64_t{id_}}, {"module", static_cast<Fn&>(fn).module}, {"runs", int64_t{runs_}}};
    busy_ = false;
    if (!haveRet) return {};
    return {codec::Value(std::move(m)), Error()};
  }
  bool Spent() const override { return spent_; }

 private:
  bool spent_ = false;
  int id_;
  Counters* c_;
  codec::Value config_;
  std::atomic<bool> busy_{false};
  int64_t runs_ = 0;
  std::map<std::string, Fn> cache_;
};

class FakeNative : public NativeProgram {
 public:
  struct Entry : NativeEntry {
    std::string name;
    MainResult Call(const std::shared_ptr<modbridge::Input>& in, bool) const override {
      return {codec::Value(codec::Map{{"entry", name}}), Error()};
    }
  };
  FakeNative() {
    entries_["usr/add"].name = "usr/add";
  }
  const NativeEntry* Find(std::string_view name) const override {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

Installed PoolInstall(ScriptType t, Counters* c, std::atomic<bool>* buildFails = nullptr) {
  Installed in;
  in.type = t;
  in.config = codec::Value(codec::Map{{"cfg", scriptType2string(t)}});
  auto next = std::make_shared<std::atomic<int>>(1);
  codec::Value cfg = in.config;
  in.build = [c, next, cfg, buildFails]() -> Result<std::unique_ptr<Instance>> {
    if (buildFails && *buildFails) return Error("factory threw");
    return std::unique_ptr<Instance>(new FakeInstance((*next)++, c, cfg));
  };
  in.first = std::make_unique<FakeInstance>(0, c, in.config);
  return in;
}

Installed NativeInstall() {
  Installed in;
  in.type = scriptNative;
  in.native = std::make_shared<FakeNative>();
  return in;
}

int64_t IdOf(const MainResult& r) { return r.value.find("id")->as_int(); }

struct DispatchTest : testing::Test {
  std::vector<std::string> lines;
  Counters c;
  Dispatch d{Dispatch::Options{.diag = [this](const std::string& l) { lines.push_back(l); },
                               .installPoll = std::chrono::milliseconds(5)}};
  std::shared_ptr<modbridge::Input> in = std::make_shared<modbridge::Input>();
};

TEST_F(DispatchTest, NothingInstalledRefusesEveryModule) {
  for (const char* m : {"a", "usr/add", ""}) {
    auto r = d.getScript(m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "not support script type");
  }
  EXPECT_EQ(d.mainInuse(), 0);
  EXPECT_EQ(d.mainType(), scriptNone);
}

TEST_F(DispatchTest, PoolGrowsOnDemandAndLendsLastReturnedFirst) {
  d.Install(PoolInstall(scriptLua, &c));
  EXPECT_EQ(d.FreeCount(scriptLua), 1u);
  auto a = d.getScript("a");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(lines.empty());  // the loader's first instance serves the first request
  auto b = d.getScript("b");   // the list is empty now: one build, announced with the lent count
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "will new luaData,now inuseNum: 1");
  EXPECT_EQ(d.mainInuse(), 2);

  EXPECT_EQ(IdOf(a->main(in, true)), 0);
  EXPECT_EQ(in->Json, codec::Value(codec::Map{{"cfg", "scriptLua"}}));
  EXPECT_EQ(IdOf(b->main(in, true)), 1);
  EXPECT_TRUE(b->main(in, false).value.is_null());
  b->Return();
  a->Return();
  EXPECT_EQ(d.mainInuse(), 0);
  EXPECT_EQ(d.FreeCount(scriptLua), 2u);

  auto again = d.getScript("b");  // a went back last
  ASSERT_TRUE(again.ok());
  auto r = again->main(in, true);
  EXPECT_EQ(IdOf(r), 0);
  EXPECT_EQ(r.value.find("runs")->as_int(), 2);  // script state stays in the instance
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(DispatchTest, TrimLetsGoOfInstancesNoRequestTookSinceTheLastLook) {
  d.Install(PoolInstall(scriptJS, &c));
  // Five lent at once (four built), all given back: the list holds 0 (given back last) to 4.
  std::vector<Lease> lent;
  for (int n = 0; n < 5; ++n) lent.push_back(std::move(d.getScript("a").value()));
  for (auto it = lent.rbegin(); it != lent.rend(); ++it) it->Return();
  ASSERT_EQ(d.FreeCount(scriptJS), 5u);
  EXPECT_EQ(d.TrimIdle(scriptJS, 1), 0u) << "the first look only notes what is idle from now on";
  // One request takes and gives back one instance: four stayed idle for the whole period.
  { auto a = d.getScript("a"); ASSERT_TRUE(a.ok()); EXPECT_EQ(IdOf(a->main(in, true)), 0); }
  EXPECT_EQ(d.TrimIdle(scriptLua, 0), 0u) << "not the installed type";
  EXPECT_EQ(d.TrimIdle(scriptJS, 2), 3u) << "down to the two it keeps";
  EXPECT_EQ(c.dropped, 3);
  ASSERT_EQ(d.FreeCount(scriptJS), 2u);
  // The one in use stayed, and it is lent first; the longest idle went.
  auto a = d.getScript("a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(IdOf(a->main(in, true)), 0);
  a->Return();
  EXPECT_EQ(d.TrimIdle(scriptJS, 0), 1u) << "one taken in the period: the other went";
  EXPECT_EQ(d.FreeCount(scriptJS), 1u);
  EXPECT_EQ(d.TrimIdle(scriptJS, 0), 1u) << "idle for a whole period, and nothing kept";
  EXPECT_EQ(d.FreeCount(scriptJS), 0u);
  EXPECT_TRUE(d.getScript("b").ok()) << "an empty list builds again";
}

TEST_F(DispatchTest, ASpentInstanceIsDroppedAndReplaced) {
  d.Install(PoolInstall(scriptLua, &c));
  auto hog = std::make_shared<modbridge::Input>();
  hog->UID = "hog";
  {
    auto a = d.getScript("a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->main(hog, true).error.text(), "script memory limit exceeded (1 MiB)");
  }
  EXPECT_EQ(c.dropped.load(), 1);  // closed when given back, not put on the free list
  EXPECT_EQ(d.FreeCount(scriptLua), 0u);
  EXPECT_EQ(d.mainInuse(), 0);
  auto next = d.getScript("a");  // the next request gets a new instance
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(IdOf(next->main(in, true)), 1);
  EXPECT_EQ(lines, std::vector<std::string>{"will new luaData,now inuseNum: 0"});
  next->Return();
  EXPECT_EQ(d.FreeCount(scriptLua), 1u);
}

TEST_F(DispatchTest, FailedLookupGivesTheInstanceBack) {
  d.Install(PoolInstall(scriptJS, &c));
  auto r = d.getScript("missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "CodeNoFoundModulemissing");
  EXPECT_EQ(d.mainInuse(), 0);
  EXPECT_EQ(d.FreeCount(scriptJS), 1u);
  EXPECT_EQ(c.built.load(), 1);
}

TEST_F(DispatchTest, FailedBuildLendsNothing) {
  std::atomic<bool> fails{true};
  d.Install(PoolInstall(scriptStarlark, &c, &fails));
  auto first = d.getScript("a");
  ASSERT_TRUE(first.ok());
  auto r = d.getScript("a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "GetScriptFail");  // the build's own error is not passed on
  EXPECT_EQ(lines, std::vector<std::string>{"will new starlarkData,now inuseNum: 1"});
  EXPECT_EQ(d.mainInuse(), 1);
  fails = false;
  EXPECT_TRUE(d.getScript("a").ok());  // a later build may succeed
}

TEST_F(DispatchTest, BuildThatThrowsIsAFailedBuild) {
  Installed i = PoolInstall(scriptJS, &c);
  i.build = []() -> Result<std::unique_ptr<Instance>> { throw std::runtime_error("boom"); };
  d.Install(std::move(i));
  auto first = d.getScript("a");
  auto r = d.getScript("a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "GetScriptFail");
  first->Return();
  EXPECT_EQ(d.mainInuse(), 0);
}

TEST_F(DispatchTest, NativeEntriesAreCountedAndLookedUpByName) {
  d.Install(NativeInstall());
  auto missing = d.getScript("usr/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "not found module");
  EXPECT_EQ(d.mainInuse(), 0);
  {
    auto s = d.getScript("usr/add");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->type(), scriptNative);
    EXPECT_EQ(d.mainInuse(), 1);
    EXPECT_EQ(*s->main(in, false).value.find("entry"), codec::Value("usr/add"));
  }  // the lease's end gives it back
  EXPECT_EQ(d.mainInuse(), 0);
  EXPECT_EQ(d.getInstance(scriptNative), nullptr);
}

TEST_F(DispatchTest, LeaseReturnsExactlyOnce) {
  d.Install(PoolInstall(scriptJS, &c));
  auto r = d.getScript("a");
  Lease l = std::move(r.value());
  Lease moved = std::move(l);
  EXPECT_FALSE(l.lent());
  l.Return();  // an empty lease gives nothing back
  EXPECT_EQ(d.mainInuse(), 1);
  d.putScript(moved);
  moved.Return();
  EXPECT_EQ(d.mainInuse(), 0);
  EXPECT_EQ(d.FreeCount(scriptJS), 1u);
  Lease other = std::move(d.getScript("a").value());
  other = Lease();  // assigning over a lent lease gives it back
  EXPECT_EQ(d.mainInuse(), 0);
}

TEST_F(DispatchTest, InstallWaitsForLentInstancesAndReplacesEverything) {
  d.Install(PoolInstall(scriptJS, &c));
  auto extra = d.getScript("a");
  auto held = d.getScript("a");  // two instances now: both go with the install
  extra->Return();
  std::atomic<bool> done{false};
  std::thread installer([&] {
    d.Install(NativeInstall());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(d.mainType(), scriptJS);
  auto meanwhile = d.getScript("b");  // served by the old bundle while the install waits
  ASSERT_TRUE(meanwhile.ok());
  meanwhile->Return();
  held->Return();
  installer.join();
  EXPECT_EQ(d.mainType(), scriptNative);
  EXPECT_EQ(c.dropped.load(), c.built.load());  // every old instance closed
  EXPECT_EQ(d.FreeCount(scriptJS), 0u);
  EXPECT_TRUE(d.Current()->ConfigFor(scriptJS).is_null());
  auto entry = d.getScript("usr/add");
  EXPECT_TRUE(entry.ok());

  Counters lua;
  Installed next = PoolInstall(scriptLua, &lua);
  EXPECT_FALSE(d.TryInstall(next)) << "a native entry is still lent";
}

// What changes with the bundle (the api's MD5 and key table) is the bundle's own: a lease sees
// the program, the configuration, the keys and the MD5 of one install, never a mix, while other
// threads install bundle after bundle.
TEST_F(DispatchTest, ALeaseSeesOneBundleWhole) {
  auto make = [](ScriptType t, Counters* c, const std::string& name) {
    Installed next = t == scriptNative ? NativeInstall() : PoolInstall(t, c);
    next.config = codec::Value(codec::Map{{"cfg", name}});
    next.publicKeys = {{"player:", {name}}};
    next.md5 = "md5-" + name;
    return next;
  };
  d.Install(make(scriptLua, &c, "first"));
  {
    auto s = d.getScript("a");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->bundle().md5, "md5-first");
    EXPECT_EQ(global::PublicKeysOf(*s->bundle().publicKeys, "player:1"), std::vector<std::string>{"first"});
  }
  std::atomic<bool> stop{false};
  std::thread installer([&] {
    for (int i = 0; !stop; ++i) {
      std::string name = std::to_string(i);
      d.Install(make(i % 2 ? scriptNative : scriptJS, &c, name));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto s = d.getScript(i % 2 ? "usr/add" : "a");
    if (!s.ok()) continue;  // the module of the other kind of bundle
    const InstalledBundle& b = s->bundle();
    EXPECT_EQ(b.type, s->type());
    const std::string name = b.config.find("cfg")->as_text();
    EXPECT_EQ(b.md5, "md5-" + name);
    EXPECT_EQ(global::PublicKeysOf(*b.publicKeys, "player:1"), std::vector<std::string>{name});
  }
  stop = true;
  installer.join();
  auto none = Dispatch().Current();
  EXPECT_EQ(none->type, scriptNone);
  EXPECT_TRUE(none->publicKeys->empty());
  EXPECT_TRUE(none->md5.empty());
}

// Holds builds until it is opened, and counts how many have started. Every wait is bounded, so a
// dispatch that serialises builds fails the test instead of hanging it.
struct Gate {
  static constexpr auto kBound = std::chrono::seconds(20);
  std::mutex m;
  std::condition_variable cv;
  int started = 0, waiting = 0, mostWaiting = 0;
  bool open = false;

  // In a build: true once the gate is opened.
  bool Pass() {
    std::unique_lock lk(m);
    ++started;
    mostWaiting = std::max(mostWaiting, ++waiting);
    cv.notify_all();
    bool opened = cv.wait_for(lk, kBound, [&] { return open; });
    --waiting;
    return opened;
  }
  bool WaitStarted(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kBound, [&] { return started >= n; });
  }
  void Open() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

// A pool bundle whose configuration names it (tag) and whose builds pass the gate first.
Installed GatedInstall(ScriptType t, Counters* c, const std::string& tag, Gate* gate) {
  Installed in;
  in.type = t;
  in.config = codec::Value(codec::Map{{"cfg", tag}});
  auto next = std::make_shared<std::atomic<int>>(1);
  codec::Value cfg = in.config;
  in.build = [c, next, cfg, gate]() -> Result<std::unique_ptr<Instance>> {
    if (!gate->Pass()) return Error("the gate stayed shut");
    return std::unique_ptr<Instance>(new FakeInstance((*next)++, c, cfg));
  };
  in.first = std::make_unique<FakeInstance>(0, c, in.config);
  return in;
}

// Requests that find the free list empty build side by side, and meanwhile a request that finds an
// idle instance takes it and gives it back without waiting for them.
TEST_F(DispatchTest, BuildsRunSideBySideAndDoNotHoldUpTakes) {
  constexpr int kBuilds = 4;
  Gate gate;
  d.Install(GatedInstall(scriptJS, &c, "js", &gate));
  auto first = d.getScript("a");  // the free list is empty from here on
  ASSERT_TRUE(first.ok());
  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < kBuilds; ++i) {
    requests.push_back(std::async(std::launch::async, [&] {
      auto s = d.getScript("b");
      if (!s.ok()) return s.error().text();
      auto input = std::make_shared<modbridge::Input>();
      return s->main(input, true).value.find("module")->as_text();
    }));
  }
  bool allStarted = gate.WaitStarted(kBuilds);
  if (allStarted) {
    first->Return();
    EXPECT_EQ(d.FreeCount(scriptJS), 1u);
    auto again = d.getScript("a");  // the idle instance, while every build still waits
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(IdOf(again->main(in, true)), 0);
  }
  gate.Open();
  for (auto& r : requests) EXPECT_EQ(r.get(), "b");
  EXPECT_TRUE(allStarted) << "only " << gate.started << " builds started before the first ended";
  EXPECT_EQ(gate.mostWaiting, kBuilds);
  EXPECT_EQ(c.built.load(), 1 + kBuilds);
  // Each line counts the lent instances and the builds already under way, as one build after
  // another would have.
  std::vector<std::string> want;
  for (int i = 1; i <= kBuilds; ++i) want.push_back("will new jsData,now inuseNum: " + std::to_string(i));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, want);
  EXPECT_EQ(d.mainInuse(), 0);
  EXPECT_EQ(d.FreeCount(scriptJS), size_t{1 + kBuilds});
}

// An install does not wait for a build under way, and the instance that build made belongs to the
// bundle it replaced: it is closed, never lent nor put on the new free list, and the request that
// started it is served by the new bundle instead.
TEST_F(DispatchTest, InstallDuringABuildNeverLendsTheOldBundle) {
  struct Case {
    ScriptType next;
    std::string module;  // the old bundle's instances know only "a" and "b"
    std::string want;    // what the waiting request gets
  };
  const Case cases[] = {
      {scriptJS, "a", "cfg scriptJS"},  // the old bundle's configuration says "old"
      {scriptLua, "b", "cfg scriptLua"},
      {scriptNative, "usr/add", "entry usr/add"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(scriptType2string(tc.next));
    Gate gate;
    Counters old, fresh;
    d.Install(GatedInstall(scriptJS, &old, "old", &gate));
    auto first = d.getScript("a");
    ASSERT_TRUE(first.ok());
    auto request = std::async(std::launch::async, [&] {
      auto s = d.getScript(tc.module);
      if (!s.ok()) return s.error().text();
      auto input = std::make_shared<modbridge::Input>();
      MainResult r = s->main(input, true);
      if (s->type() == scriptNative) return "entry " + r.value.find("entry")->as_text();
      return "cfg " + input->Json.find("cfg")->as_text();
    });
    bool building = gate.WaitStarted(1);
    first->Return();  // nothing is lent now; one build is under way
    Installed next = tc.next == scriptNative ? NativeInstall() : PoolInstall(tc.next, &fresh);
    auto install = std::async(std::launch::async, [&] { return d.TryInstall(next); });
    bool swapped = install.wait_for(Gate::kBound) == std::future_status::ready;
    gate.Open();
    EXPECT_TRUE(building);
    EXPECT_TRUE(swapped) << "the install waited for the build";
    EXPECT_TRUE(install.get());
    EXPECT_EQ(request.get(), tc.want);
    EXPECT_EQ(d.mainType(), tc.next);
    EXPECT_EQ(d.mainInuse(), 0);
    EXPECT_EQ(old.built.load(), 2);  // the first and the one the gate held
    EXPECT_EQ(old.dropped.load(), 2);
    if (tc.next != scriptNative) {
      EXPECT_EQ(d.FreeCount(tc.next), 1u);  // only the new first instance, which served the request
      EXPECT_EQ(fresh.built.load(), 1);
    }
    d.Install(Installed{});
    EXPECT_EQ(fresh.dropped.load(), fresh.built.load());
  }
}

// Requests on many threads while installs swap between a pool type and a native bundle: no
// instance serves two requests at once, every lease comes back, and nothing leaks. An install
// waits until nothing is lent, which busy workers would put off for ever, so the workers hold
// back while one is announced (requests already started still race with it).
TEST_F(DispatchTest, ConcurrentRequestsAndInstalls) {
  d.Install(PoolInstall(scriptJS, &c));
  std::atomic<bool> stop{false}, installing{false};
  std::atomic<int64_t> served{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      auto input = std::make_shared<modbridge::Input>();
      while (!stop) {
        if (installing) {
          std::this_thread::yield();
          continue;
        }
        auto s = d.getScript(t % 2 ? "a" : "usr/add");
        if (!s.ok()) continue;
        s->main(input, true);
        served++;
        if (t % 3 == 0) s->Return();  // else the lease's end returns it
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    installing = true;
    d.Install(i % 2 ? PoolInstall(scriptJS, &c) : NativeInstall());
    installing = false;
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(c.overlaps.load(), 0);
  EXPECT_EQ(d.mainInuse(), 0);
  d.Install(Installed{});
  EXPECT_EQ(c.dropped.load(), c.built.load());
}

}  // namespace
}  // namespace quorbex::api::script
