#include "internal/db/newdb/newdb.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "common/ketama/ring.h"
#include "tests/support/process.h"

namespace quorbex::newdb {
namespace {

using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;

// key name -> ID -> sub-key -> value, reserved entries included.
using Data = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

struct FileView {
  bool ok = false;
  setup::DbnameStruct rec;
  Data data;
  std::vector<std::string> root;  // every root name
};

std::string Path(const TempDir& d, const std::string& addr) { return d.file(setup::DbFileName(addr).value()); }

FileView Read(const TempDir& d, const std::string& addr) {
  FileView v;
  auto db = pagestore::DB::Open(Path(d, addr), 0600, setup::ServingOptions());
  if (!db) return v;
  (*db)->View([&](pagestore::Tx& tx) -> Error {
    auto c = tx.Root()->Cursor();
    for (auto e = c.First(); e; e = c.Next()) v.root.emplace_back(e.key);
    if (auto* cfg = tx.Bucket(setup::kConfigBucket))
      if (auto raw = cfg->Get(setup::kDbnameKey)) setup::DecodeDbname(*raw, v.rec);
    return tx.ForEach([&](std::string_view key, pagestore::Bucket* kb) -> Error {
      if (key == setup::kConfigBucket) return {};
      return kb->ForEach([&](std::string_view id, std::optional<std::string_view>) -> Error {
        auto& subs = v.data[std::string(key)][std::string(id)];
        return kb->Child(id)->ForEach([&](std::string_view s, std::optional<std::string_view> val) -> Error {
          subs[std::string(s)] = std::string(val.value_or("<bucket>"));
          return {};
        });
      });
    });
  });
  (*db)->Close();
  v.ok = true;
  return v;
}

// Writes data into an existing node file, as committed writes of a serving node would.
void Put(const TempDir& d, const std::string& addr, const Data& data) {
  auto db = pagestore::DB::Open(Path(d, addr), 0600, setup::ServingOptions());
  ASSERT_TRUE(db.ok()) << db.error().text();
  Error e = (*db)->Update([&](pagestore::Tx& tx) -> Error {
    for (auto& [key, ids] : data) {
      auto kb = tx.CreateBucketIfNotExists(key);
      if (!kb) return kb.error();
      for (auto& [id, subs] : ids) {
        auto ib = (*kb)->CreateBucketIfNotExists(id);
        if (!ib) return ib.error();
        for (auto& [s, val] : subs)
          if (Error pe = (*ib)->Put(s, val)) return pe;
      }
    }
    return {};
  });
  ASSERT_FALSE(e) << e.text();
  (*db)->Close();
}

// A node file with the given record, created directly (not by the mode).
void MakeFile(const TempDir& d, const std::string& addr, const setup::DbnameStruct& rec, bool config = true) {
  auto db = pagestore::DB::Open(Path(d, addr), 0600);
  ASSERT_TRUE(db.ok());
  Error e = (*db)->Update([&](pagestore::Tx& tx) -> Error {
    if (!config) return tx.CreateBucket("somekey").error();
    auto cfg = tx.CreateBucket(setup::kConfigBucket);
    if (!cfg) return cfg.error();
    return (*cfg)->Put(setup::kDbnameKey, setup::EncodeDbname(rec));
  });
  ASSERT_FALSE(e) << e.text();
  (*db)->Close();
}

std::map<std::string, std::string> Snapshot(const TempDir& d) {
  std::map<std::string, std::string> files;
  DIR* dir = ::opendir(d.path().c_str());
  while (auto* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") files[n] = ReadFile(d.file(n));
  }
  ::closedir(dir);
  return files;
}

ketama::HashRing Ring(const std::vector<std::string>& nodes) {
  ketama::HashRing r(256);
  for (auto& n : nodes) r.AddNode(n);
  r.Bake();
  return r;
}

const std::string A = "127.0.0.1:6001", B = "127.0.0.1:6002", C = "127.0.0.1:6003", D = "127.0.0.1:6004",
                  E = "127.0.0.1:6005";

TEST(SplitList, SortedAndEmptyEntriesKept) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"b:1,a:1", {"a:1", "b:1"}},
      {"a:1,,b:1", {"", "a:1", "b:1"}},
      {",", {"", ""}},
      {" a:1", {" a:1"}},
  };
  for (auto& c : cases) EXPECT_EQ(SplitList(c.in), c.want) << c.in;
}

