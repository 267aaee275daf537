#include "common/http/client.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace quorbex::http {
namespace {

using namespace std::chrono_literals;

TEST(QueryEscape, EncodesAllButUnreserved) {
  struct {
    std::string in, want;
  } cases[] = {{"abcXYZ019-._~", "abcXYZ019-._~"}, {"a b&c=d", "a%20b%26c%3Dd"}, {"p+w/%?#", "p%2Bw%2F%25%3F%23"},
               {"\xc3\xa9", "%C3%A9"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(Client, RefusedConnectionSaysRefused) {
  Client cli;
  auto r = HTTPRequest(cli, "GET", "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/", "", 2s);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("refused"), std::string::npos) << r.err.text();
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace quorbex::http
