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

std::string BackupDisposition(std::string_view dbname, std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return "attachment; filename=\"" + std::string(dbname) + "." + stamp + "\"";
}

namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Replaces the file's content; the file is made 0600 also when it existed with wider bits.
Error WriteSmallFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  Error e;
  if (::fchmod(fd, 0600) != 0) e = Error("chmod " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (!e && off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) e = Error("write " + path + ": " + std::strerror(errno));
    else off += size_t(n);
  }
  if (::close(fd) != 0 && !e) e = Error("close " + path + ": " + std::strerror(errno));
  return e;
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
BackupEndpoint* g_backup = nullptr;  // never deleted: the endpoint lives as long as the process

}  // namespace

SetupResult StartNode(const std::string& addr, std::ostream& out, const std::string& dir, BackupOptions opts) {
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
  auto backup = std::make_unique<BackupEndpoint>(db->get(), *name, opts);
  Error e = backup->Start();
  if (!e) e = WriteSmallFile(path + ".bakurl", backup->url());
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
  BackupEndpoint* b;
  {
    std::lock_guard<std::mutex> l(g_mu);
    b = g_backup;
  }
  if (b) b->Stop();
}

}  // namespace quorbex::setup
