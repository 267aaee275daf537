#include "admitto/internal/guest/auth.h"

#include <gtest/gtest.h>

namespace quorbex::admitto::guest {
namespace {

// The token was computed outside the project with Python's hmac: key "k3y", the kind "platform
// credential" and the fields 1700000000123456, "alice", "guest" and "" (the null Info), each with
// its length.
TEST(GuestAuth, SignsCredentialForTheName) {
  Answer a = auth("k3y", R"({"Name":"alice"})", 1700000000123456);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body,
            R"({"PID":"alice","Info":null,)"
            R"("Token":"62011b605fe32b4fc3df058c5702698fb8bdf1ee414a7fc9b590ac76518ef028",)"
            R"("Platform":"guest","TimestampMicro":1700000000123456})");
}

// A name that is not valid UTF-8 would be signed by its raw bytes but could not come back
// unchanged in a JSON answer, so the credential would never verify: refused like any bad body.
TEST(GuestAuth, EmptyNameOrBadBodyIs400) {
  for (std::string_view body : {"", "nope", R"({"Name":""})", "{}", R"({"Name":5})", "null",
                                "{\"Name\":\"ab\xff" "cd\"}", "{\"Name\":\"\xed\xa0\x80\"}"}) {
    Answer a = auth("k3y", body, 1);
    EXPECT_EQ(a.status, 400u) << body;
    EXPECT_EQ(a.body, "") << body;
  }
}

}  // namespace
}  // namespace quorbex::admitto::guest
