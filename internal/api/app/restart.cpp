#include "internal/api/app/restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/baseservice/updatefile/updatefile.h"

namespace quorbex::api::app {

namespace {

void ToStderr(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

std::string Folder(const std::string& file) {
  auto slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Writes the whole content to a new file next to `file`; its name, or an error.
Result<std::string> WriteTemp(const std::string& file, const std::string& content) {
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = file + ".new." + std::to_string(::getpid()) + "." + std::to_string(i);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0 && errno != EEXIST) return Error(Errno("create"));
  }
  if (fd < 0) return Error("create: no free temporary name");
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e(Errno("write"));
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The umask may have taken bits away from the mode given to open.
  if (::fchmod(fd, 0700) != 0 || ::fsync(fd) != 0) {
    Error e(Errno("sync"));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::close(fd) != 0) {
    Error e(Errno("close"));
    ::unlink(tmp.c_str());
    return e;
  }
  return tmp;
}

void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string BackupName(const std::string& file, std::time_t t, const std::string& addr) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char digits[32];
  std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &tm);
  std::string a = addr;
  for (char& c : a)
    if (c == ':') c = '_';
  return file + "." + digits + "." + a + ".bak";
}

Error ReplaceFile(const std::string& file, const std::string& content, const std::string& addr,
                  const ReplaceOptions& opts) {
  if (content.empty()) return Error("empty content");
  auto print = opts.print ? opts.print : ToStderr;
  auto now = opts.now ? opts.now : [] { return std::time(nullptr); };
  auto tmp = WriteTemp(file, content);
  if (!tmp.ok()) return tmp.error();
  std::string backup = BackupName(file, now(), addr);
  while (::link(file.c_str(), backup.c_str()) != 0) {
    bool taken = errno == EEXIST;
    print("1s try again. info:" + Errno("link"));
    std::this_thread::sleep_for(opts.retry);
    // A backup of the same second and address exists already: never overwrite it.
    if (taken) backup = BackupName(file, now(), addr);
  }
  if (::rename(tmp.value().c_str(), file.c_str()) != 0) {
    Error e(Errno("rename"));
    ::unlink(tmp.value().c_str());
    ::unlink(backup.c_str());
    return e;
  }
  SyncFolder(Folder(file));
  return {};
}

void RunWatcher(const WatcherOptions& o) {
  auto print = o.print ? o.print : ToStderr;
  auto stopping = [&] { return o.stopping && o.stopping(); };
  for (;;) {
    int order = 0;
    for (;;) {
      if (stopping()) return;
      auto [differs, n] = o.handle->IsDifferent();
      if (differs) {
        order = n;
        break;
      }
      std::this_thread::sleep_for(o.poll);
    }
    print("----is diff " + std::to_string(order));
    const std::string fetched = o.handle->Md5();
    bool turn = false;
    for (;;) {
      if (stopping()) return;
      auto t = o.handle->Trace("");
      // Counts of other content: a newer file was published meanwhile; fetch that one instead.
      if (t && t->Md5 != fetched) break;
      if (t && t->Put >= order - 1) {
        turn = true;
        break;
      }
      std::this_thread::sleep_for(o.poll);
    }
    if (!turn) continue;
    print("----it is my turn " + std::to_string(order));
    auto bytes = o.handle->GetBytes();
    o.replace(bytes ? *bytes : std::string(), fetched);
    std::this_thread::sleep_for(o.poll);
  }
}

}  // namespace quorbex::api::app
