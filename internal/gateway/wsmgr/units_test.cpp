// Pure pieces: packed headers, the WebSocket handshake helpers, command decoding, times, the
// login check and giving memory back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "common/base/signed_record.h"
#include "common/codec/bson.h"
#include "common/codec/cbor.h"
#include "common/codec/msgp.h"
#include "common/varflag/serialization.h"
#include "common/rpc/testing.h"
#include "internal/gateway/wsmgr/giveback.h"
#include "internal/gateway/wsmgr/hps.h"
#include "internal/gateway/wsmgr/records.h"
#include "internal/gateway/wsmgr/session.h"
#include "internal/gateway/wsmgr/wsconn.h"

namespace quorbex::wsmgr {
namespace {

TEST(PackedHeader, LittleEndianLengthAndCloseBit) {
  struct Case {
    uint32_t len;
    bool control;
    std::string bytes;
  } cases[] = {
      {0, false, std::string(4, '\0')},
      {12, true, std::string("\x0C\x00\x00\x20", 4)},
      {0x1FFFFFFF, false, std::string("\xFF\xFF\xFF\x1F", 4)},
      {0x01020304, false, std::string("\x04\x03\x02\x01", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackHeader(c.len, c.control), c.bytes) << c.len;
    EXPECT_EQ(PackLength(reinterpret_cast<const unsigned char*>(c.bytes.data())), c.len);
  }
  // Bits 29-31 from a client never change the length.
  const unsigned char flagged[4] = {0x05, 0x00, 0x00, 0xE0};
  EXPECT_EQ(PackLength(flagged), 5u);
}

TEST(WebSocketHandshake, AcceptKeyAndDeflateOffers) {
  EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string base = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
  struct Case {
    std::string offer;
    std::optional<std::string> answer;
  } cases[] = {
      {"permessage-deflate", base},
      {"permessage-deflate; client_max_window_bits", base},
      {"permessage-deflate; server_max_window_bits=10", base + "; server_max_window_bits=10"},
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate", base},  // second offer taken
      {"permessage-deflate; server_max_window_bits=8", std::nullopt},
      {"permessage-deflate; unknown_param", std::nullopt},
      {"x-webkit-deflate-frame", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = NegotiateDeflate(c.offer);
    ASSERT_EQ(got.has_value(), c.answer.has_value()) << c.offer;
    if (got) {
      EXPECT_EQ(got->response, *c.answer) << c.offer;
    }
  }
}

TEST(WsCmdDecode, JsonPresenceNullAndRawBody) {
  ASSERT_FALSE(serialization::Select("json"));
  struct Case {
    std::string in;
    std::optional<std::string> open, close;
    bool call;
    std::string cmd, body;
  } cases[] = {
      {"{}", {}, {}, false, "", ""},
      {"null", {}, {}, false, "", ""},
      {R"({"WatchOpen":""})", "", {}, false, "", ""},  // empty counts as given
      {R"({"WatchOpen":null,"WatchClose":"u2"})", {}, "u2", false, "", ""},
      {R"({"watchopen":"u1","Call":{"Cmd":"c","Body":1}})", "u1", {}, true, "c", "1"},
      {R"({"Call":{"Cmd":"c","Body": {"a":[1, 2.50,"x"]} }})", {}, {}, true, "c", R"({"a":[1, 2.50,"x"]})"},
      {R"({"Call":{"Cmd":"c"}})", {}, {}, true, "c", ""},
      {R"({"Call":null,"Other":[1,{}]})", {}, {}, false, "", ""},
  };
  for (const auto& c : cases) {
    WsCmd got;
    Error e = DecodeWsCmd(c.in, got);
    ASSERT_FALSE(e) << c.in << ": " << e.text();
    EXPECT_EQ(got.WatchOpen, c.open) << c.in;
    EXPECT_EQ(got.WatchClose, c.close) << c.in;
    EXPECT_EQ(got.has_call, c.call) << c.in;
    EXPECT_EQ(got.Cmd, c.cmd) << c.in;
    EXPECT_EQ(got.Body, c.body) << c.in;
  }
  WsCmd bad;
  for (const char* in : {"", "{", R"({"WatchOpen":5})", "[]"}) EXPECT_TRUE(DecodeWsCmd(in, bad)) << in;
}

TEST(WsCmdDecode, BinaryCodecsCarryBodyBytes) {
  // {"WatchClose": "", "Call": {"Cmd": "c", "Body": bytes 00 FF}} in each codec.
  codec::Map call{{"Cmd", "c"}, {"Body", codec::Bytes(std::string("\x00\xFF", 2))}};
  for (const char* name : {"cbor", "msgp", "bson"}) {
    ASSERT_FALSE(serialization::Select(name));
    bool lower = std::string(name) == "bson";
    codec::Map m{{lower ? "watchclose" : "WatchClose", ""},
                 {lower ? "call" : "Call", codec::Map{{lower ? "cmd" : "Cmd", "c"},
                                                      {lower ? "body" : "Body", call["Body"]}}}};
    auto bytes = serialization::Marshal(codec::Value(m));
    ASSERT_TRUE(bytes.ok()) << name;
    WsCmd got;
    Error e = DecodeWsCmd(*bytes, got);
    ASSERT_FALSE(e) << name << ": " << e.text();
    EXPECT_FALSE(got.WatchOpen) << name;
    EXPECT_EQ(got.WatchClose, std::optional<std::string>("")) << name;
    EXPECT_TRUE(got.has_call) << name;
    EXPECT_EQ(got.Cmd, "c") << name;
    EXPECT_EQ(got.Body, std::string("\x00\xFF", 2)) << name;
  }
  ASSERT_FALSE(serialization::Select("json"));
}

TEST(Iso8601, MillisecondsAndNumericOffset) {
  struct Case {
    int64_t ms;
    int32_t off;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000+00:00"},
      {1700000000123, 8 * 3600, "2023-11-15T06:13:20.123+08:00"},
      {1700000000007, -(3 * 3600 + 1800), "2023-11-14T18:43:20.007-03:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(ISO8601(c.ms, c.off), c.want);
  std::string now = ISO8601Now();
  EXPECT_EQ(now.size(), 29u) << now;
  EXPECT_EQ(now.find('Z'), std::string::npos) << now;
}

TEST(LoginCheck, AgeThenEmptyThenToken) {
  const int64_t now = 1'700'000'000'000'000;
  auto signed_at = [](int64_t ts, std::string uid = "u1") {
    base::LoginRequ2ws r;
    r.UID = std::move(uid);
    r.DBToken = "db";
    r.Info = "i";
    r.TimestampMicro = ts;
    r.Token = base::LoginToken(r, "k");
    return r;
  };
  auto tampered = signed_at(now);
  tampered.Info = "other";
  auto old_unsigned = signed_at(now - 10'000'001);
  old_unsigned.Token.clear();
  auto no_token = signed_at(now);
  no_token.Token.clear();
  // The same texts signed as a platform credential (what the guest program hands out).
  auto other_kind = signed_at(now);
  other_kind.Token = base::RecordSigner(base::kPlatformCredentialKind).number(now).text("u1").text("db").text("i").sign("k");
  auto shifted = signed_at(now);  // "u1" + "db" read as "u1d" + "b"
  shifted.UID = "u1d";
  shifted.DBToken = "b";
  auto keeps_added = signed_at(now);
  keeps_added.Keeps = {"h"};
  struct Case {
    const char* name;
    base::LoginRequ2ws r;
    std::string want;
  } cases[] = {
      {"exactly 10 s old", signed_at(now - 10'000'000), ""},
      {"one microsecond more", signed_at(now - 10'000'001), "bad ts"},
      {"far future", signed_at(now + 3'600'000'000), ""},
      {"age before emptiness", old_unsigned, "bad ts"},
      {"no token", no_token, "bad empty"},
      {"no uid", signed_at(now, ""), "bad empty"},
      {"tampered", tampered, "bad token"},
      {"signed as another kind", other_kind, "bad token"},
      {"bytes moved across a field boundary", shifted, "bad token"},
      {"Keeps added after signing", keeps_added, "bad token"},
      {"near the 64-bit limit", signed_at(std::numeric_limits<int64_t>::max() - 5), "bad ts"},
      {"64-bit limit", signed_at(std::numeric_limits<int64_t>::max()), "bad ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckLogin(c.r, "k", now).text(), c.want) << c.name;
  EXPECT_EQ(CheckLogin(signed_at(now), "another key", now).text(), "bad token");
}

long RssKib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Memory freed between blocks still in use stays resident (the allocator returns only the top of
// an arena by itself) until it is given back; a burst of notes gives one trim.
TEST(GiveBack, OneTrimAfterABurstReturnsFreedPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one trimmed";
#endif
  GiveBack gb(std::chrono::milliseconds(100));
  constexpr size_t kBlock = 64 << 10, kBlocks = 1024;  // 64 MiB
  std::vector<void*> kept;
  // On a thread of its own, as on an I/O thread: an arena of its own.
  std::thread([&] {
    std::vector<void*> all;
    for (size_t i = 0; i < kBlocks; ++i) {
      all.push_back(std::malloc(kBlock));
      std::memset(all.back(), 1, kBlock);
    }
    for (size_t i = 0; i < kBlocks; ++i) {
      if (i % 16 == 0) kept.push_back(all[i]);
      else std::free(all[i]);
    }
  }).join();
  long before = RssKib();
  for (int i = 0; i < 3; ++i) gb.Note();
  EXPECT_TRUE(rpc::testing::Eventually([&] { return gb.trims() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gb.trims(), 1);
  long after = RssKib();
  EXPECT_LT(after, before - 32 * 1024) << before << " KiB before, " << after << " after";
  for (void* p : kept) std::free(p);
}

}  // namespace
}  // namespace quorbex::wsmgr
