#pragma once
// The resharding mode of the db program: run offline, it creates the store files of new nodes
// and moves every ID whose owner on the ring of all nodes changes from the old nodes' files into
// the new ones, and writes the merged node list into every node record.
//
//   int main(...) { ... if (dbt || !dbo.empty() || !dbn.empty()) return newdb::Run(dbo, dbn, dbt); }
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/setup/setup.h"

namespace quorbex::newdb {

// The whole mode with the program's settings: lines on standard output, store files in the
// working folder. Returns the exit status: 0 when done, 2 after a raised error (its text on
// standard error); a fatal check ends the process with status 1.
int Run(const std::string& dbo, const std::string& dbn, bool dbt);

// The same for tests: files in `dir` ("" = the working folder), lines on out, the failed check
// returned rather than acted on.
setup::Failed Reshard(const std::string& dbo, const std::string& dbn, bool dbt, std::ostream& out,
                      const std::string& dir = "");

// A setting split at ",", sorted in byte order; an empty setting gives an empty list.
std::vector<std::string> SplitList(std::string_view setting);

// Moves the bucket `name`, with everything in it, from one parent to another (the new parent
// may belong to another transaction): "copyBucket not found buckname" when it is absent, the
// store's error when the new parent has it already.
Error moveBucket(pagestore::Bucket* from, pagestore::Bucket* to, std::string_view name);
extern const Error ErrNotFoundBuckName;

}  // namespace quorbex::newdb
