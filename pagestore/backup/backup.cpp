// The backup endpoint. The store's copy routine is a blocking loop over the file, so it runs on a
// thread of its own per backup and hands copies of its pieces to the request's coroutine over a
// small bounded channel: the I/O threads never block, and a backup holds at most a few pieces in
// memory whatever the file's size.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "common/http/server.h"
#include "pagestore/backup/backup.h"

namespace quorbex::backup {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Pieces of at most this size go to the socket one by one, so that the no-progress deadline
// bounds the wait for a small amount of data rather than for a whole read of the file.
constexpr size_t kPiece = 64 * 1024;

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct Copy {
  explicit Copy(asio::any_io_executor ex) : ch(std::move(ex), 2) {}
  Channel ch;
  std::atomic<bool> abandoned{false};
};

}  // namespace

struct BackupEndpoint::Impl {
  pagestore::DB* db;
  std::string dbname;
  BackupOptions opts;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<http::Server> server;
  std::vector<std::thread> threads;
  bool started = false;
  std::mutex stop_mu;

  asio::awaitable<void> Handle(http::Exchange& ex);
};

asio::awaitable<void> BackupEndpoint::Impl::Handle(http::Exchange& ex) {
  auto txr = db->Begin(false);
  if (!txr) {
    co_await ex.respond(500, txr.error().text());
    co_return;
  }
  std::unique_ptr<pagestore::Tx> tx = std::move(*txr);
  bhttp::response_header<> h;
  h.result(bhttp::status::ok);
  h.set(bhttp::field::content_disposition, BackupDisposition(dbname, std::time(nullptr)));
  h.set(bhttp::field::content_type, "application/octet-stream");
  h.set(bhttp::field::content_length, std::to_string(tx->Size()));
  if (Error e = co_await ex.write_header(std::move(h), opts.no_progress)) co_return;  // tx ends here
  if (ex.method() == bhttp::verb::head) {
    co_await ex.finish_body(opts.no_progress);
    co_return;
  }

  auto copy = std::make_shared<Copy>(co_await asio::this_coro::executor);
  std::thread producer([copy, tx = std::move(tx)]() mutable {
    auto r = tx->WriteTo([&](std::string_view bytes) -> Error {
      if (copy->abandoned.load()) return Error("backup abandoned");
      try {
        copy->ch.async_send(boost::system::error_code{}, std::string(bytes), asio::use_future).get();
      } catch (const std::exception& e) {
        return Error("backup abandoned");
      }
      return {};
    });
    std::string end = r.ok() ? std::string() : r.error().text();
    tx->Rollback();
    tx.reset();  // the snapshot is released before the request may end
    try {
      copy->ch.async_send(asio::error::eof, std::move(end), asio::use_future).get();
    } catch (const std::exception&) {
    }
  });

  bool ok = true;
  for (;;) {
    auto [ec, piece] = co_await copy->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      if (!piece.empty()) ok = false;  // the copy failed part-way
      break;
    }
    if (ec) {
      ok = false;
      break;
    }
    if (!ok) continue;  // drain until the copying thread has ended
    for (size_t off = 0; off < piece.size() && ok; off += kPiece) {
      std::string_view part(piece.data() + off, std::min(kPiece, piece.size() - off));
      if (co_await ex.write_body(part, opts.no_progress)) {
        ok = false;
        copy->abandoned.store(true);
      }
    }
  }
  producer.join();  // it has sent its last message: the join does not wait
  // A short body closes the connection, which tells the client the copy is incomplete.
  if (ok) co_await ex.finish_body(opts.no_progress);
}

BackupEndpoint::BackupEndpoint(pagestore::DB* db, std::string dbname, BackupOptions opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->db = db;
  impl_->dbname = std::move(dbname);
  impl_->opts = opts;
}

BackupEndpoint::~BackupEndpoint() { Stop(); }

std::string BackupDisposition(std::string_view dbname, std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return "attachment; filename=\"" + std::string(dbname) + "." + stamp + "\"";
}


Error BackupEndpoint::Start() {
  Impl& m = *impl_;
  http::ServerOptions so;
  so.read_timeout = m.opts.read_timeout;
  so.write_timeout = m.opts.no_progress;
  m.server = std::make_unique<http::Server>(m.io.get_executor(), so);
  Impl* self = &m;
  m.server->route("/backup", [self](http::Exchange& ex) { return self->Handle(ex); });
  if (Error e = m.server->listen("127.0.0.1:0")) {
    m.server.reset();
    return e;
  }
  m.server->start();
  m.work.emplace(m.io.get_executor());
  for (int i = 0; i < std::max(1, m.opts.threads); i++) m.threads.emplace_back([self] { self->io.run(); });
  m.started = true;
  return {};
}

uint16_t BackupEndpoint::port() const { return impl_->server ? impl_->server->port() : 0; }

std::string BackupEndpoint::url() const { return "http://localhost:" + std::to_string(port()) + "/backup"; }

void BackupEndpoint::Stop() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> l(m.stop_mu);
  if (!m.started) {
    m.server.reset();
    return;
  }
  m.started = false;
  m.server->shutdown();
  m.work.reset();
  m.io.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
  m.server.reset();
}

}  // namespace quorbex::backup
