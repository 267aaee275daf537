#include "common/rpc/frame.h"

#include <gtest/gtest.h>

namespace quorbex::rpc {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Frame, GoldenBytes) {
  struct Case {
    const char* name;
    std::string frame;
    std::string hex;
  } cases[] = {
      {"request with an empty record", MakeFrame(Command::kRequest, 0, 2, "/call", "\xA0"),
       "06 00 00 00 00 01 00 05 02 00 00 00 00 00 00 00 2F 63 61 6C 6C A0"},
      {"method not found reply", MakeFrame(Command::kReply, kFlagError, 2, "/call", "method not found"),
       "15 00 00 00 00 02 01 05 02 00 00 00 00 00 00 00 2F 63 61 6C 6C " + Hex("method not found")},
      {"ping", MakeFrame(Command::kPing, 0, 0, "", ""), "00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00"},
      {"async notification, large sequence", MakeFrame(Command::kNotify, kFlagAsync, 0x0102030405060708, "/p", "x"),
       "03 00 00 00 00 03 02 02 08 07 06 05 04 03 02 01 2F 70 78"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.frame), c.hex) << c.name;
}

TEST(Frame, ParseRoundTrip) {
  std::string f = MakeFrame(Command::kReply, kFlagError | kFlagAsync, 0xfffffffffffffffe, "/login", "body");
  Header h = ParseHeader(f.data());
  EXPECT_EQ(h.length, 10u);
  EXPECT_EQ(h.command, 2);
  EXPECT_EQ(h.flags, kFlagError | kFlagAsync);
  EXPECT_EQ(h.method_length, 6);
  EXPECT_EQ(h.seq, 0xfffffffffffffffeull);
}

TEST(Frame, StreamBitsAreNotPartOfTheCommand) {
  std::string f = MakeFrame(Command::kRequest, 0, 1, "/a", "");
  f[5] = static_cast<char>(0xC1);
  EXPECT_EQ(ParseHeader(f.data()).command, 1);
}

TEST(Frame, FinishRefusesOverLongFrames) {
  std::string f;
  size_t start = BeginFrame(f, Command::kRequest, 0, 1, "/a");
  f.resize(start + kHeaderSize + kMaxFrameLength);  // method + body exactly at the limit
  EXPECT_TRUE(FinishFrame(f, start));
  EXPECT_EQ(ParseHeader(f.data()).length, kMaxFrameLength);
  f.push_back('x');
  EXPECT_FALSE(FinishFrame(f, start));
}

}  // namespace
}  // namespace quorbex::rpc
