#pragma once
// The installed bundle and its engine pools: every request that runs a script takes the `main` of a
// named module bound to an instance nobody else uses meanwhile, and gives it back when done.
//
// One lock, mainMutex, serialises the free lists of JavaScript, Lua and Starlark instances, their
// lent count and every install. A free list is a stack (the instance given back last is lent
// first, so a warm instance stays warm); it grows when a request finds it empty, and it shrinks
// only at the next install.
//
// A build runs the whole bundle (a JavaScript one starts an interpreter thread and runs every
// factory), so it runs without mainMutex: concurrent requests that find the list empty build side
// by side, and takes, give-backs and installs go on meanwhile. Every install bumps a generation
// under the lock; a build notes the generation it started in, and when an install came in before it
// ended, its instance belongs to the replaced bundle: it is closed, never lent nor put on the new
// free list, and the request starts again on the new bundle. A build in progress is not lent, so
// an install does not wait for it; the builder and the program it builds from are held by the
// build until it ends.
//
// Native entries need no instance, only a count of how many are lent, so that an install can wait
// until none is. A native call does not take mainMutex: the count lives in cache-line-sized shards,
// each with a lock of its own, and a thread always uses the same shard. An install holds mainMutex
// and every shard lock together, so a request sees either the old bundle or the new one, and the
// lent count (mainInuse) is the instance count plus the sum of the shards while all are held. A
// shard fills two cache lines, since processors fetch lines in adjacent pairs.
//
// What an install swaps in is one immutable InstalledBundle: the program and configuration the
// requests run, the public-key table and the bundle's MD5. A lease points at the bundle it was lent
// from, and an install waits until nothing is lent, so a request reads everything of one bundle
// from its lease, from the lookup to the reply and the pushes, and never the old bundle's program
// with the new one's keys or MD5. Current() is the same snapshot for work that holds no lease (an
// evaluation).
//
// Lock order: mainMutex, then the shards in index order. Nothing else is locked under them but
// the diagnostic printer.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "internal/api/service/script/engine.h"
#include "internal/api/service/script/scripttype.h"

namespace quorbex::api::script {

// "not support script type": no bundle installed.
const Error& ErrNotSupportScriptType();
// "GetScriptFail": the free list was empty and building an instance failed.
const Error& ErrGetScriptFail();
// "not found module": the native bundle has no entry of that name.
const Error& ErrNotFoundModule();

class Dispatch;

// A lent `main` (the `script` of a dispatch): an engine instance with the looked-up function, or a
// native entry. Giving it back is Return (putScript); the destructor returns it too, so every path
// gives it back exactly once. Return it after the reply is written when the script returned, and
// before the error reply when it raised.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept { *this = std::move(o); }
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Return(); }

  // Runs the module's main with the input; see Instance::Main and NativeEntry::Call.
  MainResult main(const std::shared_ptr<modbridge::Input>& input, bool haveRet);
  // Queues job on the thread of an instance bound to one (JavaScript) and returns true; false, with
  // job left alone, for every other lease.
  bool Post(std::function<void()>& job) { return inst_ && inst_->Post(job); }
  // Gives the instance or entry back; later calls do nothing.
  void Return();
  // The lent instance ran out of its memory bound (see Instance::Spent); closing it may have to
  // wait for its thread.
  bool Spent() const { return inst_ && inst_->Spent(); }
  bool lent() const { return d_ != nullptr; }
  ScriptType type() const { return type_; }
  // The bundle this lease was lent from; valid while lent (an install waits for every lease).
  const InstalledBundle& bundle() const { return *bundle_; }

 private:
  friend class Dispatch;
  Dispatch* d_ = nullptr;
  ScriptType type_ = ScriptType::scriptNone;
  std::unique_ptr<Instance> inst_;
  MainFunc* fn_ = nullptr;
  const NativeEntry* entry_ = nullptr;
  const InstalledBundle* bundle_ = nullptr;
  unsigned shard_ = 0;
};

