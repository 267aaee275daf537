#pragma once
// The api's own program file "api.restart": replacing it with a newly published one, and the
// watcher that waits for this node's turn to do so.
//
// Replacing never leaves the node without a program file: the new content goes to a temporary
// file in the same folder (created exclusively, mode 0700, synced), the old file gets a second
// name, the dated backup, by a hard link, and only then the new file is renamed over the old name.
// A crash at any point leaves either the old or the new program under the old name. Empty
// content is refused: a published empty file would leave a node that can never start again.
//
// Turns: every node that fetched one new program file learns its fetch order N from the server
// and replaces its file once the server counts N - 1 finished updates (TRACE `Put`). The count is
// compared with >=, not ==: two nodes that report between two polls would otherwise make the
// waiting node miss its turn and wait for ever.
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "common/base/error.h"

namespace quorbex::updatefile {
class Updatefile;
}

namespace quorbex::api::app {

// file + "." + YYYYMMDDhhmmss (local time of `t`) + "." + addr with every ":" as "_" + ".bak",
// e.g. api.restart.20240301120000.10.0.0.5_7100.bak
std::string BackupName(const std::string& file, std::time_t t, const std::string& addr);

struct ReplaceOptions {
  std::chrono::milliseconds retry{1000};
  // Lines for standard error ("1s try again. info:" while the backup link fails).
  std::function<void(const std::string&)> print;
  std::function<std::time_t()> now;  // std::time by default
};

// Keeps `file` as its dated backup and puts `content` under its name with mode 0700. A backup
// link that fails is retried every `retry` without limit (with a fresh time when the name is
// taken already). Fails, with `file` left as it was, when the content is empty or the new file
// cannot be written.
Error ReplaceFile(const std::string& file, const std::string& content, const std::string& addr,
                  const ReplaceOptions& opts = {});

struct WatcherOptions {
  std::shared_ptr<updatefile::Updatefile> handle;  // "api.restart"; its MD5 is the running file's
  std::chrono::milliseconds poll{1000};
  std::function<void(const std::string&)> print;  // standard error by default
  // Called once the turn came, with the new content and its MD5; the api replaces its file and
  // ends there. When it returns (the content was refused), the watcher goes on polling.
  std::function<void(const std::string& content, const std::string& md5)> replace;
  std::function<bool()> stopping;  // asked between polls; tests end the watcher with it
};

// The restart watcher's loop: fetch until the server holds a new file, print "----is diff N",
// wait until its Put count reaches N - 1, print "----it is my turn N", call replace.
void RunWatcher(const WatcherOptions& opts);

}  // namespace quorbex::api::app
