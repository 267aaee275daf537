#include "internal/api/app/restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/base/privatefile.h"
#include "common/baseservice/updatefile/updatefile.h"

namespace quorbex::api::app {

namespace {

void ToStderr(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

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
  // Beside the old file, named for this process: the new program may come while another
  // process of the same folder writes its own.
  const std::string tmp = file + ".new." + std::to_string(::getpid());
  if (Error e = base::WriteNewFile(tmp, content, 0700)) return e;
  std::string backup = BackupName(file, now(), addr);
  while (::link(file.c_str(), backup.c_str()) != 0) {
    bool taken = errno == EEXIST;
    print("1s try again. info:" + Errno("link"));
    std::this_thread::sleep_for(opts.retry);
    // A backup of the same second and address exists already: never overwrite it.
    if (taken) backup = BackupName(file, now(), addr);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    Error e(Errno("rename"));
    ::unlink(tmp.c_str());
    ::unlink(backup.c_str());
    return e;
  }
  base::SyncFolderOf(file);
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
