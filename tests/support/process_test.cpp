#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <set>

namespace quorbex::testsupport {
namespace {

TEST(FreePort, GivesDistinctUsablePorts) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 5; ++i) seen.insert(FreePort());
  EXPECT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.count(0), 0u);
}

TEST(Process, CapturesOutputAndExitCode) {
  RunResult r = RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.output.find("out"), std::string::npos);
  EXPECT_NE(r.output.find("err"), std::string::npos);
}

TEST(Process, StopEndsAChildThatIgnoresTerm) {
  Process p({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(p.wait_output("ready", std::chrono::seconds(5)));
  int st = p.stop(15, std::chrono::milliseconds(200));
  EXPECT_EQ(ExitCode(st), -1);
  EXPECT_FALSE(p.running());
}

TEST(Etcd, StartsAnswersAndRestartsWithItsData) {
  Etcd etcd;
  etcd.ctl({"put", "/k", "v1"});
  EXPECT_NE(etcd.ctl({"get", "/k"}).find("v1"), std::string::npos);
  etcd.stop();
  EXPECT_NE(etcd.try_ctl({"--command-timeout=1s", "get", "/k"}).exit_code, 0);
  etcd.start();
  EXPECT_NE(etcd.ctl({"get", "/k"}).find("v1"), std::string::npos);
}

}  // namespace
}  // namespace quorbex::testsupport
