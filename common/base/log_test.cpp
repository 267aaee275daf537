#include "common/base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace quorbex::log {
namespace {

struct Capture {
  std::string lines;
  Capture() {
    set_sink([this](std::string_view l) { lines.append(l); });
  }
  ~Capture() { set_sink(nullptr); }
};

TEST(Log, EntryLayoutAndEscaping) {
  Capture c;
  warn().str("addr", "1.2.3.4:5").num("n", -3).boolean("b", true).err(Error("x\"y\n")).msg("hi\t");
  std::regex re(R"(^\{"l":"warn","addr":"1\.2\.3\.4:5","n":-3,"b":true,"e":"x\\"y\\n","t":\d+,"m":"hi\\t"\}\n$)");
  EXPECT_TRUE(std::regex_match(c.lines, re)) << c.lines;
}

TEST(Log, ControlBytesAreEscaped) {
  std::string out;
  append_json_string(out, std::string("a\x01\x1f", 3));
  EXPECT_EQ(out, R"("a\u0001\u001f")");
}

TEST(Log, EmptyErrorAddsNoField) {
  Capture c;
  info().err(Error()).msg("m");
  EXPECT_EQ(c.lines.find("\"e\""), std::string::npos);
}

TEST(LogDeathTest, FatalFlushesAndExitsWithStatusOne) {
  EXPECT_EXIT(fatal().str("addr", "a").msg("connect arpc fail"), testing::ExitedWithCode(1),
              "connect arpc fail");
}

}  // namespace
}  // namespace quorbex::log
