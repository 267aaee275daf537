#pragma once
// The one way the programs write a file that only their own user may read: the account store's
// and a db node's ".bakurl", the trigger's task file and the api's new program file.
//
// The content goes to a new file beside the target, created exclusively with O_NOFOLLOW, so a
// link or a file that someone placed under that name is never written through or reused; its
// mode is set again after the write (the umask may have taken bits away from the one given to
// open), and it is synced before anything names it. Then it is renamed over the target and the
// folder is synced: a reader sees the old content or the new, never a part, and a crash leaves
// one of the two in place. A temporary name that exists already is a leftover of an interrupted
// write and is removed first; a folder under that name is not, and the write fails.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quorbex::base {

// The synced new file `temp` (a name beside the target) holding `content` with `mode`; on an
// error nothing is left under `temp`. Errors read "<step> <temp>: <system text>".
Error WriteNewFile(const std::string& temp, std::string_view content, mode_t mode);

// WriteNewFile(path + ".tmp"), renamed over `path`, the folder synced. On an error `path` is as
// it was and the temporary file is gone.
Error WritePrivateFile(const std::string& path, std::string_view content, mode_t mode = 0600);

// Syncs the folder that holds `file`, so that a rename or link in it outlives a crash.
void SyncFolderOf(const std::string& file);

}  // namespace quorbex::base
