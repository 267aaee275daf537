// The Lua engine inside the api, over real RPC against a real db node: a Lua bundle installed by
// the loader and served by "/call", "/login" and "/watch", a bundle that fails to install, and
// "/eval" for Lua text (the path of the trigger's "/lua").
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

#include "common/codec/json.h"
#include "common/proto/proto.h"
#include "common/rpc/blocking.h"
#include "common/rpc/dial.h"
#include "common/rpc/iopool.h"
#include "common/varflag/serialization.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/api/node.h"
#include "internal/api/service/builtins.h"
#include "internal/api/service/loader.h"
#include "internal/api/service/lua/register.h"
#include "internal/api/service/native/extensions.h"
#include "internal/api/service/script/dispatch.h"
#include "internal/api/service/server.h"
#include "internal/db/newdb/newdb.h"
#include "tests/support/process.h"

namespace quorbex::api::lua {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// One db process, one api node in this process and one RPC client serve the whole suite. A test
// installs a Lua bundle through the loader, then sends "/call", "/login", "/watch" or "/eval" over
// the client and checks the reply or the locks left in the db. The installed bundle stays on the
// node from one test to the next, so a test installs the bundle it needs first; stored data stays
// too, so tests that touch gold take a fresh ID from NewID.
class LuaApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    db_addr_ = new std::string("127.0.0.1:" + std::to_string(testsupport::FreePort()));
    api_addr_ = new std::string("127.0.0.1:" + std::to_string(testsupport::FreePort()));
    std::ostringstream out;
    // Runs before the db process starts, on the directory that process gets as its working
    // directory.
    ASSERT_FALSE(newdb::Reshard("", *db_addr_, false, out, dir_->path())) << out.str();
    const char* bin = std::getenv("QUORBEX_BINARY_DIR");
    Process::Options po;
    po.cwd = dir_->path();
    db_ = new Process({std::string(bin ? bin : "build") + "/bin/db", "-serviceAddr", *db_addr_}, po);
    ASSERT_TRUE(db_->wait_output("svr start " + *db_addr_, 20s)) << db_->output();
    // Separate pools for the node's db connections, its serving side and the test's client, so
    // that teardown can stop each once its own users have stopped.
    db_pool_ = new rpc::IoPool(1);
    api_pool_ = new rpc::IoPool(1);
    client_pool_ = new rpc::IoPool(1);
    node_ = new api::ApiNode();
    node_->fleet().Dial(*db_addr_, db_pool_->executors());
    // Far below the 20 s RPC limit in Eval, so an endless script comes back as a reply with its
    // log and not as a failed call.
    node_->SetEvalTimeout(1s);
    // The loader looks the engine up by the bundle's type; without this registration every Lua
    // bundle would be refused as "not support main type".
    node_->engines().Add(
        NewEngine({service::ScriptBuiltin(&node_->gateways()), api::native::PluginName2StructInterfaceHost()}));
    ASSERT_FALSE(node_->Configure({*api_addr_, "pwd", api_pool_->executors(), nullptr, 4}));
    api::service::ServeGRPC(*node_);
    client_ = new rpc::ClientPtr(rpc::ARPCDial(client_pool_->at(0).get_executor(), *api_addr_));
  }
  // Ends things from the outside in: the client, the serving side, the db connections, then the
  // pools they ran on. The node is deleted only after its pools have stopped, and the db process
  // after the node.
  static void TearDownTestSuite() {
    (*client_)->Stop();
    api::service::StopGRPC(*node_);
    if (auto n = node_->fleet().Nodes())
      for (auto& [a, c] : n->clients) c->Stop();
    client_pool_->Stop();
    api_pool_->Stop();
    db_pool_->Stop();
    delete client_;
    delete node_;
    delete db_;
    delete dir_;
  }

  // One install attempt through the loader; the lines it printed.
  static bool Install(const std::string& bundle, std::string& printed) {
    // The update files "main" and "json" stay null. That holds only because the order passed below
    // is -1: Install then neither reports with Put nor waits on Trace, and the polling task is not
    // started.
    api::service::LoaderOptions o;
    o.print = [&](const std::string& l) { printed += l + "\n"; };
    api::service::Loader loader(*node_, o);
    return loader.Install(bundle, nullptr, -1, "md5-lua");
  }
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  // QUORBEX_SOURCE_DIR has to be set, as it has no fallback.
  static void InstallDemo() {
    std::string printed;
    ASSERT_TRUE(Install(testsupport::ReadFile(std::string(std::getenv("QUORBEX_SOURCE_DIR")) +
                                              "/internal/api/service/lua/testdata/demo.lua"),
                        printed))
        << printed;
    ASSERT_EQ(node_->dispatch().mainType(), api::script::ScriptType::scriptLua);
  }

  // "/call": the reply body as JSON text.
  static std::string Call(const std::string& cmd, const std::string& uid, const codec::Map& body = {}) {
    proto::CallRequ req;
    req.UID = uid;
    req.Cmd = cmd;
    req.Body.assign(serialization::Marshal(body).value());
    proto::CallResp resp;
    // Failures come back as text too, so a comparison in a test shows the reason in place of the
    // expected JSON.
    if (Error e = rpc::CallBlocking(*client_, "/call", req, resp, 20s)) return "call failed: " + e.text();
    codec::Value v;
    if (Error e = serialization::Unmarshal(std::string(resp.Body.str()), v)) return "undecodable: " + e.text();
    std::string out;
    codec::json::Encode(out, v);
    return out;
  }
  static std::string Eval(const std::string& src) {
    proto::EvalRequ req;
    req.Lua = src;
    proto::EvalResp resp;
    if (Error e = rpc::CallBlocking(*client_, "/eval", req, resp, 20s)) return "eval failed: " + e.text();
    return resp.Log;
  }
  // The process ID keeps separate runs apart and the counter the calls within one, as in
  // "player:lua4242-0" and then "player:lua4242-1".
  static std::string NewID() {
    static int n = 0;
    return "player:lua" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  }
  // Whether a new session locks (uid, gold) well within the db node's lock time-out.
  static bool LocksAtOnce(const std::string& uid) {
    // The lock is tried on another thread so that the wait can be bounded. After a time-out the
    // future's destructor still waits for the task, so a held lock makes the failure slow but
    // leaves no thread running.
    auto f = std::async(std::launch::async, [uid] {
      auto s = db::DBOperate::DBOperateForInflux(node_->links());
      db::SessionOwner own(s);
      s->GetSubValAll(uid, "gold");
      s->GetAndLock();
    });
    return f.wait_for(5s) == std::future_status::ready;
  }

  // Static because the suite's set-up runs without a fixture object; pointers so that the teardown
  // decides the order in which things end.
  static testsupport::TempDir* dir_;
  static std::string *db_addr_, *api_addr_;
  static Process* db_;
  static rpc::IoPool *db_pool_, *api_pool_, *client_pool_;
  static rpc::ClientPtr* client_;
  static api::ApiNode* node_;
};
testsupport::TempDir* LuaApi::dir_;
std::string *LuaApi::db_addr_, *LuaApi::api_addr_;
Process* LuaApi::db_;
rpc::IoPool *LuaApi::db_pool_, *LuaApi::api_pool_, *LuaApi::client_pool_;
rpc::ClientPtr* LuaApi::client_;
api::ApiNode* LuaApi::node_;

