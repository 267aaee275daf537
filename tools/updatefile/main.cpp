// updatefile: the update-file server that the api nodes fetch their script bundle, configuration
// and program file from, and take turns through. See store.h for how it counts.
//
//   updatefile -addr 127.0.0.1:8080 -dir ./files -pwd TEXT [-cert srv.crt -key srv.key]
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>

#include "common/base/flags.h"
#include "common/base/log.h"
#include "common/http/server.h"
#include "tools/updatefile/store.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace quorbex;

namespace {

std::string& g_addr = flags::String("addr", "127.0.0.1:8080", "listen address ip:port");
std::string& g_dir = flags::String("dir", ".", "folder of the files");
std::string& g_pwd = flags::String("pwd", "", "password the api nodes send (their updatepwd); required");
std::string& g_cert = flags::String("cert", "", "TLS certificate file (PEM); with -key serves HTTPS");
std::string& g_key = flags::String("key", "", "TLS private key file (PEM)");
int64_t& g_max = flags::Int("maxsize", int64_t(1) << 30, "largest file served, in bytes");

std::string sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Constant-time: digests of equal length are compared, so neither content nor length leaks.
bool password_ok(const std::optional<std::string>& given, const std::string& want_digest) {
  if (!given) return false;
  std::string d = sha256(*given);
  return CRYPTO_memcmp(d.data(), want_digest.data(), d.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  flags::Parse(argc, argv);
  if (g_pwd.empty()) log::fatal().msg("please set -pwd");
  if (g_cert.empty() != g_key.empty()) log::fatal().msg("-cert and -key go together");
  const std::string pwd_digest = sha256(g_pwd);
  updatefile_server::FileStore store(g_dir, static_cast<uint64_t>(g_max));

  asio::io_context io;
  http::ServerOptions opts;
  opts.body_limit = 64 * 1024;  // requests carry no content
  opts.cert_file = g_cert;
  opts.key_file = g_key;
  http::Server srv(io.get_executor(), opts);
  srv.fallback([&](http::Exchange& ex) -> asio::awaitable<void> {
    std::string_view path = ex.path();
    std::string name(path.substr(path.rfind('/') + 1));
    if (!password_ok(ex.query("pwd"), pwd_digest)) {
      co_await ex.respond(401, "401 Unauthorized");
      co_return;
    }
    std::string host = ex.remote().address().to_string();
    std::string md5 = ex.query("md5").value_or("");
    updatefile_server::Answer a;
    switch (ex.method()) {
      case bhttp::verb::get: a = store.Get(name, md5, host); break;
      case bhttp::verb::trace: a = store.Trace(name, md5, host); break;
      case bhttp::verb::put: a = store.Put(name, host); break;
      default: a = {405, "405 Method Not Allowed", nullptr};
    }
    http::Response res;
    res.result(a.status);
    if (a.status >= 200 && a.status < 300) res.reason("OK");
    if (a.content) {
      res.set(bhttp::field::content_type, "application/octet-stream");
      res.body() = *a.content;
    } else if (a.status == 200 && ex.method() == bhttp::verb::trace) {
      res.set(bhttp::field::content_type, "application/json");
      res.body() = std::move(a.body);
    } else if (a.status != 304) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = std::move(a.body);
    }
    co_await ex.respond(std::move(res));
  });
  if (Error e = srv.listen(g_addr)) log::fatal().err(e).msg("updatefile listen");
  srv.start();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::thread stopper;
  signals.async_wait([&](const boost::system::error_code&, int sig) {
    log::info().num("signal", sig).msg("updatefile stopping");
    // shutdown() waits for the I/O threads' work, so it runs on a thread of its own.
    stopper = std::thread([&] {
      srv.shutdown(std::chrono::seconds(5));
      io.stop();
    });
  });
  log::info().str("addr", g_addr).num("port", srv.port()).str("dir", g_dir).boolean("tls", !g_cert.empty())
      .msg("updatefile serving");
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (stopper.joinable()) stopper.join();
  return 0;
}
