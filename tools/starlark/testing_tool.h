// Test support: runs the built `starlark` tool on a program written to a folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorbex::starlark::testing {

namespace fs = std::filesystem;

inline fs::path ToolPath() {
  const char* bin = std::getenv("QUORBEX_BINARY_DIR");
  return fs::path(bin ? bin : "build") / "bin" / "starlark";
}

struct ToolRun {
  std::string out;  // standard output and error, without trailing newlines
  int code;         // the exit status, or 128 + the signal that ended it (124: timed out)
};

// `starlark ARGS`, ended after 60 s (a hang shows as timeout(1)'s status).
inline ToolRun RunTool(const std::string& args) {
  std::string cmd = "timeout 60 '" + ToolPath().string() + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// A fixture with a fresh folder (skipped when the tool is not built); Program writes FILE there.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ToolPath())) GTEST_SKIP() << "no tool at " << ToolPath();
    dir_ = fs::temp_directory_path() / ("starlark_tool_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Program(const std::string& text) {
    fs::path file = dir_ / "case.star";
    std::ofstream(file, std::ios::binary) << text;
    return "'" + file.string() + "'";
  }
  fs::path dir_;
};

}  // namespace quorbex::starlark::testing