TEST_F(LuaApi, TheDemoBundlePlays) {
  InstallDemo();
  const std::string uid = NewID();
  proto::LoginRequ login;
  login.UID = uid;
  for (int k = 0; k < 2; ++k) {  // the second login keeps the gold of the first
    proto::LoginResp resp;
    ASSERT_FALSE(rpc::CallBlocking(*client_, "/login", login, resp, 20s));
    EXPECT_EQ(resp.Error, "");
    ASSERT_TRUE(resp.Get && resp.Get->KeySub.count("gold"));
    EXPECT_EQ(resp.Get->KeySub.at("gold")->SubVal.at("g"), "100");
  }
  EXPECT_EQ(Call("add", uid, {{"n", 5}}), R"({"Resp":{"gold":105}})");
  EXPECT_NE(Call("add", uid, {{"n", 0}}).find(R"("Code":1)"), std::string::npos);
  std::string refused = Call("spend", uid, {{"n", 500}});
  EXPECT_NE(refused.find(R"("Code":7)"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"("Error":"no gold")"), std::string::npos) << refused;
  // 105 - 5 = 100: this also shows that the two refused calls before it left the balance alone.
  EXPECT_EQ(Call("spend", uid, {{"n", 5}}), R"({"Resp":{"gold":100}})");
  EXPECT_EQ(Call("gold", uid), R"({"Resp":{"gold":100,"greeting":"hello from the demo bundle"}})");
  // Refused and completed calls alike must have given back the player's lock by now.
  EXPECT_TRUE(LocksAtOnce(uid));

  proto::WatchRequ watch;
  // The watcher is a new ID that never logged in, so the 100 below can only be the watched
  // player's gold.
  watch.UID = NewID();
  watch.WATCHUID = uid;
  proto::LoginResp wresp;
  ASSERT_FALSE(rpc::CallBlocking(*client_, "/watch", watch, wresp, 20s));
  EXPECT_EQ(wresp.Error, "");
  ASSERT_TRUE(wresp.Get && wresp.Get->KeySub.count("gold"));
  EXPECT_EQ(wresp.Get->KeySub.at("gold")->SubVal.at("g"), "100");

  // A command the bundle lacks is the lookup's error; the instance serves the next call.
  EXPECT_NE(Call("nothing", uid).find("CodeNoFoundModuleusr/nothing"), std::string::npos);
  EXPECT_EQ(Call("gold", uid), R"({"Resp":{"gold":100,"greeting":"hello from the demo bundle"}})");
}

