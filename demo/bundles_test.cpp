// The demo game's four bundles (demo/bundle/main.js, main.lua, main.star compiled as operators
// compile it, and the native sample plug-in), each installed by the api's loader with the demo's
// main.json or with none, then played command by command on an in-memory store. Every engine must
// give the same results, errors included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/codec/json.h"
#include "internal/api/db/raise.h"
#include "internal/api/engines.h"
#include "internal/api/node.h"
#include "internal/api/service/loader.h"
#include "internal/api/service/script/dispatch.h"
#include "starlark/compile/compile.h"
#include "tests/support/memstore.h"
#include "tests/support/process.h"

namespace quorbex::demo {
namespace {

using codec::Value;

std::string Source(const std::string& rel) {
  const char* dir = std::getenv("QUORBEX_SOURCE_DIR");
  return testsupport::ReadFile(std::string(dir ? dir : ".") + "/" + rel);
}

std::string Bundle(const std::string& engine) {
  if (engine == "js") return Source("demo/bundle/main.js");
  if (engine == "lua") return Source("demo/bundle/main.lua");
  if (engine == "native") return testsupport::ReadFile(SAMPLE_bundle);
  auto b = starlark::CompileStarlark(Source("demo/bundle/main.star"), starlark::CompileOptions{});
  EXPECT_TRUE(b.ok()) << b.error().text();
  return b.ok() ? b.value() : std::string();
}

// Engines differ in how they carry numbers (doubles in JavaScript and Lua, integers in Starlark
// and native code); the game's results compare as JSON with every number as a double.
Value Plain(const Value& v) {
  if (v.is_int()) return Value(static_cast<double>(v.as_int()));
  if (v.is_map()) {
    codec::Map m;
    for (const auto& [k, e] : v.as_map()) m[k] = Plain(e);
    return Value(std::move(m));
  }
  if (v.is_list()) {
    codec::List l;
    for (const auto& e : v.as_list()) l.push_back(Plain(e));
    return Value(std::move(l));
  }
  return v;
}
Value Json(const std::string& text) {
  Value v;
  EXPECT_FALSE(codec::json::Unmarshal(text, v)) << text;
  return Plain(v);
}

struct Slept {
  int64_t ms;
  std::string ksuid, cmd;
  Value obj;
};

class DemoBundles : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    node_ = new api::ApiNode();
    api::AddEngines(*node_);
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  void Install(const std::string* mainJson) {
    api::service::LoaderOptions o;
    o.nativeDir = native_.path();
    o.print = [this](const std::string& l) { printed_ += l + "\n"; };
    api::service::Loader loader(*node_, std::move(o));
    ASSERT_TRUE(loader.Install(Bundle(GetParam()), mainJson, -1, "demo-" + GetParam())) << printed_;
  }

  struct Outcome {
    Value value;             // what main returned (numbers as doubles)
    int64_t code = 0;        // the Throw's code, 0 when none
    std::string error;       // the Throw's text, or the run's error
  };
  Outcome Run(const std::string& module, const std::string& uid, codec::Map requ = {},
              const std::string& watch = "") {
    auto in = testsupport::MemStoreSession(store_, uid, std::move(requ));
    in->WATCHUID = watch;
    in->Sleep = [this](int64_t ms, const std::string& ksuid, const std::string& cmd, const Value& obj) {
      slept_.push_back({ms, ksuid, cmd, Plain(obj)});
    };
    Outcome out;
    auto s = node_->dispatch().getScript(module);
    if (!s.ok()) {
      out.error = s.error().text();
      return out;
    }
    try {
      // "login" is run for its writes alone, as the api runs it.
      auto r = s.value().main(in, module != "login");
      out.value = Plain(r.value);
      if (r.error) out.error = r.error.text();
    } catch (const api::db::RaisedUserError& e) {
      out.code = e.record().Code;
      out.error = e.record().Error;
    }
    return out;
  }
  std::string Stored(const std::string& id, const std::string& key, const std::string& sub) {
    return store_[{id, key}][sub];
  }

