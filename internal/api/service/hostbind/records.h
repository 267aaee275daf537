#pragma once
// The host records scripts see, as Objects with their descriptions (hostbind.h):
//
//   Input       fields UID KSUID Info WATCHUID Requ Json GetResp; methods Throw Log Sleep
//               GetSubValAll GetAndLock DiscardAndUnlock PutAndUnlock GetSubVal PutSubVal
//   GetOpt      Max Min Range Search Random Sum Len Unique Group Link (each returns the builder)
//   PutOpt      Clear List Link (each returns the builder)
//   response    GetAndLockResp GetRespKey GetRespSub PutAndUnlockResp PutRespKey PutRespSub: the
//   trees       fields their record declarations list, read-only; a null record reads as null
//   Builtin     methods MakeKSUID MapKeys WatchKick WatchClear
//
// Names are those of the records themselves, so a script written for one engine reads the same in
// another. The response trees are read through their codec field declarations, so a field added
// to a record shows up in every engine at once.
#include <functional>
#include <memory>
#include <string>

#include "common/codec/value.h"
#include "internal/api/service/hostbind/hostbind.h"
#include "modbridge/input/input.h"

namespace quorbex::api::hostbind {

// The four builtin functions every engine gives scripts as `Builtin`. The api fills them at start;
// a member left empty raises ArgError when a script calls it.
struct Builtin {
  std::function<std::string()> MakeKSUID;
  // Calls f once with each key of m when m is a map; any other value does nothing.
  std::function<void(const codec::Value& m, const std::function<void(const codec::Value&)>& f)> MapKeys;
  std::function<void(const std::string& watchuid, const std::string& uid)> WatchKick;
  std::function<void(const std::string& watchuid)> WatchClear;
};

codec::Value WrapInput(std::shared_ptr<modbridge::Input> in);
codec::Value WrapGetOpt(modbridge::GetOpt opt);
codec::Value WrapPutOpt(modbridge::PutOpt opt);
codec::Value WrapBuiltin(std::shared_ptr<const Builtin> b);
// A response record; null stays null.
codec::Value Wrap(codec::Ref<modbridge::GetAndLockResp> r);
codec::Value Wrap(codec::Ref<modbridge::PutAndUnlockResp> r);

// The descriptions themselves, for bridges that prepare one prototype per class up front.
const ClassDesc& InputClass();
const ClassDesc& GetOptClass();
const ClassDesc& PutOptClass();
const ClassDesc& BuiltinClass();

// The Input behind a wrapped Input, or nullptr.
std::shared_ptr<modbridge::Input> UnwrapInput(const codec::Value& v);

}  // namespace quorbex::api::hostbind
