// The "db.proto" descriptor is checked by Debian's protoc: it must read the gzip form, link it
// against "api.proto" and resolve every method's input and output type there.
#include "common/proto/schema.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modbridge/api/api.h"

namespace quorbex::proto {
namespace {

TEST(DbSchema, ServiceListsBothMethods) {
  const auto services = RegisteredServices();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, "proto.DB");
  struct Want {
    std::string_view name, path, in, out;
  };
  const std::vector<Want> want{
      {"GetAndLock", "/proto.DB/GetAndLock", ".modbridge.GetAndLockRequ", ".modbridge.GetAndLockResp"},
      {"PutAndUnlock", "/proto.DB/PutAndUnlock", ".modbridge.PutAndUnlockRequ", ".modbridge.PutAndUnlockResp"},
  };
  ASSERT_EQ(services[0].methods.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const RegisteredMethod& m = services[0].methods[i];
    EXPECT_EQ(m.name, want[i].name);
    EXPECT_EQ(m.path, want[i].path);
    EXPECT_EQ(m.input_type, want[i].in);
    EXPECT_EQ(m.output_type, want[i].out);
  }
}

TEST(DbSchema, RegisteredFileByName) {
  EXPECT_FALSE(RegisteredFile("db.proto").empty());
  EXPECT_EQ(RegisteredFile("api.proto"), modbridge::RegisteredFile("api.proto"));
  EXPECT_TRUE(RegisteredFile("").empty());
  EXPECT_TRUE(RegisteredFile("db.prot").empty());
  EXPECT_TRUE(RegisteredFile("proto/db.proto").empty());
}

class DbSchemaProtoc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/proto-protoc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(std::system("protoc --version >/dev/null 2>&1"), 0) << "protoc (protobuf-compiler) is needed";
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs a command in the temporary folder; returns its exit status, its output in out_.
  int Run(const std::string& cmd) {
    const int rc = std::system(("cd " + dir_ + " && " + cmd + " > out.bin 2> err.txt").c_str());
    out_ = Read("out.bin");
    err_ = Read("err.txt");
    return rc;
  }
  // The registered file, unpacked by gzip itself.
  std::string Gunzip(std::string_view file_name) {
    Write("in.gz", std::string(RegisteredFile(file_name)));
    EXPECT_EQ(Run("gzip -dc in.gz"), 0) << err_;
    return out_;
  }
  // A FileDescriptorSet: each file as one length-delimited field 1.
  static std::string Set(const std::vector<std::string>& files) {
    std::string set;
    for (const std::string& f : files) {
      set += '\x0a';
      for (size_t n = f.size();; n >>= 7) {
        if (n < 0x80) {
          set += static_cast<char>(n);
          break;
        }
        set += static_cast<char>((n & 0x7F) | 0x80);
      }
      set += f;
    }
    return set;
  }

  std::string dir_, out_, err_;
};

constexpr std::string_view kServiceRaw =
    "6 {\n"
    "  1: \"DB\"\n"
    "  2 {\n"
    "    1: \"GetAndLock\"\n"
    "    2: \".modbridge.GetAndLockRequ\"\n"
    "    3: \".modbridge.GetAndLockResp\"\n"
    "  }\n"
    "  2 {\n"
    "    1: \"PutAndUnlock\"\n"
    "    2: \".modbridge.PutAndUnlockRequ\"\n"
    "    3: \".modbridge.PutAndUnlockResp\"\n"
    "  }\n"
    "}\n";

TEST_F(DbSchemaProtoc, GzipFormIsTheFileDescriptor) {
  const std::string db = Gunzip("db.proto");
  EXPECT_EQ(db, SerializedDbFileDescriptor());
  Write("db.bin", db);
  ASSERT_EQ(Run("protoc --decode_raw < db.bin"), 0) << err_;
  // decode_raw guesses at the bytes of "api.proto" (they parse as a group), so the import is
  // checked by the linking test below rather than here.
  for (std::string_view want : {std::string_view("1: \"db.proto\"\n2: \"proto\"\n3 {"), kServiceRaw,
                                std::string_view("}\n12: \"proto3\"\n")}) {
    EXPECT_NE(out_.find(want), std::string::npos) << want << "\nin:\n" << out_;
  }
}

// protoc links "db.proto" against "api.proto" and writes it back out from its own parsed
// descriptors, so the service it writes is the one it found.
TEST_F(DbSchemaProtoc, ProtocLinksTheServiceAgainstTheValueSchema) {
  const std::string api = Gunzip("api.proto");
  const std::string db = Gunzip("db.proto");
  Write("set.bin", Set({api, db}));
  ASSERT_EQ(Run("protoc --descriptor_set_in=set.bin --include_imports -o linked.bin db.proto"), 0) << err_;
  // Nothing was dropped or reordered: both files come back byte for byte, imported one first.
  EXPECT_EQ(Read("linked.bin"), Set({api, db}));
  ASSERT_EQ(Run("protoc --decode_raw < linked.bin"), 0) << err_;
  EXPECT_NE(out_.find("  1: \"db.proto\"\n  2: \"proto\"\n"), std::string::npos) << out_;
  std::string indented;
  for (size_t i = 0; i < kServiceRaw.size();) {
    const size_t nl = kServiceRaw.find('\n', i) + 1;
    indented += "  " + std::string(kServiceRaw.substr(i, nl - i));
    i = nl;
  }
  EXPECT_NE(out_.find(indented), std::string::npos) << out_;
}

// The linking above is a real check: without the imported file, or with a method type the value
// schema lacks, protoc refuses the set and names what it could not resolve.
TEST_F(DbSchemaProtoc, ProtocRefusesUnresolvedTypes) {
  const std::string api = Gunzip("api.proto");
  const std::string db = Gunzip("db.proto");
  std::string doctored = db;  // same length, so every length prefix stays right
  const size_t at = doctored.find(".modbridge.PutAndUnlockResp");
  ASSERT_NE(at, std::string::npos);
  doctored[at + std::string_view(".modbridge.PutAndUnlockResp").size() - 1] = '_';

  struct Case {
    const char* what;
    std::vector<std::string> files;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"no api.proto", {db}, "\".modbridge.GetAndLockRequ\" is not defined"},
           {"unknown output type", {api, doctored}, "\".modbridge.PutAndUnlockRes_\" is not defined"},
       }) {
    Write("set.bin", Set(c.files));
    EXPECT_NE(Run("protoc --descriptor_set_in=set.bin -o linked.bin db.proto"), 0) << c.what;
    EXPECT_NE(err_.find(c.error), std::string::npos) << c.what << ": " << err_;
  }
}

}  // namespace
}  // namespace quorbex::proto
