#pragma once
// A File that fails chosen calls and remembers what a power cut would leave.
//
// Every WriteAt, DataSync, Sync and Truncate is numbered from 0 in the order the store makes
// them. The call numbered `fail_at` fails (a write may first put a prefix of its bytes into the
// file), and so does every later call: the process is taken to have died there. Meanwhile the
// layer keeps the durable image: the file as of its last successful sync. DurableImage() gives
// what a power cut at that moment leaves: the durable image, plus the unsynced writes that the
// chosen policy lets through.
#include <memory>
#include <string>
#include <vector>

#include "pagestore/file.h"
#include "pagestore/pagestore.h"

namespace quorbex::pagestore {

struct FaultState {
  int64_t fail_at = -1;       // call number that fails; -1: none
  size_t short_write = 0;     // bytes a failing write still puts into the file
  int64_t calls = 0;          // calls made so far
  std::string kinds;          // one letter per call: 'w'rite, 's'ync, 't'runcate
  bool failed = false;
  bool syncs_only = false;    // number and fail only DataSync and Sync calls
  bool real_sync = false;     // pass syncs to the disk too (the simulation does not need them)
  std::string durable;        // file content as of the last sync
  struct Pending {
    bool truncate;
    uint64_t off;             // offset, or new size for a truncate
    std::string data;
  };
  std::vector<Pending> pending;  // changes since the last sync, in order

  // keep[i] decides whether unsynced change i survives; empty: none survives.
  std::string DurableImage(const std::vector<bool>& keep = {}) const;
};

// The opener for Options::OpenFile. Every file it opens shares one state.
OpenFileFunc FaultOpener(std::shared_ptr<FaultState> state);

}  // namespace quorbex::pagestore
