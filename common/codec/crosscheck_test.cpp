// What our CBOR, MessagePack and BSON encoders write is read by independent decoders (Debian's
// python3-cbor2, python3-msgpack and python3-bson), and what their encoders write is read by ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/base/records.h"
#include "common/codec/bson.h"
#include "common/codec/cbor.h"
#include "common/codec/msgp.h"
#include "common/codec/testrecords.h"

namespace quorbex::codec {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

// Takes two digits at a time; a last odd digit is dropped, and std::stoi throws where it finds no
// number.
std::string Unhex(std::string_view h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    o.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return o;
}

// Any name other than cbor and msgp means BSON, so another codec needs a branch of its own both
// here and in Dec.
template <class T>
std::string Enc(const std::string& codec, const T& v) {
  if (codec == "cbor") return cbor::Marshal(v);
  if (codec == "msgp") return msgp::Marshal(v);
  return bson::Marshal(v);
}

template <class T>
Error Dec(const std::string& codec, std::string_view in, T& v) {
  if (codec == "cbor") return cbor::Unmarshal(in, v);
  if (codec == "msgp") return msgp::Unmarshal(in, v);
  return bson::Unmarshal(in, v);
}

// Hides the record's type behind two functions, so that cases of different types fit in one
// vector; the codec is named at each call.
struct Case {
  std::string name;
  std::function<std::string(const std::string&)> encode;
  std::function<std::string(const std::string&, std::string_view)> check;  // "" when it reads back
};

template <class T, class Eq>
Case Make(std::string name, T want, Eq eq) {
  // The wanted value is captured by copy, because the functions are called after Make has
  // returned.
  return Case{name, [want](const std::string& c) { return Enc(c, want); },
              [want, eq](const std::string& c, std::string_view in) -> std::string {
                T got{};
                if (Error e = Dec(c, in, got)) return e.text();
                return eq(got, want) ? "" : "decoded value differs";
              }};
}

// Names are matched against the script's output, which is split at white space, so a name must
// hold no blanks and be used only once.
std::vector<Case> Cases() {
  auto fields = [](const auto& a, const auto& b) { return a == b; };
  // A map stands at the top because BSON needs a document there. 0.25 is exact in binary, so it
  // can be compared with ==, and 1 << 40 needs more than 32 bits.
  Value value = Map{
      {"i", Value(int64_t{-300})},
      {"big", Value(int64_t{1} << 40)},
      {"d", Value(0.25)},
      {"b", Value(Bytes(std::string("\x00\x01", 2)))},
      {"t", Value("\xc3\xa9\xe2\x82\xac")},
      {"n", Value(nullptr)},
      {"l", Value(List{Value(int64_t{1}), Value(List{Value(int64_t{2}), Value("x")})})},
      {"m", Value(Map{{"k", Value(false)}, {"", Value("empty key")}})},
  };
  return {
      Make("unwatch", base::UnWatch{"u1", "u2", false},
           [](const base::UnWatch& a, const base::UnWatch& b) {
             return a.WATCHUID == b.WATCHUID && a.UID == b.UID && a.Clear == b.Clear;
           }),
      Make("loginmsg", base::LoginMsg{"p", "t", "u", {}},
           [](const base::LoginMsg& a, const base::LoginMsg& b) {
             return a.PWD == b.PWD && a.DBToken == b.DBToken && a.UID == b.UID && a.Keeps == b.Keeps;
           }),
      Make("usererror", base::UserError{"m", -5, "x"},
           [](const base::UserError& a, const base::UserError& b) {
             return a.MD5 == b.MD5 && a.Code == b.Code && a.Error == b.Error;
           }),
      Make("rich", testing::FullRich(), fields),
      Make("value", value, fields),
  };
}

// A file that cannot be opened reads as an empty string; for the script's output that shows up in
// the count at the end of the test.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(CrossCheck, IndependentDecodersAndEncodersAgree) {
  const char* src = std::getenv("QUORBEX_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest";
  const std::string dir = ::testing::TempDir();
  const std::string ours = dir + "/crosscheck_ours.txt", theirs = dir + "/crosscheck_theirs.txt",
                    err = dir + "/crosscheck_err.txt";
  const std::vector<Case> cases = Cases();
  {
    // The inner scope closes the file, and so flushes it, before the script reads it. Each line
    // holds the codec, the case name and the hex.
    std::ofstream f(ours);
    for (const char* codec : {"cbor", "msgp", "bson"})
      for (const Case& c : cases) f << codec << ' ' << c.name << ' ' << Hex(c.encode(codec)) << '\n';
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + src + "/common/codec/crosscheck.py " + ours +
                          " " + theirs + " 2>" + err;
  const int rc = std::system(cmd.c_str());
  // A failure here does not end the test, so the lines that the script did write are still
  // checked.
  EXPECT_EQ(rc, 0) << ReadFile(err);

  std::istringstream lines(ReadFile(theirs));
  std::string codec, name, hex;
  size_t checked = 0;
  while (lines >> codec >> name >> hex) {
    for (const Case& c : cases) {
      if (c.name != name) continue;
      EXPECT_EQ(c.check(codec, Unhex(hex)), "") << codec << " " << name << " " << hex;
      ++checked;
    }
  }
  // With no lines to read the loop checks nothing and passes, so the count matters: 3 codecs times
  // 5 cases makes 15 matches.
  EXPECT_EQ(checked, 3 * cases.size());
}

}  // namespace
}  // namespace quorbex::codec