TEST(MoveBucket, DeepCopyOutlivesTheSourceTransaction) {
  TempDir d;
  auto src = pagestore::DB::Open(d.file("src.db"), 0600);
  auto dst = pagestore::DB::Open(d.file("dst.db"), 0600);
  ASSERT_TRUE(src.ok() && dst.ok());
  ASSERT_FALSE((*src)->Update([](pagestore::Tx& tx) -> Error {
    auto p = tx.CreateBucket("p");
    auto id = (*p)->CreateBucket("id");
    (*id)->Put("a", std::string(5000, 'x'));
    (*id)->Put("b", "1");
    auto inner = (*id)->CreateBucket("inner");
    return (*inner)->Put("c", "2");
  }));
  auto stx = (*src)->Begin(true);
  auto dtx = (*dst)->Begin(true);
  auto to = (*dtx)->CreateBucket("p");
  pagestore::Bucket* from = (*stx)->Bucket("p");
  EXPECT_TRUE(moveBucket(from, *to, "nope").same(ErrNotFoundBuckName));
  EXPECT_EQ(ErrNotFoundBuckName.text(), "copyBucket not found buckname");
  ASSERT_FALSE(moveBucket(from, *to, "id"));
  EXPECT_EQ(from->Child("id"), nullptr);
  ASSERT_FALSE((*stx)->Rollback());
  stx->reset();
  ASSERT_FALSE((*dtx)->Commit());
  ASSERT_FALSE((*dst)->View([](pagestore::Tx& tx) -> Error {
    auto* id = tx.Bucket("p")->Child("id");
    EXPECT_EQ(id->Get("a").value_or(""), std::string(5000, 'x'));
    EXPECT_EQ(id->Get("b").value_or(""), "1");
    EXPECT_EQ(id->Child("inner")->Get("c").value_or(""), "2");
    return {};
  }));
  // The rolled-back source still has "id"; moving it onto the copy fails and leaves it whole.
  auto stx2 = (*src)->Begin(true);
  auto dtx2 = (*dst)->Begin(true);
  auto* p2 = (*stx2)->Bucket("p");
  EXPECT_TRUE(moveBucket(p2, (*dtx2)->Bucket("p"), "id"));
  ASSERT_NE(p2->Child("id"), nullptr);
  EXPECT_EQ(p2->Child("id")->Get("b").value_or(""), "1");
}

TEST(Reshard, NewNodesOnlyWriteTheMergedRecord) {
  TempDir d;
  std::ostringstream out;
  setup::Failed f = Reshard("", B + "," + A, false, out, d.path());
  ASSERT_FALSE(f) << f.text;
  EXPECT_EQ(out.str(), "----------newdb----------\n");
  for (auto& n : {A, B}) {
    FileView v = Read(d, n);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.rec.Name, n);
    EXPECT_EQ(v.rec.List, (std::vector<std::string>{A, B}));
    EXPECT_EQ(v.root, std::vector<std::string>{std::string(setup::kConfigBucket)});
  }
  // The files open as a serving node's, and a second identical run stops at the first file.
  std::ostringstream out2;
  f = Reshard("", B + "," + A, false, out2, d.path());
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.text, "found old file:127.0.0.1_6001.db");
}

TEST(Reshard, TestModeFillsEachNewNodeWithItsOwnIDs) {
  TempDir d;
  std::ostringstream out;
  ASSERT_FALSE(Reshard("", A + "," + B, true, out, d.path()));
  auto ring = Ring({A, B});
  std::string want = "----------newdb----------\n";
  for (auto& n : {A, B}) {
    FileView v = Read(d, n);
    auto& ids = v.data[std::string(setup::kTestKey)];
    EXPECT_GT(ids.size(), 4000u);
    EXPECT_LT(ids.size(), 6000u);
    for (auto& [id, subs] : ids) {
      EXPECT_EQ(id.size(), 22u);
      EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                std::string::npos);
      EXPECT_EQ(ring.Hash(id).value(), n);
      EXPECT_EQ(subs, (std::map<std::string, std::string>{{"subk", "subv"}}));
    }
    want += "add test num " + n + " " + std::to_string(ids.size()) + "\n";
  }
  EXPECT_EQ(out.str(), want);
}

// Cases the mode refuses before any file is created or changed.
TEST(Reshard, RefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::string dbo, dbn;
    std::function<void(const TempDir&)> make;
    int status;
    std::string text;
  } cases[] = {
      {"repeated new", "", A + "," + A, nullptr, 2, "repeated db addr:" + A},
      {"old also new", A, A, [](const TempDir& d) { MakeFile(d, A, {A, {A}}); }, 2, "repeated db addr:" + A},
      {"empty entry", "", A + ",", nullptr, 2, "empty db addr"},
      {"unsafe name", "", "../up:1", nullptr, 2, "bad db addr"},
      {"two addresses, one file", "", "a:1,a_1", nullptr, 2, "repeated db file:a_1.db"},
      {"new file exists", "", A + "," + B, [](const TempDir& d) { MakeFile(d, B, {B, {B}}); }, 1,
       "found old file:127.0.0.1_6002.db"},
      {"old file missing", A, B, nullptr, 2, "No such file"},
      {"old record of another node", A, B, [](const TempDir& d) { MakeFile(d, A, {C, {A}}); }, 2,
       "name not same:" + C + "," + A},
      {"old node not in its list", A, B, [](const TempDir& d) { MakeFile(d, A, {A, {C}}); }, 2,
       "name not in names:[" + C + "]," + A},
      {"old list differs", A, B, [](const TempDir& d) { MakeFile(d, A, {A, {C, A}}); }, 2,
       "oldlist and names no same:[" + A + "]|[" + A + " " + C + "]"},
      {"old file without config", A, B, [](const TempDir& d) { MakeFile(d, A, {}, false); }, 1,
       "not found config"},
      {"later old node fails", A + "," + C, B,
       [](const TempDir& d) {
         MakeFile(d, A, {A, {A, C}});
         Put(d, A, {{"k", {{"x", {{"s", "v"}}}}}});
         MakeFile(d, C, {C, {A}});
       },
       2, "name not in names"},
  };
  for (auto& c : cases) {
    TempDir d;
    if (c.make) c.make(d);
    auto before = Snapshot(d);
    std::ostringstream out;
    setup::Failed f = Reshard(c.dbo, c.dbn, false, out, d.path());
    EXPECT_EQ(f.status, c.status) << c.what << ": " << f.text;
    EXPECT_THAT(f.text, HasSubstr(c.text)) << c.what;
    EXPECT_EQ(Snapshot(d), before) << c.what << ": a file was created or changed";
  }
}

