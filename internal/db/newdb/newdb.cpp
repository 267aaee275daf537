#include "internal/db/newdb/newdb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "common/base/log.h"
#include "common/ketama/ring.h"
#include "modbridge/utils/linktag.h"

namespace quorbex::newdb {

using setup::Failed;
using setup::Fatal;
using setup::Raised;

const Error ErrNotFoundBuckName("copyBucket not found buckname");

namespace {

constexpr int kTestIDs = 10000;
constexpr int kTestIDLen = 22;

struct OpenFile {
  std::string addr;
  std::string name;  // the store file's name, as printed
  std::unique_ptr<pagestore::DB> db;
  std::unique_ptr<pagestore::Tx> tx;  // declared after db: rolled back before the file closes
};

std::string ListText(const std::vector<std::string>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); i++) {
    if (i) s += ' ';
    s += l[i];
  }
  return s + "]";
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Copies every entry of src into dst, nested buckets recursively. Put copies its arguments into
// dst's transaction, which outlives src's.
Error CopyInto(pagestore::Bucket* src, pagestore::Bucket* dst) {
  return src->ForEach([&](std::string_view k, std::optional<std::string_view> v) -> Error {
    if (v) return dst->Put(k, *v);
    pagestore::Bucket* child = src->Child(k);
    if (!child) return ErrNotFoundBuckName;
    auto made = dst->CreateBucket(k);
    if (!made) return made.error();
    return CopyInto(child, *made);
  });
}

// The list and file-name checks, before any file is touched.
Failed CheckLists(const std::vector<std::string>& merged) {
  std::set<std::string> names;
  for (size_t i = 0; i < merged.size(); i++) {
    const std::string& a = merged[i];
    if (a.empty()) return Raised("empty db addr in list");
    if (i > 0 && merged[i - 1] == a) return Raised("repeated db addr:" + a);
    auto name = setup::DbFileName(a);
    if (!name) return Raised(name.error().text());
    if (!names.insert(*name).second) return Raised("repeated db file:" + *name);
  }
  return {};
}

// Reads and checks an old node's record against the old list and writes the merged list into it.
Failed CheckOldRecord(OpenFile& f, const std::vector<std::string>& olds,
                      const std::vector<std::string>& merged) {
  pagestore::Bucket* cfg = f.tx->Bucket(setup::kConfigBucket);
  if (!cfg) return Fatal("not found config");
  auto raw = cfg->Get(setup::kDbnameKey);
  if (!raw) return Fatal("not found dbname");
  setup::DbnameStruct rec;
  if (Error e = setup::DecodeDbname(*raw, rec)) return Raised(e.text());
  if (rec.Name != f.addr) return Raised("name not same:" + rec.Name + "," + f.addr);
  std::vector<std::string> stored = rec.List;
  std::sort(stored.begin(), stored.end());
  if (!std::binary_search(stored.begin(), stored.end(), f.addr))
    return Raised("name not in names:" + ListText(stored) + "," + f.addr);
  if (stored != olds) return Raised("oldlist and names no same:" + ListText(olds) + "|" + ListText(stored));
  rec.List = merged;
  if (Error e = cfg->Put(setup::kDbnameKey, setup::EncodeDbname(rec))) return Raised(e.text());
  return {};
}

// A new node's file: configuration bucket, node record, and the test data in test mode.
Failed FillNew(OpenFile& f, const std::vector<std::string>& merged, const ketama::HashRing& ring, bool test,
               std::ostream& out) {
  pagestore::Tx& tx = *f.tx;
  if (tx.Bucket(setup::kConfigBucket)) return Fatal("found config");
  auto cfg = tx.CreateBucket(setup::kConfigBucket);
  if (!cfg) return Fatal("tx.CreateBucket NewdbConfig" + cfg.error().text());
  if ((*cfg)->Get(setup::kDbnameKey)) return Fatal("found dbname");
  // Texts always encode, so the record has no encoding failure to report.
  std::string rec = setup::EncodeDbname(setup::DbnameStruct{f.addr, merged});
  if (Error e = (*cfg)->Put(setup::kDbnameKey, rec)) return Fatal("b.Put " + e.text());
  {
    pagestore::Cursor c = tx.Root()->Cursor();
    for (auto en = c.First(); en; en = c.Next())
      if (!(en.bucket && en.key == setup::kConfigBucket)) return Fatal("found some data");
  }
  if (!test) return {};
  auto tb = tx.CreateBucket(setup::kTestKey);
  if (!tb) return Fatal("tx.CreateBucket testKey" + tb.error().text());
  int got = 0;
  for (int i = 0; i < kTestIDs; i++) {
    std::string id = modbridge::RandStringBytesMaskImprSrcUnsafe(kTestIDLen);
    auto owner = ring.Hash(id);
    if (!owner) return Fatal("ring.Hash " + owner.error().text());
    if (*owner != f.addr) continue;
    auto ib = (*tb)->CreateBucket(id);
    if (!ib) return Fatal("bad testA " + ib.error().text());
    if (Error e = (*ib)->Put(setup::kTestSub, setup::kTestVal)) return Fatal("bad testB " + e.text());
    got++;
  }
  out << "add test num " << f.addr << ' ' << got << '\n';
  out.flush();
  return {};
}

// Moves every ID of an old node that the ring gives to a new node into that node's transaction.
Failed MoveOut(OpenFile& f, std::map<std::string, OpenFile*>& news, const ketama::HashRing& ring,
               std::ostream& out) {
  pagestore::Tx& tx = *f.tx;
  std::vector<std::string> keys;
  {
    pagestore::Cursor c = tx.Root()->Cursor();
    for (auto en = c.First(); en; en = c.Next()) {
      if (!en.bucket) return Fatal("found some key");
      if (en.key == setup::kConfigBucket) continue;
      keys.emplace_back(en.key);
    }
  }
  for (const std::string& key : keys) {
    pagestore::Bucket* kb = tx.Bucket(key);
    if (!kb) return Raised("key bucket vanished:" + key);
    // The IDs to move are collected first: the walk never runs over entries being deleted.
    std::vector<std::pair<std::string, OpenFile*>> moves;
    uint64_t seen = 0;
    {
      pagestore::Cursor c = kb->Cursor();
      for (auto en = c.First(); en; en = c.Next()) {
        if (!en.bucket) return Fatal("found value");
        seen++;
        const std::string* owner = ring.Find(en.key);
        if (!owner) return Raised(ketama::ErrHashNotFound.text());
        if (*owner == f.addr) continue;
        auto it = news.find(*owner);
        if (it == news.end()) return Raised("no found addr:" + f.addr + "," + *owner + "," + std::string(en.key));
        moves.emplace_back(std::string(en.key), it->second);
      }
    }
    for (auto& [id, dst] : moves) {
      auto db = dst->tx->CreateBucketIfNotExists(key);
      if (!db) return Fatal("dsttx.CreateBucketIfNotExists err:" + db.error().text());
      if (Error e = moveBucket(kb, *db, id)) return Fatal("bad test3");
    }
    out << "move data: " << key << ' ' << f.addr << ' ' << seen << ' ' << moves.size() << '\n';
    out.flush();
  }
  return {};
}

}  // namespace

