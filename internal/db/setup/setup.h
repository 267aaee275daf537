#pragma once
// A db node's store file: its name, its layout's reserved names, the node record, and the set-up a
// serving node runs on it at start (open without creating, check the record, print the node
// list, start the loopback backup endpoint).
//
//   // in the node's start-up, before serving:
//   std::unique_ptr<pagestore::DB> db = setup::initdb(serviceAddr);   // ends the process on failure
//   ...
//   setup::StopBackup();   // in the stop sequence, before the store is closed
//   db->Close();
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/error.h"
#include "common/codec/record.h"
#include "internal/db/setup/layout.h"
#include "pagestore/backup/backup.h"
#include "pagestore/pagestore.h"

namespace quorbex::setup {

// The node record: the owner of the file and every node of the deployment, sorted.
struct DbnameStruct {
  std::string Name;
  std::vector<std::string> List;
  static constexpr std::string_view kName = "DbnameStruct";
  static constexpr auto kFields =
      std::make_tuple(codec::field("Name", &DbnameStruct::Name, codec::kAlways),
                      codec::field("List", &DbnameStruct::List, codec::kAlways));
};

// Compact JSON, fields Name then List.
std::string EncodeDbname(const DbnameStruct& d);
Error DecodeDbname(std::string_view json, DbnameStruct& out);

// The store file of a node address: the first ":" becomes "_", then ".db". Refused (so that the
// file always stays in the working folder): an empty address, one holding "/", a NUL or another
// control byte, and one whose host part (before the first ":") is "." or "..".
Result<std::string> DbFileName(std::string_view addr);

// The open options of an existing store file: the store's defaults, but the file is never
// created. CreateOptions creates a new file and refuses one that exists already.
pagestore::Options ServingOptions();
pagestore::Options CreateOptions();

// A check that failed at start-up or in the resharding mode: a fatal entry (the process ends
// with status 1) or a raised error (its text on standard error, status 2).
struct Failed {
  int status = 0;  // 0: nothing failed
  std::string text;
  explicit operator bool() const { return status != 0; }
};
inline Failed Fatal(std::string text) { return {1, std::move(text)}; }
inline Failed Raised(std::string text) { return {2, std::move(text)}; }
// Logs the fatal entry or prints the raised text, then ends the process with its status.
[[noreturn]] void Exit(const Failed& f);

// What a started node holds.
struct Node {
  std::unique_ptr<pagestore::DB> db;
  std::string dbname;  // the store file's name
  std::unique_ptr<backup::BackupEndpoint> backup;
};

// The set-up of a serving node, for the store file in `dir` ("" = the working folder): opens it,
// checks its node record against addr, prints the "db list addr:" lines on out, starts the
// backup endpoint and writes the ".bakurl" file. On failure nothing stays open.
struct SetupResult {
  Node node;
  Failed failed;
};
SetupResult StartNode(const std::string& addr, std::ostream& out, const std::string& dir = "",
                      backup::BackupOptions opts = {});

// StartNode() for the process: on failure ends it (status 1 or 2). Keeps the backup endpoint for
// the rest of the process and returns the open store.
std::unique_ptr<pagestore::DB> initdb(const std::string& addr);
// The store file's name once initdb ran.
const std::string& dbname();
// Stops the endpoint that initdb started (waiting for running backups); call before the store
// returned by initdb is closed. Nothing to do when none runs.
void StopBackup();

}  // namespace quorbex::setup
