#pragma once
// What every script engine offers the dispatch (JavaScript, Lua, Starlark instances and the entries
// of a native bundle), and what the dispatch offers the request handlers and the loader.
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
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "modbridge/input/input.h"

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

}  // namespace quorbex::api::script
