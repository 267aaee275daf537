// The login program: turns platform credentials and database tokens into signed login records.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "admitto/common/common.h"
#include "admitto/common/plog.h"
#include "admitto/db/store.h"
#include "admitto/internal/login/auth.h"
#include "common/base/flags.h"
#include "common/http/server.h"

namespace asio = boost::asio;
using namespace quorbex;
using namespace quorbex::admitto;

namespace {

// Requests are small JSON records; anything larger is refused before it is buffered.
constexpr uint64_t kBodyLimit = 64 * 1024;
constexpr int kIoThreads = 4;

}  // namespace

int main(int argc, char** argv) {
  common::BlockStopSignals();
  flags::Parse(argc, argv);
  common::CheckServiceAddr();
  common::CheckSecretkey();
  common::EtcdInit();
  db::Init();
  common::Reg2etcd("http://" + common::ServiceAddr(), "login");

  const std::string key = common::VerifySecretkey();
  asio::io_context io;
  // Store transactions wait for each other and for the disk: they run beside the I/O threads.
  asio::thread_pool store_pool(2);
  http::Server server(io.get_executor(), {.read_timeout = std::chrono::seconds(10), .body_limit = kBodyLimit});
  server.route("/auth", [&](http::Exchange& ex) -> asio::awaitable<void> {
    if (ex.method() != boost::beast::http::verb::post) {
      co_await ex.respond(404, "404 page not found\n");
      co_return;
    }
    std::string body = std::move(ex.request().body());
    login::Answer a = co_await asio::co_spawn(
        store_pool,
        [&]() -> asio::awaitable<login::Answer> {
          co_return login::auth(db::Store(), key, body, common::NowMicro());
        },
        asio::use_awaitable);
    co_await ex.respond(a.status, std::move(a.body), a.content_type);
  });
  if (Error e = server.listen(common::ServiceAddr())) plog::Fatal(e);
  server.start();
  auto work = std::make_optional(asio::make_work_guard(io));
  std::vector<std::thread> threads;
  for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([&] { io.run(); });
  plog::Println("start login...");

  common::HandleExit([&] {
    server.shutdown();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    store_pool.join();
    db::Close();
  });
}
