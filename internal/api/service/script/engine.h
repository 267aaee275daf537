#pragma once
// What every script engine (JavaScript, Lua, Starlark, native plug-ins) offers the api: an Engine
// installs a bundle of its type (compile, the first instance, the "json" and "public" results, a
// builder of further instances) and runs "/eval" sources; the dispatch lends the instances it
// installed (or the entries of a native bundle) to the request handlers.
//
// The api program fills one EngineTable at start and hands it to the node; the loader asks it for
// the engine of a fetched bundle's type, the "/eval" handler for the engine of a source's
// language. Engines know nothing of the loader, the handlers or the node.
//
// An engine instance is built by running the whole installed bundle once; after that it is a
// machine that can run any module's `main` any number of times. Instances of one install are
// interchangeable: the dispatch lends whichever was returned last, so an instance must keep no
// request's state beyond what the script itself keeps (its globals and module variables survive
// between the requests it serves). An instance is used by one request at a time and is dropped only
// by the next install; an engine whose interpreter is bound to a thread keeps that thread inside the
// instance and hops to it in Main.
//
// Errors: a script's own error (a JavaScript or Starlark exception) comes back as MainResult::error;
// a failure raised by a host operation (a `Throw`, misuse of the data operations) and every Lua
// error travel as C++ exceptions to the request handler, which turns them into the reply. An engine
// never lets an exception cross its interpreter's C frames: it catches at the boundary and raises
// again on the host side.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "internal/api/global/publickeys.h"
#include "internal/api/service/script/scripttype.h"
#include "modbridge/input/input.h"

namespace quorbex::api::db {
class DBOperate;
}

namespace quorbex::api::script {

// The result of one `main` call. value is null when the call has no result (haveRet false) or the
// engine returned none. Starlark returns a value together with the call's error; the others set one
// of the two.
struct MainResult {
  codec::Value value;
  Error error;
};

// A module's `main`, as an engine looked it up; owned by its instance and valid while it lives.
class MainFunc {
 public:
  virtual ~MainFunc() = default;
};

// One engine instance of the installed bundle (jsData, luaData, starlarkData).
class Instance {
 public:
  virtual ~Instance() = default;
  // The named module's `main`, looked up once and cached in the instance. The error texts are the
  // engine's own ("CodeNoFoundModule" + name, "CodeNotFoundMain", "CodeMainIsntFunc" for
  // JavaScript; the Lua and Starlark texts are theirs).
  virtual Result<MainFunc*> GetMain(const std::string& moduleName) = 0;
  // Sets input's Json to the install's configuration value and calls fn (got from this instance's
  // GetMain) with the input. With haveRet false the result is dropped (an engine may skip
  // converting it); errors are still returned or raised.
  virtual MainResult Main(MainFunc& fn, const std::shared_ptr<modbridge::Input>& input, bool haveRet) = 0;
  // An engine whose interpreter is bound to a thread of its own queues job there and returns true;
  // a run posted this way calls GetMain and Main without a hand-off. The others return false and
  // leave job alone: they run on their caller's thread.
  virtual bool Post(std::function<void()>& job) {
    (void)job;
    return false;
  }
  // True once a call ran the instance out of its memory bound: the dispatch then drops it instead
  // of lending it again (the next request that finds the free list empty builds a new one).
  virtual bool Spent() const { return false; }
};

// Builds a new instance from the installed program (newJS, newLua, newStarlark called with no
// program). A failed build leaves nothing behind; the dispatch does not pass its error on.
using Builder = std::function<Result<std::unique_ptr<Instance>>()>;

// One entry function of a native bundle (MyCallFunc). Entries have no instance: many requests call
// one entry at the same time.
class NativeEntry {
 public:
  virtual ~NativeEntry() = default;
  // Sets input's Json to the install's configuration value and calls the entry; the entry's map is
  // the result whatever haveRet says.
  virtual MainResult Call(const std::shared_ptr<modbridge::Input>& input, bool haveRet) const = 0;
};

// The entries of a loaded native bundle (its Export table).
class NativeProgram {
 public:
  virtual ~NativeProgram() = default;
  // nullptr when the bundle has no entry of that name.
  virtual const NativeEntry* Find(std::string_view moduleName) const = 0;
};

// The installed bundle as every request sees it; never changed once installed. build may be
// called on several threads at once, and may still run after the next install took over (the build
// holds the bundle). config is the install's configuration value (jsExcelConfigValue and its kin),
// program whatever the engine needs kept alive for the install's lifetime (its compiled program,
// shared state). Before the first install the bundle is of type scriptNone with an empty table.
struct InstalledBundle {
  ScriptType type = ScriptType::scriptNone;
  Builder build;
  std::shared_ptr<const NativeProgram> native;
  codec::Value config;
  std::shared_ptr<const void> program;
  // Which key names of an ID are public ("/login", "/watch" and the pushes), by ID prefix.
  std::shared_ptr<const global::PublicKeyTable> publicKeys;
  // scriptCurrMD5: what a UserError reply carries.
  std::string md5;

