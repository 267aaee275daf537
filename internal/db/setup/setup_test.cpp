#include "internal/db/setup/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "pagestore/backup/fetch_test_util.h"
#include "tests/support/process.h"

namespace quorbex::setup {
namespace {

using backup::BackupDisposition;
using backup::BackupEndpoint;
using backup::BackupOptions;
namespace testing = backup::testing;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A store file as the resharding mode leaves it: the configuration bucket and, unless
// `record` is nullopt, the node record; `with_config` false leaves the root empty.
void MakeNodeFile(const std::string& path, std::optional<std::string> record, bool with_config = true) {
  auto db = pagestore::DB::Open(path, 0600);
  ASSERT_TRUE(db.ok()) << db.error().text();
  Error e = (*db)->Update([&](pagestore::Tx& tx) -> Error {
    if (!with_config) return {};
    auto cfg = tx.CreateBucket(kConfigBucket);
    if (!cfg) return cfg.error();
    if (record) return (*cfg)->Put(kDbnameKey, *record);
    return {};
  });
  ASSERT_FALSE(e) << e.text();
  (*db)->Close();
}

std::string Record(const std::string& name, std::vector<std::string> list) {
  return EncodeDbname(DbnameStruct{name, std::move(list)});
}

TEST(DbFileName, FirstColonOnlyAndUnsafeNamesRefused) {
  struct Case {
    std::string addr;
    std::string want;  // empty: refused
  } cases[] = {
      {"127.0.0.1:6001", "127.0.0.1_6001.db"},
      {"[::1]:6001", "[_:1]:6001.db"},
      {"a:b:c", "a_b:c.db"},
      {"nocolon", "nocolon.db"},
      {"..x:1", "..x_1.db"},
      {"", ""},
      {"../etc:1", ""},
      {"a/b:1", ""},
      {"host:1/../x", ""},
      {".:1", ""},
      {"..:1", ""},
      {"..", ""},
      {std::string("a\0b:1", 5), ""},
      {"a\nb:1", ""},
      {"a\x7f:1", ""},
  };
  for (const auto& c : cases) {
    auto r = DbFileName(c.addr);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.addr;
    } else {
      ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(DbnameStruct, CompactJsonNameThenList) {
  DbnameStruct d{"127.0.0.1:6001", {"127.0.0.1:6001", "127.0.0.1:6002"}};
  std::string j = EncodeDbname(d);
  EXPECT_EQ(j, R"({"Name":"127.0.0.1:6001","List":["127.0.0.1:6001","127.0.0.1:6002"]})");
  DbnameStruct back;
  ASSERT_FALSE(DecodeDbname(j, back));
  EXPECT_EQ(back.Name, d.Name);
  EXPECT_EQ(back.List, d.List);
  EXPECT_TRUE(DecodeDbname("{\"Name\":", back));
  EXPECT_TRUE(DecodeDbname("[]", back));
}

TEST(BackupDisposition, LocalTimeFourteenDigits) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "<+03>-3", 1);
  ::tzset();
  // 2021-02-03 04:05:06 UTC is 07:05:06 at UTC+3.
  EXPECT_EQ(BackupDisposition("127.0.0.1_6001.db", 1612325106),
            "attachment; filename=\"127.0.0.1_6001.db.20210203070506\"");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(Setup, StartupFailuresWithTheirStatus) {
  const std::string addr = "127.0.0.1:6001";
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    int status;
    std::string text;  // a part of the failure text
  } cases[] = {
      {"missing file", [](const std::string&) {}, 2, "No such file"},
      {"no config bucket", [](const std::string& p) { MakeNodeFile(p, std::nullopt, false); }, 1,
       "not found config"},
      {"no node record", [](const std::string& p) { MakeNodeFile(p, std::nullopt); }, 1, "not found dbname"},
      {"record not JSON", [](const std::string& p) { MakeNodeFile(p, "{not json"); }, 2, ""},
      {"another node's file",
       [](const std::string& p) { MakeNodeFile(p, Record("127.0.0.1:6002", {"127.0.0.1:6001", "127.0.0.1:6002"})); },
       2, "name not same:127.0.0.1:6002,127.0.0.1:6001"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("127.0.0.1_6001.db");
    c.make(path);
    std::ostringstream out;
    SetupResult r = StartNode(addr, out, dir.path());
    EXPECT_EQ(r.failed.status, c.status) << c.what << ": " << r.failed.text;
    EXPECT_THAT(r.failed.text, ::testing::HasSubstr(c.text)) << c.what;
    if (c.text.rfind("name not same", 0) == 0) {
      EXPECT_EQ(r.failed.text, c.text);
    }
    EXPECT_FALSE(r.node.db) << c.what;
    EXPECT_EQ(out.str(), "") << c.what;
    struct stat st;
    if (std::string(c.what) == "missing file") {
      EXPECT_NE(::stat(path.c_str(), &st), 0) << "a serving node created its file";
    }
    EXPECT_NE(::stat((path + ".bakurl").c_str(), &st), 0) << c.what;
  }
}

TEST(Setup, UnsafeAddressRefusedBeforeAnyOpen) {
  TempDir dir;
  std::ostringstream out;
  SetupResult r = StartNode("../x:1", out, dir.path());
  EXPECT_EQ(r.failed.status, 2);
  EXPECT_FALSE(r.node.db);
}

// A started node over a file in a temp folder, with a small helper to write into it.
class Started : public ::testing::Test {
 protected:
  void Start(BackupOptions opts = {}) {
    path_ = dir_.file("127.0.0.1_6001.db");
    MakeNodeFile(path_, Record("127.0.0.1:6001", {"127.0.0.1:6001", "127.0.0.1:6002"}));
    ASSERT_TRUE(WriteFile(path_ + ".bakurl", "http://localhost:1/backup-an-older-and-longer-url"));
    ::chmod((path_ + ".bakurl").c_str(), 0644);
    r_ = StartNode("127.0.0.1:6001", out_, dir_.path(), opts);
    ASSERT_FALSE(r_.failed) << r_.failed.text;
  }
  void TearDown() override {
    if (r_.node.backup) r_.node.backup->Stop();
    if (r_.node.db) r_.node.db->Close();
  }
  // Adds n entries of `size` bytes each to the bucket "k" and bumps "count" in one commit.
  void Grow(int n, size_t size) {
    Error e = r_.node.db->Update([&](pagestore::Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("k");
      if (!b) return b.error();
      auto c = (*b)->Get("count");
      int have = c ? std::stoi(std::string(*c)) : 0;
      for (int i = 0; i < n; i++) {
        std::string key = "e" + std::to_string(have + i);
        if (Error pe = (*b)->Put(key, std::string(size, char('a' + (have + i) % 26)))) return pe;
      }
      return (*b)->Put("count", std::to_string(have + n));
    });
    ASSERT_FALSE(e) << e.text();
  }
  uint16_t Port() { return r_.node.backup->port(); }

  TempDir dir_;
  std::string path_;
  std::ostringstream out_;
  SetupResult r_;
};

// Opens a fetched copy as a store and checks that it is one committed state: every entry that
// "count" promises is there, and no more.
void ExpectConsistentCopy(const std::string& bytes, const std::string& where) {
  ASSERT_TRUE(WriteFile(where, bytes));
  auto db = pagestore::DB::Open(where, 0600, ServingOptions());
  ASSERT_TRUE(db.ok()) << db.error().text();
  Error e = (*db)->View([&](pagestore::Tx& tx) -> Error {
    EXPECT_THAT(tx.Check(), ::testing::IsEmpty());
    EXPECT_TRUE(tx.Bucket(kConfigBucket));
    auto* b = tx.Bucket("k");
    if (!b) return {};
    int count = std::stoi(std::string(b->Get("count").value_or("0")));
    int seen = 0;
    b->ForEach([&](std::string_view k, std::optional<std::string_view>) -> Error {
      if (k != "count") seen++;
      return {};
    });
    EXPECT_EQ(seen, count);
    return {};
  });
  EXPECT_FALSE(e);
  (*db)->Close();
}

TEST_F(Started, PrintsNodeListAndWritesBakurl) {
  Start();
  EXPECT_EQ(out_.str(), "db list addr: 127.0.0.1:6001 *\ndb list addr: 127.0.0.1:6002 \n");
  EXPECT_EQ(r_.node.dbname, "127.0.0.1_6001.db");
  EXPECT_EQ(ReadFile(path_ + ".bakurl"), "http://localhost:" + std::to_string(Port()) + "/backup");
  struct stat st;
  ASSERT_EQ(::stat((path_ + ".bakurl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Started, BackupIsTheWholeSnapshotWithItsHeaders) {
  Start();
  Grow(50, 3000);
  uint64_t size = 0;
  r_.node.db->View([&](pagestore::Tx& tx) -> Error {
    size = tx.Size();
    return {};
  });
  auto f = testing::Get(Port(), "/backup");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(f.headers["content-length"], std::to_string(size));
  EXPECT_EQ(f.body.size(), size);
  EXPECT_TRUE(std::regex_match(f.headers["content-disposition"],
                               std::regex(R"(attachment; filename="127\.0\.0\.1_6001\.db\.\d{14}")")))
      << f.headers["content-disposition"];
  ExpectConsistentCopy(f.body, dir_.file("copy.db"));
  EXPECT_EQ(testing::Get(Port(), "/other").status, 404);
}

TEST_F(Started, ConcurrentBackupsWhileWritingAreEachConsistent) {
  Start();
  Grow(200, 4000);  // a few MiB, so the copies overlap with the commits below
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) Grow(20, 2000);
  });
  std::vector<testing::Fetched> got(3);
  std::vector<std::thread> readers;
  for (auto& g : got) readers.emplace_back([&g, this] { g = testing::Get(Port(), "/backup"); });
  for (auto& t : readers) t.join();
  stop.store(true);
  writer.join();
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_TRUE(got[i].ok);
    ASSERT_EQ(got[i].status, 200);
    EXPECT_EQ(std::to_string(got[i].body.size()), got[i].headers["content-length"]);
    ExpectConsistentCopy(got[i].body, dir_.file("copy" + std::to_string(i) + ".db"));
  }
}

TEST_F(Started, StalledClientReleasesItsSnapshot) {
  BackupOptions opts;
  opts.no_progress = std::chrono::milliseconds(300);
  Start(opts);
  Grow(40, 512 * 1024);  // about 20 MiB: more than the socket buffers hold
  int fd = testing::SendGet(Port(), "/backup", 4096);
  ASSERT_GE(fd, 0);
  auto readers = [&] { return r_.node.db->GetStats().open_readers; };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (readers() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readers(), 1u) << "the backup never started";
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readers() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readers(), 0u) << "a stalled download still holds its read transaction";
  // The cut-off download is short.
  auto f = testing::ReadResponse(fd);
  EXPECT_LT(f.body.size(), 40u * 512 * 1024);
  // The endpoint still serves.
  EXPECT_EQ(testing::Get(Port(), "/backup").status, 200);
}

TEST(BackupEndpoint, SnapshotThatCannotStartAnswers500) {
  TempDir dir;
  std::string path = dir.file("n.db");
  MakeNodeFile(path, Record("n", {"n"}));
  auto db = pagestore::DB::Open(path, 0600);
  ASSERT_TRUE(db.ok());
  BackupEndpoint ep(db->get(), "n.db");
  ASSERT_FALSE(ep.Start());
  (*db)->Close();
  auto f = testing::Get(ep.port(), "/backup");
  EXPECT_EQ(f.status, 500);
  EXPECT_FALSE(f.body.empty());
  ep.Stop();
}

}  // namespace
}  // namespace quorbex::setup
