#include "tools/updatefile/store.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/baseservice/updatefile/updatefile.h"
#include "tests/support/process.h"

namespace quorbex::updatefile_server {
namespace {

using updatefile::Md5Hex;

TEST(FileStore, OrdersSkipBodylessStatuses) {
  struct {
    int64_t k;
    int want;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 6}, {97, 98}, {98, 99}, {99, 99}, {1000, 99}};
  for (const auto& c : cases) EXPECT_EQ(FileStore::OrderOf(c.k), c.want) << c.k;
}

TEST(FileStore, NamesStayInTheFolder) {
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../etc/passwd", "a/b", ".hidden", std::string("a\0b", 3), "a\nb"})
    EXPECT_FALSE(FileStore::SafeName(bad)) << bad;
  for (std::string ok : {"main", "main.json", "api.restart", "a..b"}) EXPECT_TRUE(FileStore::SafeName(ok)) << ok;
}

class StoreTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) {
    // As an operator does it: a new file renamed into place.
    ASSERT_TRUE(testsupport::WriteFile(dir_.file(".tmp"), content));
    ASSERT_EQ(std::rename(dir_.file(".tmp").c_str(), dir_.file(name).c_str()), 0);
  }
  testsupport::TempDir dir_;
  FileStore store_{dir_.path(), 1 << 20};
};

TEST_F(StoreTest, FetchOrdersCountersAndContentChange) {
  Write("main", "bundle-1");
  const std::string m1 = Md5Hex("bundle-1");
  std::vector<unsigned> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(store_.Get("main", "", "h" + std::to_string(i)).status);
  EXPECT_EQ(statuses, (std::vector<unsigned>{201, 202, 203, 205, 206}));
  Answer got = store_.Get("main", "", "h9");
  ASSERT_TRUE(got.content);
  EXPECT_EQ(*got.content, "bundle-1");
  EXPECT_EQ(store_.Get("main", m1, "h0").status, 304);
  EXPECT_EQ(store_.Trace("main", "", "h0").body, "{\"Md5\":\"" + m1 + "\",\"Get\":6,\"Put\":0}");
  EXPECT_EQ(store_.Put("main", "h0").status, 200);
  EXPECT_EQ(store_.Trace("main", "", "h1").body, "{\"Md5\":\"" + m1 + "\",\"Get\":6,\"Put\":1}");

  Write("main", "bundle-2");
  EXPECT_EQ(store_.Get("main", m1, "h0").status, 201);  // new content: counting starts again
  EXPECT_EQ(store_.Trace("main", "", "h0").body, "{\"Md5\":\"" + Md5Hex("bundle-2") + "\",\"Get\":1,\"Put\":0}");
  EXPECT_EQ(store_.Get("gone", "", "h0").status, 404);
  EXPECT_EQ(store_.Trace("../main", "", "h0").status, 404);
}

TEST_F(StoreTest, ProgramUpdatesTakeTurnsThroughStartUpTraces) {
  Write("api.restart", "program-1");
  const std::string p1 = Md5Hex("program-1"), p2 = Md5Hex("program-2");
  // Four nodes start on the current program: their start-up TRACE counts nothing, and their
  // watcher's first fetch (empty md5) is told there is nothing new.
  for (std::string h : {"n1", "n2", "n3", "n4"}) {
    EXPECT_EQ(store_.Trace("api.restart", p1, h).status, 200);
    EXPECT_EQ(store_.Get("api.restart", "", h).status, 304) << h;
  }
  EXPECT_NE(store_.Trace("api.restart", "", "n1").body.find("\"Put\":0"), std::string::npos);

  Write("api.restart", "program-2");
  std::vector<unsigned> orders;
  for (std::string h : {"n1", "n2", "n3", "n4"}) orders.push_back(store_.Get("api.restart", "", h).status);
  EXPECT_EQ(orders, (std::vector<unsigned>{201, 202, 203, 205}));
  // Each node restarts on the new program when Put reaches its order minus one.
  struct Step {
    std::string host;
    int want_put_before;
  } steps[] = {{"n1", 0}, {"n2", 1}, {"n3", 2}, {"n4", 4}};
  for (const auto& s : steps) {
    std::string before = store_.Trace("api.restart", "", "watcher").body;
    EXPECT_NE(before.find("\"Put\":" + std::to_string(s.want_put_before) + "}"), std::string::npos) << before;
    store_.Trace("api.restart", p2, s.host);  // its start-up TRACE after the restart
    EXPECT_EQ(store_.Get("api.restart", "", s.host).status, 304) << s.host;  // and no second install
  }
  // A node that never fetched (started on the new program) does not count.
  store_.Trace("api.restart", p2, "fresh");
  EXPECT_NE(store_.Trace("api.restart", "", "x").body.find("\"Get\":4,\"Put\":5}"), std::string::npos);
  // A node that started on the old program is handed the new one.
  store_.Trace("api.restart", p1, "late");
  EXPECT_EQ(store_.Get("api.restart", "", "late").status, 206);
}

}  // namespace
}  // namespace quorbex::updatefile_server
