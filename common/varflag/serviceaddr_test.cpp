#include "common/varflag/serviceaddr.h"

#include <gtest/gtest.h>

namespace quorbex::varflag {
namespace {

TEST(ServiceAddr, Checks) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:6001", ""},
      {":6001", ""},                       // every interface
      {"h:-5", ""},                        // passes the check, fails at the listen
      {"h:+7", ""},
      {"127.0.0.1", "bad serviceAddr"},
      {"", "bad serviceAddr"},
      {"::1:80", "bad serviceAddr"},       // IPv6 texts have more than one colon
      {"[::1]:80", "bad serviceAddr"},
      {"h:0", "bad serviceAddr Port"},
      {"h:", "bad serviceAddr Port"},
      {"h:80x", "bad serviceAddr Port"},
      {"h:http", "bad serviceAddr Port"},
      {"h:99999999999999999999", "bad serviceAddr Port"},
  };
  for (auto [addr, want] : cases) EXPECT_EQ(ServiceAddrProblem(addr), want) << addr;
}

TEST(ServiceAddrDeathTest, FatalEntry) {
  ServiceAddr() = "nocolon";
  EXPECT_EXIT(CheckServiceAddr(), testing::ExitedWithCode(1), "\"m\":\"bad serviceAddr\"");
}

}  // namespace
}  // namespace quorbex::varflag
