// The guest program: signed credentials of the platform "guest" for anonymous players. It keeps
// no state, so it takes no stop signal of its own: the system's default action ends it.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>

#include <csignal>
#include <thread>
#include <vector>

#include "admitto/common/common.h"
#include "admitto/common/plog.h"
#include "admitto/internal/guest/auth.h"
#include "common/base/flags.h"
#include "common/http/server.h"

namespace asio = boost::asio;
using namespace quorbex;
using namespace quorbex::admitto;

namespace {
constexpr uint64_t kBodyLimit = 16 * 1024;
constexpr int kIoThreads = 4;
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  flags::Parse(argc, argv);
  common::CheckServiceAddr();
  common::CheckSecretkey();

  const std::string key = common::VerifySecretkey();
  const std::string addr = common::ServiceAddr();
  asio::io_context io;
  http::Server server(io.get_executor(), {.read_timeout = std::chrono::seconds(10), .body_limit = kBodyLimit});
  if (Error e = server.listen(addr)) plog::Fatal(e);
  auto colon = addr.find(':');
  if (colon == 0 || colon + 1 >= addr.size()) plog::Fatal("please set ip:port");

  common::EtcdInit();
  common::Reg2etcd("http://" + addr, "guest");

  server.route("/auth", [&](http::Exchange& ex) -> asio::awaitable<void> {
    if (ex.method() != boost::beast::http::verb::post) {
      co_await ex.respond(404, "404 page not found\n");
      co_return;
    }
    guest::Answer a = guest::auth(key, ex.request().body(), common::NowMicro());
    co_await ex.respond(a.status, std::move(a.body), a.content_type);
  });
  plog::Println("start guest...");
  server.start();
  std::vector<std::thread> threads;
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();  // the server accepts until the process ends
  plog::Fatal("serve ended");
}
