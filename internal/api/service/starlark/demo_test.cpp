// The demo bundle in Starlark, compiled as operators compile it, on an in-memory store standing in
// for the db nodes: the loader's install, a login, a watch and the gold commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/api/db/dboperate.h"
#include "internal/api/db/raise.h"
#include "internal/api/service/script/scripttype.h"
#include "tests/support/memstore.h"
#include "internal/api/service/starlark/engine.h"
#include "internal/api/service/starlark/register.h"
#include "starlark/compile/compile.h"

namespace quorbex::api::starlark {
namespace {

using codec::Value;
using namespace modbridge;

using Store = testsupport::MemStore;

std::shared_ptr<Input> Session(Store& store, std::string uid, codec::Map requ = {}) {
  return testsupport::MemStoreSession(store, std::move(uid), std::move(requ));
}

// The steps share one instance and one store, so their order matters: login sets 100, adding 5
// gives 105, the refused spend of 500 leaves 105, and spending 5 returns it to 100.
TEST(StarlarkDemo, TheDemoBundlePlays) {
  // The bundle is read from the source tree, so a run without this variable fails rather than
  // skips.
  const char* dir = std::getenv("QUORBEX_SOURCE_DIR");
  ASSERT_NE(dir, nullptr);
  std::ifstream f(std::string(dir) + "/internal/api/service/starlark/testdata/demo.star");
  std::stringstream text;
  text << f.rdbuf();
  auto bytes = sl::CompileStarlark(text.str(), sl::CompileOptions{});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  ASSERT_EQ(api::script::testScriptType(bytes.value()), api::script::ScriptType::scriptStarlark);

  api::script::Installed next;
  codec::Value pub;
  std::string printed;
  ASSERT_TRUE(InstallStarlark(Env{}, bytes.value(), db::DBOperate::DBOperateForInit({}), next, pub,
                              [&](const std::string& l) { printed += l; }))
      << printed;
  EXPECT_EQ(pub, Value(codec::Map{{"player:", Value(codec::List{"gold"})}}));
  api::script::Instance& inst = *next.first;
  Store store;
  // Looks the module up and runs it on the shared instance. With haveRet false the result is not
  // converted, so the returned value stays empty.
  auto call = [&](const std::string& module, std::shared_ptr<Input> in, bool haveRet = true) {
    auto m = inst.GetMain(module);
    EXPECT_TRUE(m.ok()) << m.error().text();
    auto r = inst.Main(*m.value(), in, haveRet);
    EXPECT_FALSE(r.error) << r.error.text();
    return r.value;
  };
  const std::string uid = "player:1";
  call("login", Session(store, uid), false);
  // Reads the stored field directly, where the gold is text, while the commands return it as a
  // number.
  auto stored = [&] { return store[std::make_pair(uid, std::string("gold"))]["g"]; };
  EXPECT_EQ(stored(), "100");
  call("login", Session(store, uid), false);  // a second login keeps the gold
  EXPECT_EQ(call("usr/add", Session(store, uid, {{"n", 5.0}})), Value(codec::Map{{"gold", 105}}));
  // A raised user error is no script error: Main lets it through as a C++ exception, so it has to
  // be caught here instead of read from `r.error`.
  try {
    (void)call("usr/spend", Session(store, uid, {{"n", 500.0}}));
    FAIL() << "spent gold the player does not have";
  } catch (const db::RaisedUserError& e) {
    EXPECT_EQ(e.record().Code, 7);
  }
  EXPECT_EQ(call("usr/spend", Session(store, uid, {{"n", 5.0}})), Value(codec::Map{{"gold", 100}}));
  EXPECT_EQ(call("usr/gold", Session(store, uid)),
            Value(codec::Map{{"gold", 100}, {"greeting", "hello from the demo bundle"}}));
  // The session belongs to player:2 but WATCHUID names player:1, so the expected uid and gold are
  // those of the watched player.
  auto w = Session(store, "player:2");
  w->WATCHUID = uid;
  EXPECT_EQ(call("watch", w), Value(codec::Map{{"uid", uid}, {"gold", 100}}));
}

}  // namespace
}  // namespace quorbex::api::starlark
