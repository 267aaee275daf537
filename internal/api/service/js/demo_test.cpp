// The demo bundle on an in-memory store standing in for the db nodes: the loader's calls, a login,
// a watch and the gold commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/api/db/raise.h"
#include "internal/api/service/hostbind/configview.h"
#include "internal/api/service/js/engine.h"
#include "internal/api/service/script/scripttype.h"
#include "tests/support/memstore.h"

namespace quorbex::api::js {
namespace {

using codec::Value;
using namespace modbridge;

using Store = testsupport::MemStore;

// The store is taken by reference, so sessions made one after another work on the same data and a
// later call sees what an earlier one wrote.
std::shared_ptr<Input> Session(Store& store, std::string uid, codec::Map requ = {}) {
  return testsupport::MemStoreSession(store, std::move(uid), std::move(requ));
}

// One instance and one store serve the whole test, so the order of the steps matters: the gold
// goes from 100 at login to 105 after the add, stays there when the spend of 500 is refused, and
// returns to 100 after the spend of 5.
TEST(JsDemo, TheDemoBundlePlays) {
  const char* src = std::getenv("QUORBEX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream f(std::string(src) + "/internal/api/service/js/testdata/demo.js");
  std::stringstream text;
  text << f.rdbuf();
  std::string bundle = text.str();
  // A stream on a file that did not open reads as empty text, so this is also the check that the
  // bundle was found.
  ASSERT_FALSE(bundle.empty());
  ASSERT_EQ(api::script::testScriptType(bundle), api::script::ScriptType::scriptJS);
  auto program = CompileJS(&bundle);
  ASSERT_TRUE(program.ok()) << program.error().text();
  auto first = Instance::New(*program, {});
  ASSERT_TRUE(first.ok()) << first.error().text();
  Instance& inst = **first;
  Store store;

  // What the loader does with a new bundle: its configuration and its public keys.
  auto json = inst.Protect(inst.GetMain("json").value(), Session(store, ""));
  ASSERT_TRUE(json.ok()) << json.error().text();
  (*program)->SetConfig(hostbind::MakeConfigView(*json));
  auto pub = inst.Protect(inst.GetMain("public").value(), Session(store, ""));
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, Value(codec::Map{{"player:", Value(codec::List{"gold"})}}));

  // Main copies the program's configuration into the input, so SetConfig has to come before the
  // first use of this helper. The lambda returns a value, which rules out ASSERT macros inside it.
  auto call = [&](const std::string& module, std::shared_ptr<Input> in, bool haveRet = true) {
    auto m = inst.GetMain(module);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return inst.Main(m.value(), in, haveRet);
  };
  const std::string uid = "player:1";
  ASSERT_TRUE(call("login", Session(store, uid), false).ok());
  // Looks the row up anew each time, past the script, so it shows what was really stored.
  auto stored = [&] { return store[std::make_pair(uid, std::string("gold"))]["g"]; };
  EXPECT_EQ(stored(), "100");
  ASSERT_TRUE(call("login", Session(store, uid), false).ok());  // a second login keeps the gold
  EXPECT_EQ(call("usr/add", Session(store, uid, {{"n", 5.0}})).value(), Value(codec::Map{{"gold", 105}}));
  // An error the host raises during a script's call leaves Main as a C++ exception, not as an
  // Error in the result.
  try {
    (void)call("usr/spend", Session(store, uid, {{"n", 500.0}}));
    FAIL() << "spent gold the player does not have";
  } catch (const db::RaisedUserError& e) {
    EXPECT_EQ(e.record().Code, 7);
  }
  // 105 - 5 = 100 also proves that the refused spend took nothing.
  EXPECT_EQ(call("usr/spend", Session(store, uid, {{"n", 5.0}})).value(), Value(codec::Map{{"gold", 100}}));
  EXPECT_EQ(call("usr/gold", Session(store, uid)).value(),
            Value(codec::Map{{"gold", 100}, {"greeting", "hello from the demo bundle"}}));
  // The session belongs to player:2, but the gold reported must be that of the watched player:1.
  auto w = Session(store, "player:2");
  w->WATCHUID = uid;
  EXPECT_EQ(call("watch", w).value(), Value(codec::Map{{"uid", uid}, {"gold", 100}}));
}

}  // namespace
}  // namespace quorbex::api::js
