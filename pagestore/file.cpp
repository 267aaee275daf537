/*
 * Implements the file layer on POSIX descriptors: positioned reads and writes that loop until
 * done, syncs, length changes and a gathered write for runs of pieces. A failed system call comes
 * back as an Error with the strerror text, and an empty Error means success. Offsets are passed
 * with each read or write, so calls share no file position. Opening gives the descriptor to an
 * object that closes it on destruction; a separate helper syncs the parent directory.
 */
#include "pagestore/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace quorbex::pagestore {

std::string errno_text(int err) { return std::strerror(err); }

// Goes through the virtual WriteAt, so a subclass that overrides just that one sees each piece as
// a call of its own. The first failure stops the run and leaves earlier pieces written.
Error File::WriteRunAt(const Piece* pieces, size_t count, uint64_t off) {
  for (size_t i = 0; i < count; i++) {
    if (Error e = WriteAt(pieces[i].data, pieces[i].size, off)) return e;
    off += pieces[i].size;
  }
  return {};
}

namespace {

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error WriteAt(const void* data, size_t n, uint64_t off) override {
    auto p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, p, n, off_t(off));
      if (w < 0) {
        // A signal before any byte was moved is no failure; the same range is tried again.
        if (errno == EINTR) continue;
        return Error(errno_text(errno));
      }
      // Without this check a zero return would leave n unchanged and the loop would not end.
      if (w == 0) return Error("short write");
      p += w;
      n -= size_t(w);
      off += uint64_t(w);
    }
    return {};
  }

  Error WriteRunAt(const Piece* pieces, size_t count, uint64_t off) override {
    // pwritev in groups; a short write finishes piece by piece.
    constexpr size_t kMaxIov = 512;
    // A run of 1300 pieces goes out as groups of 512, 512 and 276. The three cursors move only
    // after a group is written in full.
    while (count > 0) {
      size_t k = std::min(count, kMaxIov);
      iovec iov[kMaxIov];
      size_t total = 0;
      for (size_t i = 0; i < k; i++) {
        iov[i] = {const_cast<char*>(pieces[i].data), pieces[i].size};
        total += pieces[i].size;
      }
      ssize_t w = ::pwritev(fd_, iov, int(k), off_t(off));
      if (w < 0 && errno != EINTR) return Error(errno_text(errno));
      if (w == ssize_t(total)) {
        pieces += k;
        count -= k;
        off += total;
        continue;
      }
      // Reached after a short count or EINTR. The cursors still stand at the start of this group,
      // so bytes already written are written again with the same content, and WriteAt handles
      // further short writes.
      return File::WriteRunAt(pieces, count, off);  // rare: rewrite the rest plainly
    }
    return {};
  }

  Result<size_t> ReadAt(void* data, size_t n, uint64_t off) override {
    auto p = static_cast<char*>(data);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, p + done, n - done, off_t(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error(errno_text(errno));
      }
      // Zero means end of file, so the caller gets a count below n, not an error.
      if (r == 0) break;
      done += size_t(r);
    }
    return done;
  }

  Error DataSync() override { return ::fdatasync(fd_) == 0 ? Error() : Error(errno_text(errno)); }
  Error Sync() override { return ::fsync(fd_) == 0 ? Error() : Error(errno_text(errno)); }
  Error Truncate(uint64_t size) override {
    return ::ftruncate(fd_, off_t(size)) == 0 ? Error() : Error(errno_text(errno));
  }
  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Error(errno_text(errno));
    return uint64_t(st.st_size);
  }
  Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared even when close fails, so that a second Close() or the destructor cannot close a
    // descriptor number that has since been reused.
    fd_ = -1;
    return rc == 0 ? Error() : Error(errno_text(errno));
  }
  int Fd() const override { return fd_; }
  const std::string& Name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<File>> OpenOsFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Error("open " + path + ": " + errno_text(errno));
  return std::unique_ptr<File>(new OsFile(fd, path));
}

Error SyncParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  // "a.db" gives ".", "/a.db" gives "/" and "/x/a.db" gives "/x".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error("open " + dir + ": " + errno_text(errno));
  int rc = ::fsync(fd);
  // Saved first because close may overwrite errno.
  int err = errno;
  ::close(fd);
  return rc == 0 ? Error() : Error("sync " + dir + ": " + errno_text(err));
}

}  // namespace quorbex::pagestore