TEST_F(LuaApi, ABundleThatFailsLeavesTheInstalledOne) {
  InstallDemo();
  const std::string uid = NewID();
  struct Case {
    std::string bundle;
    std::string line;
  } cases[] = {
      {"define(\"a\", {}, function() end)\nx = = 1", "compileLua err:main:3: unexpected symbol near '='\n"},
      {"define(\"a\", {}, function() end)\nrequire(\"x\")",
       "newLua err:main:3: attempt to call global 'require' (a nil value)\n"},
      {"define(\"a\", {\"b\"}, function() end)", "newLua err:can't require:b\n"},
      {"define(\"public\", {}, function() end)", "luadata.GetMain json errCodeNoFoundModulejson\n"},
      {"define(\"json\", {\"exports\"}, function(e) e.main = function(i) error(\"cfg\") end end)",
       "protectLuaFunc json errmain:2: cfg\n"},
      {"define(\"json\", {\"exports\"}, function(e) e.main = function(i) i.Throw(1, \"x\") end end)",
       "protectLuaFunc json errmain:2: Throw is not available here\n"},
      {"define(\"json\", {\"exports\"}, function(e) e.main = function(i) return {} end end)",
       "luadata.GetMain public errCodeNoFoundModulepublic\n"},
  };
  for (const auto& c : cases) {
    std::string printed;
    EXPECT_FALSE(Install(c.bundle, printed)) << c.bundle;
    // Compares the whole output, so a second printed line would fail the case as well.
    EXPECT_EQ(printed, c.line) << c.bundle;
  }
  // This ID never logged in, hence gold 0; the greeting shows that the demo bundle still answers.
  EXPECT_EQ(Call("gold", uid), R"({"Resp":{"gold":0,"greeting":"hello from the demo bundle"}})");
}

