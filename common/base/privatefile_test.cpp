#include "common/base/privatefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/process.h"

namespace quorbex::base {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// What lies at the target and at its temporary name before the write, and what is left after.
TEST(PrivateFile, ReplacesWholeAndNeverWritesThroughAName) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const std::string& victim)> before;
    bool ok;
  } cases[] = {
      {"new file", [](const std::string&, const std::string&) {}, true},
      {"existing file with wider bits",
       [](const std::string& p, const std::string&) {
         ASSERT_TRUE(WriteFile(p, "old and longer content"));
         ::chmod(p.c_str(), 0644);
       },
       true},
      {"leftover temporary file",
       [](const std::string& p, const std::string&) {
         ASSERT_TRUE(WriteFile(p + ".tmp", "half"));
         ::chmod((p + ".tmp").c_str(), 0666);
       },
       true},
      {"link at the temporary name",
       [](const std::string& p, const std::string& victim) {
         ASSERT_EQ(::symlink(victim.c_str(), (p + ".tmp").c_str()), 0);
       },
       true},
      {"link at the target",
       [](const std::string& p, const std::string& victim) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); },
       true},
      {"folder at the temporary name",
       [](const std::string& p, const std::string&) {
         ASSERT_TRUE(WriteFile(p, "old"));
         ASSERT_EQ(::mkdir((p + ".tmp").c_str(), 0700), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.file("f"), victim = dir.file("victim");
    ASSERT_TRUE(WriteFile(victim, "victim"));
    c.before(path, victim);
    const std::string was = ReadFile(path);
    Error e = WritePrivateFile(path, "new");
    EXPECT_EQ(!e, c.ok) << c.what << ": " << (e ? e.text() : "");
    EXPECT_EQ(ReadFile(victim), "victim") << c.what;
    if (!c.ok) {
      EXPECT_EQ(ReadFile(path), was) << c.what;
      continue;
    }
    EXPECT_EQ(ReadFile(path), "new") << c.what;
    EXPECT_EQ(ModeOf(path) & 07777, 0600u) << c.what;
    EXPECT_TRUE(S_ISREG(ModeOf(path))) << c.what;
    EXPECT_EQ(::access((path + ".tmp").c_str(), F_OK), -1) << c.what;
  }
}

TEST(PrivateFile, ModeAndFailures) {
  testsupport::TempDir dir;
  const mode_t old = ::umask(0177);
  EXPECT_FALSE(WritePrivateFile(dir.file("prog"), "#!", 0700));
  ::umask(old);
  EXPECT_EQ(ModeOf(dir.file("prog")) & 07777, 0700u);  // the umask took nothing away

  Error e = WritePrivateFile(dir.file("nowhere/f"), "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("open " + dir.file("nowhere/f.tmp") + ": ", 0), 0u) << e.text();
}

}  // namespace
}  // namespace quorbex::base
