#pragma once
// The script loader: polls "main.json" and then "main" on the update-file server once a second and
// installs every new "main". The first install after start is not coordinated. Later ones are: the
// node whose fetch was the first of the new content (order 1) installs while serving and then
// reports with a PUT until one succeeds; every other node stops serving RPC, installs, waits until
// the server shows a report (TRACE with a Put count above 0) and serves again. A bundle that fails
// to build leaves the installed one in service.
//
// The engine of the bundle's type in the node's engine table builds it (compile, the first
// instance, the "json" and "public" modules; a type without an engine is refused with "not support
// main type" and the type's name); building runs outside the dispatch's locks. The swap into the
// node's dispatch waits until no instance is lent, and the public-key table and the bundle's MD5
// are part of the bundle it swaps in (script::InstalledBundle).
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
namespace quorbex::api {
class ApiNode;
}

namespace quorbex::api::service {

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
  // `node` is the node whose engines build the bundles and whose dispatch gets them, and the node
  // it stops, serves and unregisters unless the options say otherwise.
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

  ApiNode& node_;
  LoaderOptions opt_;
  std::atomic<bool> stop_{false};
  std::thread task_;
  std::string last_line_;  // the last line printed: an abandoned bundle's reason
};

}  // namespace quorbex::api::service
