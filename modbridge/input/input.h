#pragma once
// Input: what a script or a native plug-in sees of one run (who calls, what was sent, the
// configuration, what was read) and the operations that name values, lock and read them, write
// them and unlock them. GetOpt and PutOpt are the option builders the naming operations return:
// each edits the pending read or write of one (ID, key) and returns itself, so calls chain.
//
// The api's data session binds the operations and creates the pending requests; the builders only
// edit records that the naming operations made. A builder that finds its pending record missing
// raises InputError, which ends the script as an unexpected failure.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/codec/value.h"
#include "modbridge/api/api.h"

namespace quorbex::modbridge {

struct Input;

// Misuse of an Input's pending requests: a builder, or PutSubVal, on an (ID, key) whose pending
// record does not exist, or PutSubVal with a sub-key that lacks its value.
class InputError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Builder of the pending read of one (ID, key).
class GetOpt {
 public:
  GetOpt(std::shared_ptr<Input> input, std::string id, std::string key)
      : input_(std::move(input)), id_(std::move(id)), key_(std::move(key)) {}

  GetOpt& Max(uint32_t num, int64_t v);  // MaxNum = num, MaxVal = v
  GetOpt& Min(uint32_t num, int64_t v);  // MinNum = num, MinVal = v
  GetOpt& Range(int32_t v);
  GetOpt& Search(const std::string& v);
  GetOpt& Random(uint32_t v);
  GetOpt& Sum();
  GetOpt& Len();
  GetOpt& Unique();
  GetOpt& Group();
  // Draws a new tag as this key's LinkMaster; every other listed key of the same ID follows it as
  // LinkSlave, its pending read and write made empty when missing, so that the write releases it.
  GetOpt& Link(const std::vector<std::string>& slaveKeys);

 private:
  GetRequSub& Pending() const;
  std::shared_ptr<Input> input_;
  std::string id_;
  std::string key_;
};

// Builder of the pending write of one (ID, key).
class PutOpt {
 public:
  PutOpt(std::shared_ptr<Input> input, std::string id, std::string key)
      : input_(std::move(input)), id_(std::move(id)), key_(std::move(key)) {}

  PutOpt& Clear();
  // ListVal = val, then List = true (list mode, also for val 0).
  PutOpt& List(int32_t val);
  // Draws a new tag as this key's LinkMaster; every other listed key of the same ID follows it as
  // LinkSlave in the pending write (made empty when missing). The pending read is not touched.
  PutOpt& Link(const std::vector<std::string>& slaveKeys);

 private:
  PutRequSub& Pending() const;
  std::shared_ptr<Input> input_;
  std::string id_;
  std::string key_;
};

// One script run. Make it with std::make_shared: builders hold it by shared reference, so a builder
// that a script keeps beyond the run never points at a freed record. Operations that the filler does
// not bind stay empty.
struct Input : std::enable_shared_from_this<Input> {
  std::string UID;              // the user the run is for
  std::string KSUID;            // identity of the call: empty for a client call
  std::string Info;             // the login record's Info, for the "login" script
  std::string WATCHUID;         // the user the caller asks to watch, for the "watch" script
  codec::Map Requ;              // the call body
  codec::Value Json;            // the installed bundle's configuration
  Ref<GetAndLockResp> GetResp;  // what the last GetAndLock read; null before it

  // Raises a script error with that code and text; the bound function must not return.
  std::function<void(int64_t code, const std::string& msg)> Throw;
  std::function<void(const codec::Value& v)> Log;
  std::function<void(int64_t milliseconds, const std::string& ksuid, const std::string& cmd,
                     const codec::Value& obj)>
      Sleep;
  std::function<GetOpt(const std::string& id, const std::string& key)> GetSubValAll;
  std::function<void()> GetAndLock;
  std::function<Ref<PutAndUnlockResp>()> DiscardAndUnlock;
  std::function<Ref<PutAndUnlockResp>()> PutAndUnlock;
  std::function<GetOpt(const std::string& id, const std::string& key,
                       const std::vector<std::string>& subKeys)>
      GetSubVal;
  // pairs alternate sub-key and value.
  std::function<PutOpt(const std::string& id, const std::string& key, const std::vector<std::string>& pairs)>
      PutSubVal;

 private:
  friend const Ref<GetAndLockRequ>& InputGet(const Input& in);
  friend const Ref<PutAndUnlockRequ>& InputPut(const Input& in);
  friend void SetInputGet(Input& in, Ref<GetAndLockRequ> get);
  friend void SetInputPut(Input& in, Ref<PutAndUnlockRequ> put);
  Ref<GetAndLockRequ> get;    // the pending get-and-lock request
  Ref<PutAndUnlockRequ> put;  // the pending put-and-unlock request
};

// The pending requests, hidden from scripts.
inline const Ref<GetAndLockRequ>& InputGet(const Input& in) { return in.get; }
inline const Ref<PutAndUnlockRequ>& InputPut(const Input& in) { return in.put; }
inline void SetInputGet(Input& in, Ref<GetAndLockRequ> get) { in.get = std::move(get); }
inline void SetInputPut(Input& in, Ref<PutAndUnlockRequ> put) { in.put = std::move(put); }

inline GetOpt NewGetOpt(std::shared_ptr<Input> in, std::string id, std::string key) {
  return GetOpt(std::move(in), std::move(id), std::move(key));
}
inline PutOpt NewPutOpt(std::shared_ptr<Input> in, std::string id, std::string key) {
  return PutOpt(std::move(in), std::move(id), std::move(key));
}
// From inside a bound operation: the Input must be owned by a std::shared_ptr (else
// std::bad_weak_ptr is thrown).
inline GetOpt NewGetOpt(Input& in, std::string id, std::string key) {
  return NewGetOpt(in.shared_from_this(), std::move(id), std::move(key));
}
inline PutOpt NewPutOpt(Input& in, std::string id, std::string key) {
  return NewPutOpt(in.shared_from_this(), std::move(id), std::move(key));
}

// The pair-setting step of PutSubVal, for the binding of that operation: for each (sub-key, value)
// pair in order, sets the value in the pending write of (id, key), a later pair for the same sub-key
// overwriting an earlier one. An empty sub-key calls on_empty_subkey, which is expected to raise the
// caller's own error (InputError is raised if it returns or is empty); a missing pending write, or a
// sub-key without its value (an odd count), raises InputError. Pairs before the failing one stay set.
void SetPutSubVals(Input& in, const std::string& id, const std::string& key,
                   const std::vector<std::string>& pairs, const std::function<void()>& on_empty_subkey);

}  // namespace quorbex::modbridge
