#pragma once
// The update-file server's files and counters. Files live in one folder and are served by name;
// an operator replaces one by writing a new file and renaming it into place, and the next request
// for it sees the new content (size, modification time and inode are checked on every request).
//
// Counting, per file and per content (all of it starts again from zero when the content changes):
//  - A GET whose md5 equals the held content's gets 304 and counts nothing.
//  - A GET with an empty md5 from a host whose last TRACE of this file carried the held content's
//    MD5 also gets 304: that host runs the current content already (an api node whose program file
//    matched at start fetches "api.restart" with an empty md5 and must not install it again).
//  - Any other GET is a fetch: it takes the next fetch order N and gets the content with status
//    200 + N. Orders run 1, 2, 3, 5, 6 ... up to 99: 204 is never used, because HTTP clients
//    drop the body of a 204 answer (the fourth node would install an empty file). The host is remembered as owing one report.
//  - A finished update is counted for a PUT, and for a TRACE whose md5 is the held content's MD5
//    from a host that owes a report (an api node's first TRACE after it restarted on the new
//    "api.restart"; no node sends PUT for that file). A TRACE from a host that owes nothing, such as
//    a node that started on the current program, counts nothing.
//  - TRACE answers {"Md5", "Get", "Put"}: Get is the number of fetches; Put is given in fetch
//    orders, so the node that fetched with order N finds Put = N - 1 once every earlier fetcher has
//    reported (with the skipped orders this is the order of the next fetch slot minus one).
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorbex::updatefile_server {

struct Answer {
  unsigned status = 200;
  std::string body;                      // for GET: the content
  std::shared_ptr<const std::string> content;  // set instead of body for a GET that serves content
};

class FileStore {
 public:
  FileStore(std::string dir, uint64_t max_size);

  Answer Get(const std::string& name, const std::string& md5, const std::string& host);
  Answer Trace(const std::string& name, const std::string& md5, const std::string& host);
  Answer Put(const std::string& name, const std::string& host);

  // The fetch order of the k-th counted fetch (k from 1).
  static int OrderOf(int64_t k);
  // A name that stays inside the folder: not empty, no "/", no NUL or control bytes, no leading ".".
  static bool SafeName(const std::string& name);

 private:
  struct Host {
    std::string said;    // md5 of its last TRACE with one
    int64_t owed = 0;    // fetches not yet reported
  };
  struct File {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = 0;
    std::shared_ptr<const std::string> content;
    std::string md5;
    int64_t gets = 0;
    int64_t puts = 0;
    std::map<std::string, Host> hosts;
  };
  // Brings the file's state up to date; nullptr with `status` set when it cannot be served.
  File* refresh(const std::string& name, unsigned& status, std::string& why);
  std::string trace_json(const File& f) const;

  const std::string dir_;
  const uint64_t max_size_;
  std::mutex mu_;
  std::map<std::string, File> files_;
};

}  // namespace quorbex::updatefile_server
