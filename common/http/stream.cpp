#include "common/http/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <span>

namespace quorbex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct Stream::Tls {
  Tls(beast::tcp_stream tcp, asio::ssl::context& ctx) : s(std::move(tcp), ctx) {}
  beast::ssl_stream<beast::tcp_stream> s;
};

Stream::Stream(beast::tcp_stream tcp) : plain_(std::make_unique<beast::tcp_stream>(std::move(tcp))) {}
Stream::Stream(beast::tcp_stream tcp, asio::ssl::context& ctx) : tls_(std::make_unique<Tls>(std::move(tcp), ctx)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

beast::tcp_stream& Stream::tcp() { return tls_ ? beast::get_lowest_layer(tls_->s) : *plain_; }

// The layers below post completions and need an executor they can ask for blocking.never, which
// the erased handler's own executor cannot be asked for: they complete through the connection's
// executor (the one every caller of a connection runs on), and the erased handler is invoked there.
void Stream::start_read(IoHandler h) {
  std::span<const asio::mutable_buffer> bufs(rbuf_.data(), rn_);
  auto bound = asio::bind_executor(get_executor(), std::move(h));
  if (tls_)
    tls_->s.async_read_some(bufs, std::move(bound));
  else
    plain_->async_read_some(bufs, std::move(bound));
}

void Stream::start_write(IoHandler h) {
  std::span<const asio::const_buffer> bufs(wbuf_.data(), wn_);
  auto bound = asio::bind_executor(get_executor(), std::move(h));
  if (tls_)
    tls_->s.async_write_some(bufs, std::move(bound));
  else
    plain_->async_write_some(bufs, std::move(bound));
}

void Stream::start_teardown(beast::role_type role, DoneHandler h) {
  using beast::websocket::async_teardown;
  auto bound = asio::bind_executor(get_executor(), std::move(h));
  if (tls_)
    async_teardown(role, tls_->s, std::move(bound));
  else
    async_teardown(role, plain_->socket(), std::move(bound));
}

void Stream::teardown(beast::role_type role, beast::error_code& ec) {
  using beast::websocket::teardown;
  if (tls_)
    teardown(role, tls_->s, ec);
  else
    teardown(role, plain_->socket(), ec);
}

asio::awaitable<beast::error_code> Stream::handshake(std::chrono::steady_clock::duration limit) {
  if (!tls_) co_return beast::error_code{};
  tcp().expires_after(limit);
  auto [ec] = co_await tls_->s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  tcp().expires_never();
  co_return ec;
}

asio::awaitable<void> Stream::graceful_close(std::chrono::steady_clock::duration limit) {
  if (tls_) {
    tcp().expires_after(limit);
    auto [ec] = co_await tls_->s.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a peer that just closes is normal
  }
  beast::error_code ec;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  tcp().close();
}

void Stream::close() { tcp().close(); }

std::shared_ptr<asio::ssl::context> LoadServerTls(const std::string& cert_file, const std::string& key_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  ctx->use_certificate_chain_file(cert_file);
  ctx->use_private_key_file(key_file, asio::ssl::context::pem);
  return ctx;
}

bool IsPeerClosed(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace quorbex::http
