// Cross-checks against Debian's protoc: our binary form and our schema descriptor are read by an
// independent implementation, and what it writes from the schema is read back by ours.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "modbridge/api/api.h"

namespace quorbex::modbridge {
namespace {

// Gives each test its own temporary folder. SetUp creates it and TearDown deletes it, and the
// helpers in between pass data to protoc and gzip through files there.
class Protoc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modbridge-protoc-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The folder is already stored in dir_ here. If this assertion fails, gtest skips the test
    // body but still calls TearDown, which then removes the folder.
    ASSERT_EQ(std::system("protoc --version >/dev/null 2>&1"), 0) << "protoc (protobuf-compiler) is needed";
  }
  void TearDown() override {
    // dir_ stays empty when mkdtemp failed, and then there is nothing to delete.
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a later shell command opens the file.
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs a shell command in the temporary folder; returns its standard output, and fails the test
  // when it exits non-zero.
  std::string Run(const std::string& cmd) const {
    // Every call reuses out.bin and err.txt, so a result needed after the next Run must be kept in
    // a string or written under another name. A command may add its own input redirection, as the
    // protoc calls do.
    const std::string full = "cd " + dir_ + " && " + cmd + " > out.bin 2> err.txt";
    const int rc = std::system(full.c_str());
    EXPECT_EQ(rc, 0) << cmd << ": " << Read("err.txt");
    return Read("out.bin");
  }
  // The descriptor, unpacked by gzip itself, as a one-file descriptor set for --descriptor_set_in.
  void WriteDescriptorSet() const {
    // The compressed descriptor goes through the real gzip program, so a fault in our gzip framing
    // shows up here and not inside protoc.
    Write("api.proto.gz", std::string(RegisteredFile("api.proto")));
    Run("gzip -dc api.proto.gz");
    const std::string file = Read("out.bin");
    // Byte 0x0A is the key of field 1 with wire type 2, the repeated file field of a
    // FileDescriptorSet. A varint length and the descriptor bytes must follow it.
    std::string set = "\x0a";
    // Writes the length as a varint, low seven bits first, with the high bit set on each byte but
    // the last. A size of 300 gives AC 02.
    for (size_t n = file.size();; n >>= 7) {
      if (n < 0x80) {
        set += static_cast<char>(n);
        break;
      }
      set += static_cast<char>((n & 0x7F) | 0x80);
    }
    Write("set.bin", set + file);
  }

  std::string dir_;
};

// Mixes the cases that are easy to confuse: an empty text value, a null record ("gone"), an empty
// record ("zero"), and negative 32-bit numbers beside a sum too large for 32 bits.
GetAndLockResp SampleResp() {
  auto sub = std::make_shared<GetRespSub>();
  sub->SubVal = {{"gold", "120"}, {"name", ""}};
  sub->Max = {{"m", "9"}};
  sub->Group = {{"1", 2}, {"x", -1}};
  sub->Len = -7;
  sub->Sum = 1234567890123;
  auto key = std::make_shared<GetRespKey>();
  key->KeySub = {{"bag", sub}, {"gone", nullptr}, {"zero", std::make_shared<GetRespSub>()}};
  GetAndLockResp resp;
  resp.IDKey = {{"player:1", key}, {"player:2", std::make_shared<GetRespKey>()}};
  return resp;
}

TEST_F(Protoc, DecodeRawReadsOurBinaryForm) {
  // Negative 32-bit values are sign-extended to 64 bits before encoding. Without a schema protoc
  // prints them unsigned, so -3 appears as 2^64 - 3 = 18446744073709551613 and -9 as
  // 18446744073709551607.
  GetRequSub sub{.SubVal = {"a", "mp"},
                 .Range = -3,
                 .Search = "x y",
                 .MaxNum = 4294967295u,
                 .MaxVal = -9,
                 .Random = 2,
                 .Unique = true,
                 .LinkSlave = "tag"};
  Write("sub.bin", sub.Marshal().value());
  EXPECT_EQ(Run("protoc --decode_raw < sub.bin"),
            "1: \"a\"\n"
            "1: \"mp\"\n"
            "2: 18446744073709551613\n"
            "3: \"x y\"\n"
            "4: 4294967295\n"
            "5: 18446744073709551607\n"
            "8: 2\n"
            "9: 1\n"
            "14: \"tag\"\n");

  // The null value under "n" must yield an entry that holds its key alone, with no field 2.
  PutRespKey key{.KeySub = {{"k", std::make_shared<PutRespSub>(PutRespSub{.Index = 300})}, {"n", nullptr}}};
  Write("key.bin", key.Marshal().value());
  EXPECT_EQ(Run("protoc --decode_raw < key.bin"),
            "1 {\n"
            "  1: \"k\"\n"
            "  2 {\n"
            "    2: 300\n"
            "  }\n"
            "}\n"
            "1 {\n"
            "  1: \"n\"\n"
            "}\n");
}

TEST_F(Protoc, DescriptorIsAGzippedFileDescriptor) {
  Write("api.proto.gz", std::string(RegisteredFile("api.proto")));
  // The unpacked bytes are saved under a new name because the next Run redirects into out.bin, and
  // the shell would truncate that file before protoc could read it.
  Write("desc.bin", Run("gzip -dc api.proto.gz"));
  const std::string raw = Run("protoc --decode_raw < desc.bin");
  // The indentation in these fragments matters: it shows how deep a field sits, so an entry type
  // or its option written at the wrong level would not match.
  for (const char* want : {
           "2: \"modbridge\"\n",
           "12: \"proto3\"\n",
           "  1: \"GetRequSub\"\n",
           "  1: \"PutAndUnlockResp\"\n",
           "      6: \".modbridge.GetRespSub\"\n",
           "    6: \".modbridge.GetRespSub.GroupEntry\"\n",
           "    1: \"GroupEntry\"\n",
           "    7 {\n      7: 1\n    }\n",
           "8 {\n  63017: 1\n  63018: 1\n  63020: 1\n  63026: 0\n  63034: 0\n  63035: 0\n}\n",
       }) {
    EXPECT_NE(raw.find(want), std::string::npos) << want;
  }
}

// protoc, given only our descriptor, reads our bytes with the schema's types and writes bytes that
// we read back into the same record.
TEST_F(Protoc, SchemaFromOurDescriptorAgreesWithOurBinaryForm) {
  // Has to run first, since both the decode and the encode commands below read set.bin.
  WriteDescriptorSet();
  const GetAndLockResp resp = SampleResp();
  Write("resp.bin", resp.Marshal().value());
  const std::string text =
      Run("protoc --descriptor_set_in=set.bin --decode=modbridge.GetAndLockResp api.proto < resp.bin");
  EXPECT_EQ(text,
            "IDKey {\n"
            "  key: \"player:1\"\n"
            "  value {\n"
            "    KeySub {\n"
            "      key: \"bag\"\n"
            "      value {\n"
            "        SubVal {\n"
            "          key: \"gold\"\n"
            "          value: \"120\"\n"
            "        }\n"
            "        SubVal {\n"
            "          key: \"name\"\n"
            "          value: \"\"\n"
            "        }\n"
            "        Max {\n"
            "          key: \"m\"\n"
            "          value: \"9\"\n"
            "        }\n"
            "        Group {\n"
            "          key: \"1\"\n"
            "          value: 2\n"
            "        }\n"
            "        Group {\n"
            "          key: \"x\"\n"
            "          value: -1\n"
            "        }\n"
            "        Len: -7\n"
            "        Sum: 1234567890123\n"
            "      }\n"
            "    }\n"
            // protoc shows the missing value of a map entry as an empty record.
            "    KeySub {\n"
            "      key: \"gone\"\n"
            "      value {\n"
            "      }\n"
            "    }\n"
            "    KeySub {\n"
            "      key: \"zero\"\n"
            "      value {\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n"
            "IDKey {\n"
            "  key: \"player:2\"\n"
            "  value {\n"
            "  }\n"
            "}\n");

  Write("resp.txt", text);
  const std::string again =
      Run("protoc --descriptor_set_in=set.bin --encode=modbridge.GetAndLockResp api.proto < resp.txt");
  GetAndLockResp back;
  ASSERT_TRUE(back.Unmarshal(again).ok());
  GetAndLockResp want_back = SampleResp();
  // protoc printed the missing value as an empty record and encoded it that way again. The null
  // under "gone" therefore returns as an empty record, and the expected value is adjusted to
  // match.
  want_back.IDKey["player:1"]->KeySub["gone"] = std::make_shared<GetRespSub>();
  EXPECT_EQ(back, want_back);

  // Here protoc produces the bytes from text alone, so our reader is tested on a message that our
  // writer had no part in.
  Write("put.txt",
        "IDKey { key: \"u\" value { KeySub { key: \"list\" value { SubVal { key: \"t1\" value: \"v\" } "
        "Clear: true List: true ListVal: -2 LinkMaster: \"m\" LinkSlave: \"s\" } } } }\n");
  const std::string put =
      Run("protoc --descriptor_set_in=set.bin --encode=modbridge.PutAndUnlockRequ api.proto < put.txt");
  PutAndUnlockRequ got;
  ASSERT_TRUE(got.Unmarshal(put).ok());
  auto want_sub = std::make_shared<PutRequSub>(PutRequSub{.SubVal = {{"t1", "v"}},
                                                          .Clear = true,
                                                          .List = true,
                                                          .ListVal = -2,
                                                          .LinkMaster = "m",
                                                          .LinkSlave = "s"});
  PutAndUnlockRequ want{
      .IDKey = {{"u", std::make_shared<PutRequKey>(PutRequKey{.KeySub = {{"list", want_sub}}})}}};
  EXPECT_EQ(got, want);
  // Byte equality can be asked for here because each map holds one entry, which leaves no entry
  // order for the two writers to differ on.
  EXPECT_EQ(put, want.Marshal().value());
}

}  // namespace
}  // namespace quorbex::modbridge