// Fills an old node with IDs under several key names, each with sub-values and the counters.
Data SampleData(int per_key) {
  Data data;
  for (const char* key : {"bag", "mail", "role"}) {
    for (int i = 0; i < per_key; i++) {
      std::string id = "player:" + std::to_string(i * 7919 + key[0]);
      data[key][id] = {{"lv", std::to_string(i)},
                       {"name", std::string(key) + id},
                       {std::string(setup::kPutIndex), "3"},
                       {std::string(setup::kPutList), std::string(setup::kFirstListKey)}};
    }
  }
  return data;
}

void ExpectPlaced(const TempDir& d, const std::vector<std::string>& nodes, const Data& want) {
  auto ring = Ring(nodes);
  Data all;
  for (auto& n : nodes) {
    FileView v = Read(d, n);
    ASSERT_TRUE(v.ok) << n;
    EXPECT_EQ(v.rec.Name, n);
    EXPECT_EQ(v.rec.List, nodes);
    for (auto& [key, ids] : v.data) {
      for (auto& [id, subs] : ids) {
        EXPECT_EQ(ring.Hash(id).value(), n) << key << "/" << id;
        EXPECT_TRUE(all[key].emplace(id, subs).second) << "in two files: " << key << "/" << id;
      }
    }
  }
  EXPECT_EQ(all, want);
}

TEST(Reshard, GrowingMovesEveryIDToItsOwnerOnly) {
  TempDir d;
  std::ostringstream out;
  ASSERT_FALSE(Reshard("", A, false, out, d.path()));
  Data data = SampleData(1000);
  Put(d, A, data);

  out.str("");
  setup::Failed f = Reshard(A, B + "," + C, false, out, d.path());
  ASSERT_FALSE(f) << f.text;
  ExpectPlaced(d, {A, B, C}, data);
  auto ring3 = Ring({A, B, C});
  std::string want = "----------newdb----------\n";
  for (auto& [key, ids] : data) {
    int moved = 0;
    for (auto& [id, s] : ids) moved += ring3.Hash(id).value() != A;
    want += "move data: " + key + " " + A + " " + std::to_string(ids.size()) + " " + std::to_string(moved) + "\n";
  }
  EXPECT_EQ(out.str(), want);

  out.str("");
  f = Reshard(C + "," + A + "," + B, E + "," + D, false, out, d.path());
  ASSERT_FALSE(f) << f.text;
  ExpectPlaced(d, {A, B, C, D, E}, data);

  // Only old nodes: a check that every ID lies on its node; nothing moves.
  auto before = Read(d, B).data;
  out.str("");
  ASSERT_FALSE(Reshard(A + "," + B + "," + C + "," + D + "," + E, "", false, out, d.path()));
  EXPECT_EQ(Read(d, B).data, before);
  ExpectPlaced(d, {A, B, C, D, E}, data);
}

TEST(Reshard, MisplacedIDStopsTheRunWithoutLosingAnything) {
  TempDir d;
  std::ostringstream out;
  ASSERT_FALSE(Reshard("", A + "," + B, false, out, d.path()));
  // An ID that belongs on A lies in B's file; A holds IDs that move to the new node C.
  auto ring2 = Ring({A, B}), ring3 = Ring({A, B, C});
  std::string misplaced;
  Data on_a;
  for (int i = 0; misplaced.empty() || on_a["k"].size() < 50; i++) {
    std::string id = "id" + std::to_string(i);
    if (ring2.Hash(id).value() != A) continue;
    if (misplaced.empty() && ring3.Hash(id).value() == A) misplaced = id;
    else on_a["k"][id] = {{"s", id}};
  }
  Put(d, A, on_a);
  Put(d, B, {{"k", {{misplaced, {{"s", "v"}}}}}});
  setup::Failed f = Reshard(A + "," + B, C, false, out, d.path());
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.text, "no found addr:" + B + "," + A + "," + misplaced);
  // Nothing was committed: A still holds every one of its IDs and its old record.
  FileView a = Read(d, A);
  EXPECT_EQ(a.data, on_a);
  EXPECT_EQ(a.rec.List, (std::vector<std::string>{A, B}));
  EXPECT_TRUE(Read(d, C).rec.Name.empty());
}

}  // namespace
}  // namespace quorbex::newdb
