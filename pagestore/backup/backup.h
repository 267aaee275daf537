#pragma once
// The loopback HTTP endpoint that streams a consistent copy of a store file at "/backup": what a
// db node and the login program's account store offer for copying their file while they run.
// The copy is one read-only transaction, so writers go on while it streams and the copy is the
// file as of the moment the request began.
//
//   backup::BackupEndpoint ep(db, "127.0.0.1_6001.db");
//   if (Error e = ep.Start()) ...;        // 127.0.0.1, a port the system chooses
//   WritePrivateFile(file + ".bakurl", ep.url());
//   ...
//   ep.Stop();                            // before the store is closed
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "pagestore/pagestore.h"

namespace quorbex::backup {

struct BackupOptions {
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(600);
  // Longest wait for the client to take one piece of a backup; a stalled download is cut off
  // and its snapshot released.
  std::chrono::steady_clock::duration no_progress = std::chrono::seconds(60);
  int threads = 2;
};

class BackupEndpoint {
 public:
  // `dbname` names the copy in its Content-Disposition.
  BackupEndpoint(pagestore::DB* db, std::string dbname, BackupOptions opts = {});
  ~BackupEndpoint();  // Stop()
  BackupEndpoint(const BackupEndpoint&) = delete;
  BackupEndpoint& operator=(const BackupEndpoint&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses and serves on threads of its own.
  Error Start();
  uint16_t port() const;
  // "http://localhost:<port>/backup"
  std::string url() const;
  // Waits for running backups, then stops serving. Safe to call twice.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Content-Disposition of a backup taken now: attachment; filename="<dbname>.<YYYYMMDDhhmmss>"
// in local time.
std::string BackupDisposition(std::string_view dbname, std::time_t now);

}  // namespace quorbex::backup