  // The configuration when the bundle is of type t, else null (an evaluation run of another
  // engine sees none).
  codec::Value ConfigFor(ScriptType t) const { return type == t ? config : codec::Value(); }
};

// Everything an install replaces. For JavaScript, Lua and Starlark: build and first (the install's
// first instance, which becomes the whole free list); for a native bundle: native. The other
// fields become the InstalledBundle's.
struct Installed {
  ScriptType type = ScriptType::scriptNone;
  Builder build;
  std::unique_ptr<Instance> first;
  std::shared_ptr<const NativeProgram> native;
  codec::Value config;
  std::shared_ptr<const void> program;
  global::PublicKeyTable publicKeys;
  std::string md5;
};

// What an install step is given.
struct InstallInput {
  const std::string& bytes;  // the fetched "main"
  // The install's session: its Json holds the fetched configuration (null without one).
  const std::shared_ptr<db::DBOperate>& session;
  ScriptType installed;    // the type of the bundle in service now
  const std::string& dir;  // where an engine that loads its bundle from a file writes it
  // The engine's line when it abandons the bundle.
  const std::function<void(const std::string&)>& print;
};

// One script engine. Its calls may come from any thread; an engine keeps what it shares between
// installs (a Starlark `globalThis`) behind its own lock.
class Engine {
 public:
  virtual ~Engine() = default;
  // The bundle type it installs; it is also the language of its "/eval" sources.
  virtual ScriptType type() const = 0;
  // The install step of a bundle of this type: compiles in.bytes, makes the first instance (or
  // loads the native library), runs the bundle's "json" module on in.session and then its
  // "public" module (with the configuration view as Json), and fills next (build and first, or
  // native; config; program; type) and pub (what "public" returned). On a failure it prints its
  // own line ("compileJS err:...", "newLua err:...") and returns false: the bundle is abandoned
  // and the installed one stays. Runs outside the dispatch's locks.
  virtual bool Install(const InstallInput& in, Installed& next, codec::Value& pub) = 0;
  // "/eval": runs src on a fresh interpreter for at most `limit`, appending to the session's log;
  // the script's CmdUidKsuidInfoWatchuidRequ fills the session, and Json is bundle's configuration
  // when bundle is of this engine's type. Raised host errors pass on. False (nothing ran): the
  // engine has no evaluation run.
  virtual bool Eval(const std::string& src, const std::shared_ptr<db::DBOperate>& session,
                    const InstalledBundle& bundle, std::chrono::milliseconds limit) {
    (void)src, (void)session, (void)bundle, (void)limit;
    return false;
  }
};

// The engines of a node, one per bundle type. Filled at start, before the node installs or
// serves, and only read afterwards.
class EngineTable {
 public:
  // Adds e under its type, replacing the engine that was there.
  void Add(std::unique_ptr<Engine> e) {
    auto i = static_cast<size_t>(e->type());
    if (i < engines_.size()) engines_[i] = std::move(e);
  }
  // The engine of type t, or null.
  Engine* For(ScriptType t) const {
    auto i = static_cast<size_t>(t);
    return i < engines_.size() ? engines_[i].get() : nullptr;
  }

 private:
  std::array<std::unique_ptr<Engine>, 5> engines_;
};

}  // namespace quorbex::api::script
