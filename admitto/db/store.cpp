#include "admitto/db/store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "admitto/common/plog.h"
#include "common/base/flags.h"
#include "common/base/gethash.h"
#include "common/base/ksuid.h"
#include "common/base/privatefile.h"
#include "pagestore/backup/backup.h"

namespace quorbex::admitto::db {

std::string& Mflie() {
  static std::string& v = flags::String("mflie", "login.db", "");
  return v;
}

std::string& UIDPrefixPlayer() {
  static std::string& v = flags::String("UIDPrefixPlayer", "player:", "player uid prefix");
  return v;
}

namespace {
[[maybe_unused]] const std::string& mflie_registered = Mflie();
[[maybe_unused]] const std::string& prefix_registered = UIDPrefixPlayer();
}  // namespace

std::string TimeText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, sign, off / 3600,
                (off % 3600) / 60);
  return buf;
}

std::string NewTokenAfter(const std::vector<std::string>& stored) {
  std::string tok = base::NewKSUID();
  const std::string* newest = nullptr;
  for (const auto& s : stored)
    if (!newest || s > *newest) newest = &s;
  if (!newest || tok > *newest) return tok;
  // Same second as the newest stored token (or a clock that went back): move one second past
  // it, with a fresh random payload, so that the order of the keys stays the order of issue.
  auto parsed = base::ParseKsuid(*newest);
  if (!parsed.ok()) return tok;  // not a token this program issued; key order cannot help
  std::array<uint8_t, 16> payload{};
  if (RAND_bytes(payload.data(), static_cast<int>(payload.size())) != 1) return tok;
  return base::KsuidText(base::MakeKsuid(base::KsuidTime(parsed.value()) + 1, payload));
}

Error AccountStore::CreateRoots() {
  return db_->Update([](pagestore::Tx& tx) -> Error {
    for (auto name : {kUIDBucket, kPlatformBucket}) {
      auto b = tx.CreateBucketIfNotExists(name);
      if (!b.ok()) return b.error();
    }
    return {};
  });
}

namespace {
std::vector<std::string> token_keys(pagestore::Bucket* tokens) {
  std::vector<std::string> out;
  auto c = tokens->Cursor();
  for (auto e = c.First(); e; e = c.Next())
    if (!e.bucket) out.emplace_back(e.key);
  return out;
}
}  // namespace

Result<PlatformLogin> AccountStore::DbGetUIDbyPUID(std::string_view platform, std::string_view pid,
                                                   const std::string* info) {
  PlatformLogin out;
  Error e = db_->Update([&](pagestore::Tx& tx) -> Error {
    pagestore::Bucket* platforms = tx.Bucket(kPlatformBucket);
    if (!platforms) return Error(std::string(kErrNoMainPlatform));
    pagestore::Bucket* uids = tx.Bucket(kUIDBucket);
    if (!uids) return Error(std::string(kErrNoMainUID));
    auto pb = platforms->CreateBucketIfNotExists(platform);
    if (!pb.ok()) return pb.error();

    pagestore::Bucket* user = nullptr;
    pagestore::Bucket* tokens = nullptr;
    std::vector<std::string> list;
    if (auto known = pb.value()->Get(pid)) {
      out.uid = std::string(*known);
      user = uids->Child(out.uid);
      if (!user) return Error(std::string(kErrNoUID));
      tokens = user->Child(kTokenBucket);
      if (!tokens) return Error(std::string(kErrNoTokenBucket));
      if (auto v = user->Get(kInfoKey)) out.info = std::string(*v);
      list = token_keys(tokens);
    } else {
      out.uid = prefix_ + base::NewKSUID();
      if (Error pe = pb.value()->Put(pid, out.uid)) return pe;
      auto ub = uids->CreateBucket(out.uid);
      if (!ub.ok()) return ub.error();
      user = ub.value();
      auto tb = user->CreateBucket(kTokenBucket);
      if (!tb.ok()) return tb.error();
      tokens = tb.value();
      if (Error ie = user->Put(kInfoKey, "")) return ie;
    }
    if (info) {
      if (Error ie = user->Put(kInfoKey, *info)) return ie;
      out.info = *info;
    }

    std::string now = TimeText(std::chrono::system_clock::now());
    std::string tok = NewTokenAfter(list);
    if (Error te = tokens->Put(tok, now)) return te;
    list.push_back(std::move(tok));

    size_t keep_from = list.size() > 2 ? list.size() - 2 : 0;
    for (size_t i = 0; i < keep_from; ++i)
      if (Error de = tokens->Delete(list[i])) return de;
    out.keeps.assign(list.begin() + static_cast<std::ptrdiff_t>(keep_from), list.end());
    return user->Put(kLoginTimeKey, now);
  });
  if (e) return e;
  return out;
}

Result<std::string> AccountStore::DbLoginRequ(std::string_view uid, std::string_view db_token) {
  std::string info;
  Error e = db_->Update([&](pagestore::Tx& tx) -> Error {
    pagestore::Bucket* uids = tx.Bucket(kUIDBucket);
    if (!uids) return Error(std::string(kErrNoMainUID));
    pagestore::Bucket* user = uids->Child(uid);
    if (!user) return Error(std::string(kErrNoUID));
    pagestore::Bucket* tokens = user->Child(kTokenBucket);
    if (!tokens) return Error(std::string(kErrNoTokenBucket));
    // Compare against every stored token in constant time instead of a keyed lookup, whose
    // running time depends on how much of the guess matches.
    bool found = false;
    for (const auto& t : token_keys(tokens)) found |= base::SecretEqual(t, db_token);
    if (!found) return Error(std::string(kErrNoToken));
    if (auto v = user->Get(kInfoKey)) info = std::string(*v);
    return user->Put(kLoginTimeKey, TimeText(std::chrono::system_clock::now()));
  });
  if (e) return e;
  return info;
}

// ---- the process's store ----

namespace {

std::unique_ptr<pagestore::DB> g_db;
std::unique_ptr<AccountStore> g_store;
std::unique_ptr<backup::BackupEndpoint> g_backup;

}  // namespace

void Init() {
  auto opened = pagestore::DB::Open(Mflie(), 0600, pagestore::DefaultOptions());
  if (!opened.ok()) plog::Fatal("pagestore.Open", opened.error());
  g_db = std::move(opened.value());
  g_store = std::make_unique<AccountStore>(g_db.get(), UIDPrefixPlayer());
  if (Error e = g_store->CreateRoots()) plog::Fatal("pagedb init db", e);
  g_backup = std::make_unique<backup::BackupEndpoint>(g_db.get(), Mflie());
  if (Error e = g_backup->Start()) plog::Fatal("pagestore listen", e);
  if (Error e = base::WritePrivateFile(Mflie() + ".bakurl", g_backup->url())) plog::Fatal("pagestore create .bakurl", e);
}

AccountStore& Store() { return *g_store; }

void Close() {
  if (g_backup) g_backup->Stop();
  g_backup.reset();
  g_store.reset();
  if (g_db) g_db->Close();
  g_db.reset();
}

}  // namespace quorbex::admitto::db
