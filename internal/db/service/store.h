#pragma once
// What the service needs of its store file, in the layout of a db node: key buckets at the root,
// ID buckets in them, sub-keys and the two counters in an ID bucket.
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "internal/db/service/commitq.h"
#include "internal/db/service/locktable.h"

namespace quorbex::pagestore {
class DB;
}

namespace quorbex::service {

class Store {
 public:
  virtual ~Store() = default;
  // Makes the key bucket of a key name (a synchronous write transaction).
  virtual Error CreateKeyBucket(std::string_view key) = 0;
  // Reads the pair's ID bucket into p.vv, p.index and p.list and sets p.exists; a missing bucket
  // leaves p untouched.
  virtual Error LoadPair(std::string_view key, std::string_view id, Pair& p) = 0;
  // Writes one batch in one transaction, items in queue order.
  virtual Error Commit(std::vector<CommitData>& batch) = 0;
  virtual Error Close() = 0;
};

// The store of an open store file.
std::unique_ptr<Store> WrapStore(std::unique_ptr<pagestore::DB> db);

}  // namespace quorbex::service
