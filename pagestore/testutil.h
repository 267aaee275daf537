#pragma once
// Helpers shared by the store's tests: a temporary folder per test and file byte access.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pagestore/pagestore.h"

namespace quorbex::pagestore::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pagestore-XXXXXX").string();
    char* d = ::mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

inline Options with_page_size(uint32_t ps) {
  Options o = DefaultOptions();
  o.PageSize = ps;
  return o;
}

inline std::unique_ptr<DB> open_ok(const std::string& path, const Options& o = with_page_size(4096)) {
  auto r = DB::Open(path, 0600, o);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r.value()) : nullptr;
}

// Every consistency error of the store's newest committed state.
inline std::vector<std::string> check(DB& db) {
  std::vector<std::string> errs;
  Error e = db.View([&](Tx& tx) {
    errs = tx.Check();
    return Error();
  });
  if (e) errs.push_back(e.text());
  return errs;
}

}  // namespace quorbex::pagestore::testing