std::vector<std::string> SplitList(std::string_view setting) {
  std::vector<std::string> out;
  if (setting.empty()) return out;
  for (;;) {
    auto comma = setting.find(',');
    out.emplace_back(setting.substr(0, comma));
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Error moveBucket(pagestore::Bucket* from, pagestore::Bucket* to, std::string_view name) {
  pagestore::Bucket* src = from->Child(name);
  if (!src) return ErrNotFoundBuckName;
  auto dst = to->CreateBucket(name);
  if (!dst) return dst.error();
  if (Error e = CopyInto(src, *dst)) return e;
  return from->DeleteBucket(name);
}

Failed Reshard(const std::string& dbo, const std::string& dbn, bool dbt, std::ostream& out, const std::string& dir) {
  out << "----------newdb----------\n";
  out.flush();
  std::vector<std::string> olds = SplitList(dbo), newl = SplitList(dbn);
  std::vector<std::string> merged = olds;
  merged.insert(merged.end(), newl.begin(), newl.end());
  std::sort(merged.begin(), merged.end());
  if (Failed f = CheckLists(merged)) return f;

  ketama::HashRing ring(256);
  for (const std::string& a : merged) ring.AddNode(a, 1);
  ring.Bake();

  // Everything that can be refused is refused before any file is created or changed: a new
  // node's file must not exist, every old node's file must open and hold a fitting record.
  std::vector<OpenFile> news(newl.size()), oldf(olds.size());
  for (size_t i = 0; i < newl.size(); i++) {
    news[i].addr = newl[i];
    news[i].name = setup::DbFileName(newl[i]).value();
    struct stat st;
    std::string path = JoinPath(dir, news[i].name);
    if (::lstat(path.c_str(), &st) == 0) return Fatal("found old file:" + news[i].name);
    if (errno != ENOENT) return Raised("stat " + path + ": " + std::strerror(errno));
  }
  for (size_t i = 0; i < olds.size(); i++) {
    OpenFile& f = oldf[i];
    f.addr = olds[i];
    f.name = setup::DbFileName(olds[i]).value();
    auto db = pagestore::DB::Open(JoinPath(dir, f.name), 0600, setup::ServingOptions());
    if (!db) return Raised(db.error().text());
    f.db = std::move(*db);
    auto tx = f.db->Begin(true);
    if (!tx) return Fatal("bad begin" + tx.error().text());
    f.tx = std::move(*tx);
    if (Failed fl = CheckOldRecord(f, olds, merged)) return fl;
    // One write transaction at a time per store, and each file is its own store: keep it open.
  }

  std::map<std::string, OpenFile*> by_addr;
  for (OpenFile& f : news) {
    auto db = pagestore::DB::Open(JoinPath(dir, f.name), 0600, setup::CreateOptions());
    if (!db) return Fatal("pagestore.Open " + db.error().text());
    f.db = std::move(*db);
    auto tx = f.db->Begin(true);
    if (!tx) return Fatal("pagestore.Begin " + tx.error().text());
    f.tx = std::move(*tx);
    if (Failed fl = FillNew(f, merged, ring, dbt, out)) return fl;
    by_addr[f.addr] = &f;
  }

  for (OpenFile& f : oldf)
    if (Failed fl = MoveOut(f, by_addr, ring, out)) return fl;

  // The new files first: until they are durable the old files still hold every ID, so a run
  // that stops here loses nothing (at worst an ID lies in two files, never in none).
  for (OpenFile& f : news) {
    if (Error e = f.tx->Commit()) return Fatal("bad test3");
    f.tx.reset();
    if (Error e = f.db->Close()) return Fatal("bad test4");
    f.db.reset();
  }
  for (OpenFile& f : oldf) {
    if (Error e = f.tx->Commit()) return Raised(e.text());
    f.tx.reset();
    f.db->Close();
    f.db.reset();
  }
  return {};
}

int Run(const std::string& dbo, const std::string& dbn, bool dbt) {
  Failed f = Reshard(dbo, dbn, dbt, std::cout);
  std::cout.flush();
  if (!f) return 0;
  if (f.status == 1) {
    log::fatal().msg(f.text);
    return 1;
  }
  std::fwrite(f.text.data(), 1, f.text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return 2;
}

}  // namespace quorbex::newdb
