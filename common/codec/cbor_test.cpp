/*
 * Pins the exact CBOR bytes of one small record, compared as upper-case hex.
 */
#include "common/codec/cbor.h"

#include <gtest/gtest.h>

#include "common/base/records.h"

namespace quorbex::codec {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

TEST(Cbor, UnWatchGolden) {
  base::UnWatch u{"u1", "u2", false};
  // A3 opens a map of three pairs, 68 announces an eight-byte text and F4 is false.
  EXPECT_EQ(Hex(cbor::Marshal(u)), "A36857415443485549446275316355494462753265436C656172F4");
}

}  // namespace
}  // namespace quorbex::codec
