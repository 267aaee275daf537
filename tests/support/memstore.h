// An in-memory store standing in for the db nodes behind an `Input`, for the engines' bundle
// tests: a session's sub-key reads and writes go to one map, shared by every session made on it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/codec/value.h"
#include "modbridge/input/input.h"

namespace quorbex::testsupport {

// (id, key) -> sub-key -> stored text.
using MemStore = std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>>;

// A session of `uid` with the request `requ`: GetSubVal/GetAndLock read the store, PutSubVal/
// PutAndUnlock write it, Throw raises the script's user error as the api does.
std::shared_ptr<modbridge::Input> MemStoreSession(MemStore& store, std::string uid, codec::Map requ = {});

}  // namespace quorbex::testsupport
