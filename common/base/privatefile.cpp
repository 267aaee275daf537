#include "common/base/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorbex::base {

namespace {

Error SysError(const char* step, const std::string& path) {
  return Error(std::string(step) + " " + path + ": " + std::strerror(errno));
}

int CreateExclusive(const std::string& temp, mode_t mode) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0 || errno != EEXIST) return fd;
  // A leftover of an interrupted write (or a link put there): removed, never opened. unlink
  // refuses a folder, and then so does the write.
  if (::unlink(temp.c_str()) != 0) {
    errno = EEXIST;
    return -1;
  }
  return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

Error WriteNewFile(const std::string& temp, std::string_view content, mode_t mode) {
  int fd = CreateExclusive(temp, mode);
  if (fd < 0) return SysError("open", temp);
  Error e;
  while (!e && !content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) e = SysError("write", temp);
    else content.remove_prefix(static_cast<size_t>(n));
  }
  if (!e && ::fchmod(fd, mode) != 0) e = SysError("chmod", temp);
  if (!e && ::fsync(fd) != 0) e = SysError("fsync", temp);
  if (::close(fd) != 0 && !e) e = SysError("close", temp);
  if (e) ::unlink(temp.c_str());
  return e;
}

Error WritePrivateFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::string temp = path + ".tmp";
  if (Error e = WriteNewFile(temp, content, mode)) return e;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename", temp);
    ::unlink(temp.c_str());
    return e;
  }
  SyncFolderOf(path);
  return {};
}

void SyncFolderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace quorbex::base
