/*
 * Serves files from one folder and keeps per-file counts of fetches and finished updates, so that
 * hosts can take turns installing new content. Get, Trace and Put each lock the mutex, then call
 * refresh, which reloads the file if it changed on disk and resets its counters if the MD5
 * differs. They then work on the entry it returns, which must not be used after the lock is
 * released.
 */
#include "tools/updatefile/store.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/baseservice/updatefile/updatefile.h"
#include "common/base/log.h"

namespace quorbex::updatefile_server {

FileStore::FileStore(std::string dir, uint64_t max_size) : dir_(std::move(dir)), max_size_(max_size) {}

int FileStore::OrderOf(int64_t k) {
  // 1, 2, 3, then 5 onwards: order 4 would be status 204, whose body clients drop.
  int64_t n = k <= 3 ? k : k + 1;
  // The cap is reached at k = 98, and later fetches share order 99.
  return static_cast<int>(n > 99 ? 99 : n);
}

bool FileStore::SafeName(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and fail
  // the control test.
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

FileStore::File* FileStore::refresh(const std::string& name, unsigned& status, std::string& why) {
  if (!SafeName(name)) {
    status = 404;
    why = "not found";
    return nullptr;
  }
  std::string path = dir_ + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Dropping the entry also drops its counters, so a file that comes back counts from zero even
    // with the same content.
    files_.erase(name);
    status = 404;
    why = "not found";
    return nullptr;
  }
  File& f = files_[name];
  int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // A new entry has no content yet and falls through to the read.
  if (f.content && f.dev == st.st_dev && f.ino == st.st_ino && f.size == st.st_size && f.mtime_ns == mtime_ns)
    return &f;
  if (static_cast<uint64_t>(st.st_size) > max_size_) {
    status = 500;
    why = "file too large";
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    status = 500;
    why = "cannot read file";
    return nullptr;
  }
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_size_) break;
  }
  // Taken from the open descriptor, so the recorded identity belongs to the file actually read,
  // even if a rename landed after the first stat.
  struct stat after {};
  ::fstat(fd, &after);
  ::close(fd);
  if (n < 0 || data.size() > max_size_) {
    status = 500;
    why = "cannot read file";
    return nullptr;
  }
  std::string md5 = updatefile::Md5Hex(data);
  // Only the MD5 decides: replacing the file with identical bytes keeps the counters.
  if (md5 != f.md5) {
    log::info().str("file", name).str("md5", md5).msg("updatefile content changed, counters start again");
    f.gets = 0;
    f.puts = 0;
    f.hosts.clear();
    f.md5 = md5;
  }
  // Answers already handed out keep the old content alive through their own pointer.
  f.content = std::make_shared<const std::string>(std::move(data));
  f.dev = after.st_dev;
  f.ino = after.st_ino;
  f.size = after.st_size;
  f.mtime_ns = int64_t(after.st_mtim.tv_sec) * 1000000000 + after.st_mtim.tv_nsec;
  return &f;
}

// With 3 reports, OrderOf(4) - 1 gives 4, which the holder of order 5 waits for.
std::string FileStore::trace_json(const File& f) const {
  // Put in fetch orders: after `puts` reports, the next fetch slot's order minus one.
  int64_t put = OrderOf(f.puts + 1) - 1;
  return "{\"Md5\":\"" + f.md5 + "\",\"Get\":" + std::to_string(f.gets) + ",\"Put\":" + std::to_string(put) + "}";
}

Answer FileStore::Get(const std::string& name, const std::string& md5, const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  Answer a;
  File* f = refresh(name, a.status, a.body);
  if (!f) return a;
  if (md5 == f->md5) return Answer{304, "", nullptr};
  auto h = f->hosts.find(host);
  if (md5.empty() && h != f->hosts.end() && h->second.said == f->md5) return Answer{304, "", nullptr};
  ++f->gets;
  ++f->hosts[host].owed;
  a.status = 200 + static_cast<unsigned>(OrderOf(f->gets));
  a.content = f->content;
  return a;
}

Answer FileStore::Trace(const std::string& name, const std::string& md5, const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  Answer a;
  File* f = refresh(name, a.status, a.body);
  if (!f) return a;
  if (!md5.empty()) {
    Host& h = f->hosts[host];
    h.said = md5;
    // The owed check makes a repeated TRACE count once per fetch.
    if (md5 == f->md5 && h.owed > 0) {
      --h.owed;
      ++f->puts;
    }
  }
  a.status = 200;
  a.body = trace_json(*f);
  return a;
}

Answer FileStore::Put(const std::string& name, const std::string& host) {
  std::lock_guard<std::mutex> g(mu_);
  Answer a;
  File* f = refresh(name, a.status, a.body);
  if (!f) return a;
  ++f->puts;
  auto h = f->hosts.find(host);
  // Settles the debt so that a later TRACE does not count the same update again.
  if (h != f->hosts.end() && h->second.owed > 0) --h->second.owed;
  a.status = 200;
  return a;
}

}  // namespace quorbex::updatefile_server
