#include "internal/db/setup/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "common/base/log.h"
#include "common/base/privatefile.h"
#include "common/codec/json.h"
#include "pagestore/file.h"

namespace quorbex::setup {

std::string EncodeDbname(const DbnameStruct& d) { return codec::json::Marshal(d); }

Error DecodeDbname(std::string_view json, DbnameStruct& out) {
  out = DbnameStruct{};
  return codec::json::Unmarshal(json, out);
}

Result<std::string> DbFileName(std::string_view addr) {
  if (addr.empty()) return Error("bad db addr: empty");
  for (unsigned char c : addr) {
    if (c == '/' || c < 0x20 || c == 0x7f) return Error("bad db addr: " + std::string(addr));
  }
  std::string name(addr);
  auto colon = name.find(':');
  std::string_view host = std::string_view(addr).substr(0, colon);
  if (host == "." || host == "..") return Error("bad db addr: " + std::string(addr));
  if (colon != std::string::npos) name[colon] = '_';
  return name + ".db";
}

pagestore::Options ServingOptions() {
  pagestore::Options o = pagestore::DefaultOptions();
  o.OpenFile = [](const std::string& path, int flags, mode_t mode) {
    return pagestore::OpenOsFile(path, (flags & ~(O_CREAT | O_EXCL)) | O_RDWR, mode);
  };
  return o;
}

pagestore::Options CreateOptions() {
  pagestore::Options o = pagestore::DefaultOptions();
  o.OpenFile = [](const std::string& path, int flags, mode_t mode) {
    return pagestore::OpenOsFile(path, flags | O_CREAT | O_EXCL, mode);
  };
  return o;
}

void Exit(const Failed& f) {
  if (f.status == 1) log::fatal().msg(f.text);
  std::fwrite(f.text.data(), 1, f.text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::exit(f.status == 0 ? 0 : (f.status == 1 ? 1 : 2));
}

namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The node record check, in one read-only transaction; prints the node list.
Failed CheckRecord(pagestore::DB& db, const std::string& addr, std::ostream& out) {
  Failed failed;
  Error e = db.View([&](pagestore::Tx& tx) -> Error {
    pagestore::Bucket* cfg = tx.Bucket(kConfigBucket);
    if (!cfg) {
      failed = Fatal("not found config");
      return {};
    }
    auto raw = cfg->Get(kDbnameKey);
    if (!raw) {
      failed = Fatal("not found dbname");
      return {};
    }
    DbnameStruct rec;
    if (Error de = DecodeDbname(*raw, rec)) {
      failed = Raised(de.text());
      return {};
    }
    if (rec.Name != addr) {
      failed = Raised("name not same:" + rec.Name + "," + addr);
      return {};
    }
    for (const std::string& a : rec.List) out << "db list addr: " << a << ' ' << (a == addr ? "*" : "") << '\n';
    out.flush();
    return {};
  });
  if (e && !failed) failed = Raised(e.text());
  return failed;
}

std::mutex g_mu;
std::string g_dbname;
backup::BackupEndpoint* g_backup = nullptr;  // never deleted: the endpoint lives as long as the process

}  // namespace

SetupResult StartNode(const std::string& addr, std::ostream& out, const std::string& dir, backup::BackupOptions opts) {
  SetupResult r;
  auto name = DbFileName(addr);
  if (!name) {
    r.failed = Raised(name.error().text());
    return r;
  }
  r.node.dbname = *name;
  std::string path = JoinPath(dir, *name);
  auto db = pagestore::DB::Open(path, 0600, ServingOptions());
  if (!db) {
    r.failed = Raised(db.error().text());
    return r;
  }
  if (Failed f = CheckRecord(**db, addr, out)) {
    (*db)->Close();
    r.failed = f;
    return r;
  }
  auto backup = std::make_unique<backup::BackupEndpoint>(db->get(), *name, opts);
  Error e = backup->Start();
  if (!e) e = base::WritePrivateFile(path + ".bakurl", backup->url());
  if (e) {
    backup.reset();
    (*db)->Close();
    r.failed = Raised(e.text());
    return r;
  }
  r.node.db = std::move(*db);
  r.node.backup = std::move(backup);
  return r;
}

std::unique_ptr<pagestore::DB> initdb(const std::string& addr) {
  SetupResult r = StartNode(addr, std::cout);
  if (r.failed) Exit(r.failed);
  std::lock_guard<std::mutex> l(g_mu);
  g_dbname = r.node.dbname;
  g_backup = r.node.backup.release();
  return std::move(r.node.db);
}

const std::string& dbname() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_dbname;
}

void StopBackup() {
  backup::BackupEndpoint* b;
  {
    std::lock_guard<std::mutex> l(g_mu);
    b = g_backup;
  }
  if (b) b->Stop();
}

}  // namespace quorbex::setup