class Dispatch {
 public:
  struct Options {
    // Receives the diagnostic lines ("will new jsData,now inuseNum: 3"); standard output when empty.
    std::function<void(const std::string&)> diag;
    // How often an install looks again whether an instance is still lent.
    std::chrono::milliseconds installPoll{1000};
  };
  Dispatch();
  explicit Dispatch(Options o);
  ~Dispatch();
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // getScript: lends the `main` of the named module of the installed bundle. Errors: "not support
  // script type", "GetScriptFail", the instance's GetMain error (the instance goes back first),
  // "not found module".
  Result<Lease> getScript(const std::string& moduleName);
  // Lends the instance `from` holds again, for moduleName, without giving it back in between: the
  // thread that ended one run on an instance starts the next there, and the lookup runs on the
  // instance's own thread without a hand-off. Errors as getScript's lookup (the instance then goes
  // back). A lease of a native entry, or none, is given back and getScript lends anew.
  Result<Lease> Relend(Lease from, const std::string& moduleName);
  // putScript: the same as s.Return().
  void putScript(Lease& s) { s.Return(); }

  // Takes an instance of the installed type's free list (building one when it is empty), or
  // nothing when the installed type has no instances or the build failed; putInstance gives it
  // back. These are getJS/putJS, getLua/putLua and getStarlark/putStarlark by the installed type.
  std::unique_ptr<Instance> getInstance(ScriptType t);
  void putInstance(std::unique_ptr<Instance> inst);

  // The per-type names of the above.
  std::unique_ptr<Instance> getJS() { return getInstance(ScriptType::scriptJS); }
  std::unique_ptr<Instance> getLua() { return getInstance(ScriptType::scriptLua); }
  std::unique_ptr<Instance> getStarlark() { return getInstance(ScriptType::scriptStarlark); }
  void putJS(std::unique_ptr<Instance> i) { putInstance(std::move(i)); }
  void putLua(std::unique_ptr<Instance> i) { putInstance(std::move(i)); }
  void putStarlark(std::unique_ptr<Instance> i) { putInstance(std::move(i)); }
  // A native entry by module name ("not found module"); the lease's Return is putNativePlugin.
  Result<Lease> getNativePlugin(const std::string& moduleName) {
    bool retry = false;
    Result<Lease> r = getNative(moduleName, retry);
    if (retry) return ErrNotSupportScriptType();
    return r;
  }

  // Swaps in a new bundle once nothing is lent: looks every installPoll until mainInuse is 0, then
  // replaces the installed state under all locks. The old instances are dropped after the locks are
  // released. Requests meanwhile are served by the old bundle.
  void Install(Installed next);
  // One attempt of the above: false (and next untouched) while something is lent.
  bool TryInstall(Installed& next);

  ScriptType mainType() const { return type_.load(std::memory_order_acquire); }
  // Lent instances and native entries of all types together.
  int64_t mainInuse();
  // Idle instances of a type's free list.
  size_t FreeCount(ScriptType t);
  // Lets go of the instances of type t that stayed on its free list since the last call (no
  // request took them meanwhile), the longest idle first, keeping at least `keep` on the list. They
  // close on the calling thread, outside the lock. Returns how many went.
  size_t TrimIdle(ScriptType t, size_t keep);
  // The installed bundle now, for work that holds no lease; never null.
  std::shared_ptr<const InstalledBundle> Current();

 private:
  friend class Lease;
  // An install holds every shard lock and mainMutex at once; ThreadSanitizer follows at most 64
  // locks held by one thread.
  static constexpr unsigned kShards = 32;
  struct alignas(128) Shard {
    std::mutex m;
    int64_t inuse = 0;
  };

  enum class Take { ok, native, none, failed };

  std::vector<std::unique_ptr<Instance>>* listFor(ScriptType t);
  // Takes an instance of the installed type (of want only, unless want is scriptNone) into out,
  // building one when the free list is empty; t says which type was installed.
  Take take(ScriptType want, ScriptType& t, std::unique_ptr<Instance>& out, const InstalledBundle** from = nullptr);
  Result<Lease> getNative(const std::string& moduleName, bool& retry);
  Result<Lease> getFromPool(const std::string& moduleName, bool& retry);
  void putNative(unsigned shard);
  void diag(const std::string& line);

  Options opt_;
  std::mutex mainMutex_;
  std::atomic<ScriptType> type_{ScriptType::scriptNone};
  int64_t instInuse_ = 0;  // lent JavaScript, Lua and Starlark instances
  int64_t building_ = 0;   // builds under way for requests that found the free list empty
  uint64_t generation_ = 0;  // installs so far
  std::vector<std::unique_ptr<Instance>> jsUnuse_, luaUnuse_, starlarkUnuse_;
  // The fewest each free list held since TrimIdle last looked (js, lua, starlark).
  std::array<size_t, 3> lowest_{};
  std::shared_ptr<const InstalledBundle> bundle_;  // shared with the builds under way; never null
  std::array<Shard, kShards> shards_;
};

}  // namespace quorbex::api::script