TEST_F(LuaApi, ALuaErrorIsAnUnexpectedFailure) {
  std::string printed;
  // Empty tables from "json" and "public" are enough to install. A command's module carries the
  // prefix "usr/", so "boom" runs "usr/boom".
  ASSERT_TRUE(Install(R"(define("json", {"exports"}, function(e) e.main = function(i) return {} end end)
define("public", {"exports"}, function(e) e.main = function(i) return {} end end)
define("usr/boom", {"exports"}, function(e) e.main = function(i) local t = nil; return t.x end end)
define("usr/ok", {"exports"}, function(e) e.main = function(i) return {ok = true} end end)
)",
                      printed))
      << printed;
  // The second round shows that a call can fail again after a good one, and that "ok" still works
  // after each failure.
  for (int k = 0; k < 2; ++k) {
    std::string r = Call("boom", "u1");
    // rfind from position 0 tests for a prefix; the rest of the error text is left open.
    EXPECT_EQ(r.rfind(R"({"Error":"CodePanic:)", 0), 0u) << r;
    EXPECT_EQ(Call("ok", "u1"), R"({"Resp":{"ok":true}})");
  }
}

TEST_F(LuaApi, EvalRunsLuaWithTheCookiesOfItsCommand) {
  InstallDemo();
  const std::string uid = NewID();
  {
    // The session ends with this block, and the gold is stored and unlocked before the eval reads
    // it.
    auto s = db::DBOperate::DBOperateForInflux(node_->links());
    db::SessionOwner own(s);
    s->GetSubValAll(uid, "gold");
    s->GetAndLock();
    s->PutSubVal(uid, "gold", {"g", "12"});
    ASSERT_NE(s->PutAndUnlock(), nullptr);
  }
  // The part after the dash in "buy-gold_g" names the cookie: subkey g of gold arrives as
  // i.Requ.Cookie_gold_g, here 12. The text itself never sets startCoins.
  std::string log = Eval("CmdUidKsuidInfoWatchuidRequ('buy-gold_g', '" + uid +
                         "', '', '', '', {})\n"
                         "function main(i) i.Log('seen ' .. i.Requ.Cookie_gold_g) "
                         "return {uid = i.UID, coins = i.Json.startCoins} end");
  // Only the beginning is compared, since the cost that follows differs from run to run.
  EXPECT_EQ(log.rfind("↓↓↓↓↓↓↓↓↓↓ run\nseen 12\n↓↓↓↓↓↓↓↓↓↓ return value\n{\n  \"coins\": 100,\n  \"uid\": \"" + uid +
                          "\"\n}\n↑↑↑↑↑↑↑↑↑↑ script main cost: ",
                      0),
            0u)
      << log;
  EXPECT_TRUE(LocksAtOnce(uid));

  // A main stopped by the time limit while it holds a lock: the handler's line and no lock left.
  log = Eval("CmdUidKsuidInfoWatchuidRequ('buy', '" + uid +
             "', '', '', '', {})\n"
             "function main(i)\n  i.GetSubValAll(i.UID, 'gold')\n  i.GetAndLock()\n"
             "  while true do pcall(function() while true do end end) end\nend");
  EXPECT_NE(log.find("↑↑↑↑↑↑↑↑↑↑ script main cost: "), std::string::npos) << log;
  // Eval positions match the text as sent: the outer "while" is on its fifth line, counting the
  // command line as the first.
  EXPECT_NE(log.find("eval:5: context deadline exceeded\n"), std::string::npos) << log;
  EXPECT_TRUE(LocksAtOnce(uid));
  // Eval also works without a command line in front. A KSUID's text form is 27 characters long.
  EXPECT_EQ(Eval("function main(i) return Builtin.MakeKSUID():len() end")
                .rfind("↓↓↓↓↓↓↓↓↓↓ run\n↓↓↓↓↓↓↓↓↓↓ return value\n27\n↑↑↑", 0),
            0u);
}

}  // namespace
}  // namespace quorbex::api::lua
