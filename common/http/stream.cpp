#include "common/http/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorbex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<beast::error_code> Stream::handshake(std::chrono::steady_clock::duration limit) {
  if (!tls_) co_return beast::error_code{};
  tcp().expires_after(limit);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  tcp().expires_never();
  co_return ec;
}

asio::awaitable<void> Stream::graceful_close(std::chrono::steady_clock::duration limit) {
  if (tls_) {
    tcp().expires_after(limit);
    auto [ec] = co_await tls_->async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a peer that just closes is normal
  }
  beast::error_code ec;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  tcp().close();
}

void Stream::close() { tcp().close(); }

}  // namespace quorbex::http
