#pragma once
// The file layer under the store. Every write, sync and length change of a store file goes
// through a File, so tests can put a layer underneath that fails or cuts short any call (see
// faultfile.h). Pages are read through a memory map of Fd().
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/error.h"

namespace quorbex::pagestore {

class File {
 public:
  virtual ~File() = default;
  // Writes all n bytes at off, or fails; a failed write may have written a prefix.
  virtual Error WriteAt(const void* data, size_t n, uint64_t off) = 0;
  // Writes the pieces one after another from off, as one call where the system allows.
  struct Piece {
    const char* data;
    size_t size;
  };
  virtual Error WriteRunAt(const Piece* pieces, size_t count, uint64_t off);
  // Reads up to n bytes at off; fewer only at the end of the file.
  virtual Result<size_t> ReadAt(void* data, size_t n, uint64_t off) = 0;
  virtual Error DataSync() = 0;  // fdatasync
  virtual Error Sync() = 0;      // fsync
  virtual Error Truncate(uint64_t size) = 0;
  virtual Result<uint64_t> Size() = 0;
  virtual Error Close() = 0;
  virtual int Fd() const = 0;  // for the advisory lock and the memory map
  virtual const std::string& Name() const = 0;
};

// A file of the operating system, opened with open(2) flags and mode.
Result<std::unique_ptr<File>> OpenOsFile(const std::string& path, int flags, mode_t mode);

// fsync of the folder that holds path, so that a newly created file's name is durable.
Error SyncParentDir(const std::string& path);

std::string errno_text(int err);

}  // namespace quorbex::pagestore
