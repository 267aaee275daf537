// Replacing the program file: the dated backup, mode 0700, and that no failure leaves the node
// without its file under the old name.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>

#include "internal/api/app/restart.h"
#include "tests/support/process.h"

namespace quorbex::api::app {
namespace {

using namespace std::chrono_literals;

std::time_t Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(Restart, BackupName) {
  EXPECT_EQ(BackupName("api.restart", Local(2024, 3, 1, 12, 0, 0), "10.0.0.5:7100"),
            "api.restart.20240301120000.10.0.0.5_7100.bak");
  EXPECT_EQ(BackupName("d/api.restart", Local(1999, 12, 31, 23, 59, 58), ":7001"),
            "d/api.restart.19991231235958._7001.bak");
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Restart, ReplaceKeepsTheOldFileAsBackupAndWritesTheNewOne) {
  testsupport::TempDir dir;
  const std::string file = dir.file("api.restart");
  ASSERT_TRUE(testsupport::WriteFile(file, "old program"));
  ::chmod(file.c_str(), 0755);
  ::umask(0077);
  std::time_t t = Local(2024, 3, 1, 12, 0, 0);
  ReplaceOptions o;
  o.now = [&] { return t; };
  ASSERT_FALSE(ReplaceFile(file, "new program", "10.0.0.5:7100", o));
  EXPECT_EQ(testsupport::ReadFile(file), "new program");
  const std::string bak = dir.file("api.restart.20240301120000.10.0.0.5_7100.bak");
  EXPECT_EQ(testsupport::ReadFile(bak), "old program");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No temporary file is left behind.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"api.restart", "api.restart.20240301120000.10.0.0.5_7100.bak"}));

  // A second update in the same second never overwrites that backup: it waits for a new name.
  std::vector<std::string> printed;
  o.retry = 10ms;
  o.print = [&](const std::string& l) {
    printed.push_back(l);
    t += 1;
  };
  ASSERT_FALSE(ReplaceFile(file, "third program", "10.0.0.5:7100", o));
  EXPECT_EQ(testsupport::ReadFile(bak), "old program");
  EXPECT_EQ(testsupport::ReadFile(dir.file("api.restart.20240301120001.10.0.0.5_7100.bak")), "new program");
  EXPECT_EQ(testsupport::ReadFile(file), "third program");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].rfind("1s try again. info:", 0), 0u) << printed[0];
}

TEST(Restart, FailuresLeaveTheOldFileInPlace) {
  struct Case {
    const char* name;
    std::string content;
    bool writeFails;  // the file size limit cuts the write short (also for root)
    std::string want;
  } cases[] = {
      {"empty content is refused", "", false, "empty content"},
      {"the new file cannot be written", "new program", true, "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string file = dir.file("api.restart");
    ASSERT_TRUE(testsupport::WriteFile(file, "old program"));
    struct rlimit was {};
    ::getrlimit(RLIMIT_FSIZE, &was);
    auto sig = std::signal(SIGXFSZ, SIG_IGN);
    if (c.writeFails) {
      struct rlimit small = was;
      small.rlim_cur = 4;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    Error e = ReplaceFile(file, c.content, "127.0.0.1:1");
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, sig);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind(c.want, 0), 0u) << e.text();
    EXPECT_EQ(testsupport::ReadFile(file), "old program");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"api.restart"});
  }
}

}  // namespace
}  // namespace quorbex::api::app