  testsupport::TempDir native_;
  testsupport::MemStore store_;
  std::vector<Slept> slept_;
  std::string printed_;
  static api::ApiNode* node_;
};
api::ApiNode* DemoBundles::node_;

const std::string kMainJson = R"({"greeting": "hello from the demo bundle", "startCoins": 100, "laterMs": 1500})";
const std::string kPlayer = "player:1";

TEST_P(DemoBundles, PlaysTheGame) {
  ASSERT_NO_FATAL_FAILURE(Install(&kMainJson));
  Outcome login = Run("login", kPlayer);
  EXPECT_TRUE(login.error.empty()) << login.error;
  EXPECT_EQ(Stored(kPlayer, "gold", "g"), "100");
  store_[{kPlayer, "gold"}]["g"] = "40";
  Run("login", kPlayer);  // a known player keeps its gold
  EXPECT_EQ(Stored(kPlayer, "gold", "g"), "40");

  struct Step {
    const char* module;
    codec::Map requ;
    const char* want;  // the result as JSON, or empty when the step must throw
    int64_t code;
    const char* error;
  };
  const Step steps[] = {
      {"usr/gold", {}, R"({"gold": 40, "greeting": "hello from the demo bundle"})", 0, ""},
      {"usr/add", {{"n", 5.0}}, R"({"gold": 45})", 0, ""},
      {"usr/add", {{"n", 2.9}}, R"({"gold": 47})", 0, ""},  // whole gold only, rounded down
      {"usr/add", {{"n", "3"}}, R"({"gold": 50})", 0, ""},  // a text of digits counts
      {"usr/add", {}, "", 1, "bad amount"},
      {"usr/add", {{"n", 0.0}}, "", 1, "bad amount"},
      {"usr/add", {{"n", -4.0}}, "", 1, "bad amount"},
      {"usr/add", {{"n", "lots"}}, "", 1, "bad amount"},
      {"usr/spend", {{"n", 51.0}}, "", 7, "no gold"},
      {"usr/spend", {}, "", 7, "no gold"},
      {"usr/spend", {{"n", 50.0}}, R"({"gold": 0})", 0, ""},
      {"usr/spend", {{"n", 1.0}}, "", 7, "no gold"},
      {"later/bonus", {{"n", 7.0}}, R"({})", 0, ""},
      {"later/bonus", {{"n", 0.0}}, R"({})", 0, ""},  // nothing to pay
      {"usr/gold", {}, R"({"gold": 7, "greeting": "hello from the demo bundle"})", 0, ""},
      {"usr/later", {{"n", -1.0}}, "", 1, "bad amount"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.module) + " " + codec::json::Marshal(Value(s.requ)));
    Outcome o = Run(s.module, kPlayer, s.requ);
    if (*s.want) {
      EXPECT_EQ(o.code, 0) << o.error;
      EXPECT_TRUE(o.error.empty()) << o.error;
      EXPECT_EQ(o.value, Json(s.want));
    } else {
      EXPECT_EQ(o.code, s.code);
      EXPECT_EQ(o.error, s.error);
    }
  }
  EXPECT_TRUE(slept_.empty()) << "a refused later still asked the trigger";
}

TEST_P(DemoBundles, LaterAsksTheTriggerForTheBonus) {
  ASSERT_NO_FATAL_FAILURE(Install(&kMainJson));
  Outcome o = Run("usr/later", kPlayer, {{"n", 7.0}});
  ASSERT_TRUE(o.error.empty()) << o.error;
  ASSERT_EQ(slept_.size(), 1u);
  EXPECT_EQ(slept_[0].ms, 1500);
  EXPECT_EQ(slept_[0].cmd, "later/bonus");
  EXPECT_EQ(slept_[0].obj, Json(R"({"n": 7})"));
  EXPECT_FALSE(slept_[0].ksuid.empty());
  EXPECT_EQ(o.value, Json(R"({"bonus": 7, "inMs": 1500, "ksuid": ")" + slept_[0].ksuid + "\"}"));
}

TEST_P(DemoBundles, WatchAndClock) {
  ASSERT_NO_FATAL_FAILURE(Install(&kMainJson));
  store_[{kPlayer, "gold"}]["g"] = "12";
  EXPECT_EQ(Run("watch", "player:2", {}, kPlayer).value, Json(R"({"uid": "player:1", "gold": 12})"));
  EXPECT_EQ(Run("watch", "player:2", {}, "player:9").value, Json(R"({"uid": "player:9", "gold": 0})"));
  EXPECT_EQ(Run("watch", "player:2", {}, "world:clock").value, Json(R"({"uid": "world:clock"})"));
  // Other IDs are refused: the script bundles answer false; a native entry answers a map, which
  // would allow the watch, so it throws instead.
  Outcome other = Run("watch", "player:2", {}, "guild:1");
  if (GetParam() == "native") {
    EXPECT_EQ(other.error, "Not allow watch");
  } else {
    EXPECT_EQ(other.value, Value(false));
  }

  EXPECT_EQ(Run("cron/tick", "world:clock").value, Json(R"({"tick": 1})"));
  EXPECT_EQ(Run("cron/tick", "world:clock").value, Json(R"({"tick": 2})"));
  EXPECT_EQ(Stored("world:clock", "clock", "n"), "2");
}

// Without main.json (or with one that lacks settings) the bundle's own defaults hold.
TEST_P(DemoBundles, DefaultsWithoutConfiguration) {
  const std::string partial = R"({"startCoins": 0, "laterMs": "soon"})";
  for (const std::string* json : {static_cast<const std::string*>(nullptr), &partial}) {
    SCOPED_TRACE(json ? *json : "no main.json");
    store_.clear();
    slept_.clear();
    ASSERT_NO_FATAL_FAILURE(Install(json));
    Run("login", kPlayer);
    EXPECT_EQ(Run("usr/gold", kPlayer).value, Json(R"({"gold": 100, "greeting": "hello"})"));
    Run("usr/later", kPlayer, {{"n", 1.0}});
    ASSERT_EQ(slept_.size(), 1u);
    EXPECT_EQ(slept_[0].ms, 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DemoBundles, ::testing::Values("js", "lua", "starlark", "native"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorbex::demo
