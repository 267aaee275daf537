#pragma once
// Write maps of list writes and of keys linked to a list master.
#include <map>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "internal/db/service/locktable.h"
#include "modbridge/api/api.h"

namespace quorbex::service {

// What a list master of one ID leaves for its linked keys.
struct PutData {
  std::map<std::string, std::string> user2sys;  // caller's name of a new item -> its list key
  std::vector<std::string> sysDel;              // list keys the master removed
  std::vector<std::string> passKey;             // caller's names of the new items it skipped
};

// Builds the write map `w` and the reply map of a list write over the pair's values `vv`,
// advancing `list` (the next list key) past every key it assigns. `pd` is the published record of
// a master, null otherwise. On an error `list` and the outputs are to be discarded.
Error ListWrite(const SubMap& vv, std::string& list, const modbridge::PutRequSub& rq, PutData* pd,
                SubMap& w, std::map<std::string, std::string>& reply);

// The write map of a key that follows a list master's key assignment.
void LinkedWrite(const PutData& pd, const modbridge::PutRequSub& rq, SubMap& w,
                 std::map<std::string, std::string>& reply);

}  // namespace quorbex::service
