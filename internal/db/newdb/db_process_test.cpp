// The db program itself, run as a child process: resharding from the command line, a node
// started on a file the mode made, its backups, and the start-up failures with their statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "pagestore/backup/fetch_test_util.h"
#include "internal/db/setup/setup.h"
#include "tests/support/process.h"

namespace quorbex::newdb {
namespace {

using ::testing::HasSubstr;
using testsupport::Process;
using testsupport::RunProgram;
using testsupport::TempDir;

std::string DbBinary() {
  const char* dir = std::getenv("QUORBEX_BINARY_DIR");
  std::string p = std::string(dir ? dir : "build") + "/bin/db";
  return ::access(p.c_str(), X_OK) == 0 ? p : "";
}

// Runs the program to its end in `cwd`.
testsupport::RunResult RunIn(const std::string& cwd, std::vector<std::string> args) {
  std::string cmd = "cd '" + cwd + "' && exec";
  for (auto& a : args) cmd += " '" + a + "'";
  return RunProgram({"/bin/sh", "-c", cmd}, std::chrono::seconds(30));
}

// IDs under testKey in a store file (or in a fetched copy), read with the store.
std::set<std::string> TestIDs(const std::string& path) {
  std::set<std::string> ids;
  auto db = pagestore::DB::Open(path, 0600, setup::ServingOptions());
  if (!db) return ids;
  (*db)->View([&](pagestore::Tx& tx) -> Error {
    if (auto* b = tx.Bucket(setup::kTestKey))
      b->ForEach([&](std::string_view k, std::optional<std::string_view>) -> Error {
        ids.emplace(k);
        return {};
      });
    return {};
  });
  (*db)->Close();
  return ids;
}

class DbProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = DbBinary();
    if (bin_.empty()) GTEST_SKIP() << "bin/db is not built";
    a_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    do b_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    while (b_ == a_);
  }
  std::string File(const std::string& addr) { return dir_.file(setup::DbFileName(addr).value()); }

  std::string bin_, a_, b_;
  TempDir dir_;
};

TEST_F(DbProgram, ReshardThenServeAndBackUp) {
  auto r = RunIn(dir_.path(), {bin_, "-dbn", a_ + "," + b_, "-dbt"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("----------newdb----------\n"));
  std::set<std::string> on_a = TestIDs(File(a_));
  EXPECT_THAT(r.output, HasSubstr("add test num " + a_ + " " + std::to_string(on_a.size()) + "\n"));

  Process::Options po;
  po.cwd = dir_.path();
  Process node({bin_, "-serviceAddr", a_}, po);
  ASSERT_TRUE(node.wait_output("svr start", std::chrono::seconds(10))) << node.output();
  std::string lines = "db list addr: " + std::min(a_, b_) + (a_ < b_ ? " *" : " ") + "\n" +
                      "db list addr: " + std::max(a_, b_) + (a_ < b_ ? " " : " *") + "\n";
  EXPECT_THAT(node.output(), HasSubstr(lines));
  std::string url = testsupport::ReadFile(File(a_) + ".bakurl");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://localhost:(\d+)/backup)"))) << url;
  uint16_t port = uint16_t(std::stoi(m[1]));

  std::vector<backup::testing::Fetched> got(2);
  std::thread t1([&] { got[0] = backup::testing::Get(port, "/backup"); });
  std::thread t2([&] { got[1] = backup::testing::Get(port, "/backup"); });
  t1.join();
  t2.join();
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(got[i].status, 200);
    EXPECT_EQ(std::to_string(got[i].body.size()), got[i].headers["content-length"]);
    std::string copy = dir_.file("copy" + std::to_string(i));
    ASSERT_TRUE(testsupport::WriteFile(copy, got[i].body));
    EXPECT_EQ(TestIDs(copy), on_a);
  }
  EXPECT_EQ(got[0].body, got[1].body);

  int st = node.stop();
  EXPECT_EQ(testsupport::ExitCode(st), 1) << node.output();
  EXPECT_THAT(node.output(), HasSubstr("svr stop ok"));
  EXPECT_EQ(TestIDs(File(a_)), on_a);
}

TEST_F(DbProgram, StartupFailuresEndWithTheirStatus) {
  // Missing file: the node does not create it.
  auto r = RunIn(dir_.path(), {bin_, "-serviceAddr", a_});
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_THAT(r.output, HasSubstr("No such file"));
  EXPECT_FALSE(std::filesystem::exists(File(a_)));

  // Another node's file.
  ASSERT_EQ(RunIn(dir_.path(), {bin_, "-dbn", b_}).exit_code, 0);
  std::filesystem::rename(File(b_), File(a_));
  r = RunIn(dir_.path(), {bin_, "-serviceAddr", a_});
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_THAT(r.output, HasSubstr("name not same:" + b_ + "," + a_));

  // A store file without the configuration bucket.
  std::filesystem::remove(File(a_));
  {
    auto db = pagestore::DB::Open(File(a_), 0600);
    ASSERT_TRUE(db.ok());
    (*db)->Close();
  }
  r = RunIn(dir_.path(), {bin_, "-serviceAddr", a_});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("not found config"));

  // The resharding mode's own refusals.
  r = RunIn(dir_.path(), {bin_, "-dbn", b_ + "," + b_});
  EXPECT_EQ(r.exit_code, 2) << r.output;
  r = RunIn(dir_.path(), {bin_, "-dbn", a_});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("found old file:" + setup::DbFileName(a_).value()));
}

}  // namespace
}  // namespace quorbex::newdb
