#pragma once
// The script loader: polls "main.json" and then "main" on the update-file server once a second and
// installs every new "main". The first install after start is not coordinated. Later ones are: the
// node whose fetch was the first of the new content (order 1) installs while serving and then
// reports with a PUT until one succeeds; every other node stops serving RPC, installs, waits until
// the server shows a report (TRACE with a Put count above 0) and serves again. A bundle that fails
// to build leaves the installed one in service.
//
// Building (compile, the "json" and "public" modules) runs outside the dispatch's locks; the swap
// waits until no instance is lent, and the public-key table and the bundle's MD5 are part of the
// bundle it swaps in (script::InstalledBundle).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/base/error.h"
#include "common/codec/value.h"
#include "internal/api/service/script/dispatch.h"

namespace quorbex::updatefile {
class Updatefile;
}
namespace quorbex::apidb {
class DBOperate;
}

namespace quorbex::api {
class ApiNode;
}

namespace quorbex::api::service {

// The install step of a source-script engine (JavaScript, Lua, Starlark) for a bundle of its type:
// compiles `bytes`, runs the bundle's "json" module on `session` (whose Json holds the given
// configuration) and then its "public" module, and fills `next` (build, first, config, program;
// the loader sets type) and `pub` (what "public" returned). On a failure it prints the engine's own
// line with `print` and returns false: the bundle is abandoned and the installed one stays.
using Installer = std::function<bool(const std::string& bytes, const std::shared_ptr<apidb::DBOperate>& session,
                                     script::Installed& next, codec::Value& pub,
                                     const std::function<void(const std::string&)>& print)>;
// Engines register here (the program does it at start, before the loader runs); a type without
// an installer is refused with "not support main type" and the type's name.
void SetInstaller(script::ScriptType type, Installer f);

struct LoaderOptions {
  std::shared_ptr<updatefile::Updatefile> main;  // httpMain
  std::shared_ptr<updatefile::Updatefile> json;  // httpJSON
  std::string nativeDir = ".";                   // where native bundles are written and loaded
  std::chrono::milliseconds poll{1000};
  // Diagnostic lines; standard output when empty.
  std::function<void(const std::string&)> print;
  // StopGRPC and ServeGRPC of the loader's node around an update of a node other than the first;
  // tests may replace them.
  std::function<void()> stop, serve;
  // Before `stop`: the node leaves etcd (ServiceDiscoverUnRegister) and keeps serving for `drain`,
  // so that the gateways move its users to other nodes before new calls would be refused.
  std::function<void()> unregister;
  std::chrono::milliseconds drain{2000};
};

class Loader {
 public:
  // `node` is the node it stops, serves and unregisters unless the options say otherwise.
  Loader(ApiNode& node, LoaderOptions o);
  ~Loader();  // stops the task
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Starts the loader task.
  void Start();
  // One install attempt of `bytes` with the configuration text `jsonText` and the fetch order
  // (-1: uncoordinated). False when the bundle was abandoned.
  bool Install(const std::string& bytes, const std::string* jsonText, int order, const std::string& md5);

 private:
  void Run();
  // Polls until "main" differs; false when the loader is stopping. Sets order.
  bool WaitChange(int& order);
  void Print(const std::string& line);
  bool Sleep();
  bool SleepFor(std::chrono::milliseconds d);

  ApiNode& node_;  // its links reach the install sessions
  LoaderOptions opt_;
  std::atomic<bool> stop_{false};
  std::thread task_;
  std::string last_line_;  // the last line printed: an abandoned bundle's reason
};

}  // namespace quorbex::api::service
