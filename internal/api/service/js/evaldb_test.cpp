// Evaluation runs against a real db node: the cookies of the command are read and released before
// the script runs, and a run stopped by its time limit while it holds locks leaves none behind.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

#include "common/rpc/iopool.h"
#include "internal/api/db/dboperate.h"
#include "internal/api/db/fanout.h"
#include "internal/api/service/hostbind/cookies.h"
#include "internal/api/service/js/engine.h"
#include "internal/db/newdb/newdb.h"
#include "tests/support/process.h"
#include "tests/support/sessions.h"

namespace quorbex::api::js {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;

class EvalDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    addr_ = new std::string("127.0.0.1:" + std::to_string(testsupport::FreePort()));
    std::ostringstream out;
    ASSERT_FALSE(newdb::Reshard("", *addr_, false, out, dir_->path())) << out.str();
    const char* bin = std::getenv("QUORBEX_BINARY_DIR");
    Process::Options po;
    po.cwd = dir_->path();
    db_ = new Process({std::string(bin ? bin : "build") + "/bin/db", "-serviceAddr", *addr_}, po);
    ASSERT_TRUE(db_->wait_output("svr start " + *addr_, 20s)) << db_->output();
    pool_ = new rpc::IoPool(1);
    sessions_ = new testsupport::Sessions;
    sessions_->fleet.Dial(*addr_, pool_->executors());
  }
  static void TearDownTestSuite() {
    sessions_->StopClients();
    // Stopped, not deleted: the fleet keeps its clients, whose sockets live on the pool's contexts
    // until the process ends.
    if (pool_) pool_->Stop();
    delete db_;
    delete dir_;
    delete addr_;
  }

  // Whether a new session locks (uid, gold) well within the db node's lock time-out.
  static bool LocksAtOnce(const std::string& uid) {
    auto f = std::async(std::launch::async, [uid] {
      auto s = sessions_->Request();
      db::SessionOwner own(s);
      s->GetSubValAll(uid, "gold");
      s->GetAndLock();
    });
    return f.wait_for(5s) == std::future_status::ready;
  }

  static testsupport::TempDir* dir_;
  static std::string* addr_;
  static Process* db_;
  static rpc::IoPool* pool_;
  static testsupport::Sessions* sessions_;
};
testsupport::TempDir* EvalDb::dir_;
std::string* EvalDb::addr_;
Process* EvalDb::db_;
rpc::IoPool* EvalDb::pool_;
testsupport::Sessions* EvalDb::sessions_;

TEST_F(EvalDb, CookiesAreReadAndReleasedBeforeTheScriptRuns) {
  const std::string uid = "player:eval1";
  {
    auto s = sessions_->Request();
    s->GetSubValAll(uid, "gold");
    s->GetAndLock();
    s->PutSubVal(uid, "gold", {"g", "12"});
    ASSERT_NE(s->PutAndUnlock(), nullptr);
  }
  auto log = std::make_shared<db::DebugLog>();
  auto dbo = sessions_->Eval(log);
  EvalOptions opt;
  opt.fill = hostbind::EvalFill(dbo, codec::Value());
  RunJS("CmdUidKsuidInfoWatchuidRequ('buy-gold_g', '" + uid + "', '', '', '', {});"
        "function main(i){ i.Log('seen ' + i.Requ.Cookie_gold_g); return {uid: i.UID}; }",
        [&](std::string_view t) { log->Append(t); }, dbo, opt);
  std::string text = log->Text();
  EXPECT_NE(text.find("↓↓↓↓↓↓↓↓↓↓ run\nseen 12\n↓↓↓↓↓↓↓↓↓↓ return value\n{\n  \"uid\": \"" + uid + "\"\n}\n"),
            std::string::npos)
      << text;
  ASSERT_EQ(dbo->Cookies().size(), 1u);
  EXPECT_EQ(dbo->Cookies()[0].Val, "12");
  EXPECT_TRUE(LocksAtOnce(uid));

  // A bad declaration is the api's error record, raised to the handler before main runs.
  auto dbo2 = sessions_->Eval(log);
  opt.fill = hostbind::EvalFill(dbo2, codec::Value());
  try {
    RunJS("CmdUidKsuidInfoWatchuidRequ('buy-a_b_c_d', 'u', '', '', '', {}); function main(i){}",
          [&](std::string_view t) { log->Append(t); }, dbo2, opt);
    FAIL() << "no raise";
  } catch (const db::RaisedGRPCErr& e) {
    EXPECT_EQ(e.record().Error, "bad Cmd cookie param:a_b_c_d");
  }
}

TEST_F(EvalDb, ARunStoppedByItsTimeLimitLeavesNoLock) {
  const std::string uid = "player:eval2";
  auto log = std::make_shared<db::DebugLog>();
  auto dbo = sessions_->Eval(log);
  EvalOptions opt;
  opt.timeout = 1s;
  opt.fill = hostbind::EvalFill(dbo, codec::Value());
  {
    db::SessionOwner own(dbo);  // what the "/eval" handler holds around the run
    RunJS("CmdUidKsuidInfoWatchuidRequ('buy-gold_g', '" + uid + "', '', '', '', {});"
          "function main(i){ i.GetSubValAll(i.UID, 'gold'); i.GetAndLock(); for (;;) {} }",
          [&](std::string_view t) { log->Append(t); }, dbo, opt);
    EXPECT_NE(log->Text().find("script timeout\n"), std::string::npos) << log->Text();
  }
  EXPECT_TRUE(LocksAtOnce(uid));
}

}  // namespace
}  // namespace quorbex::api::js
