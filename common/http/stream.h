#pragma once
// One accepted connection: plain TCP or TLS over TCP, behind one type so that the HTTP layer, the
// WebSocket layer and the packed-frame transport are written once for both. It models Asio's
// AsyncReadStream and AsyncWriteStream; time-outs are those of the underlying beast::tcp_stream
// (tcp().expires_after(...)), which also bound the TLS layer's reads and writes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <memory>

namespace quorbex::http {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit Stream(boost::beast::tcp_stream tcp)
      : plain_(std::make_unique<boost::beast::tcp_stream>(std::move(tcp))) {}
  Stream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& ctx)
      : tls_(std::make_unique<boost::beast::ssl_stream<boost::beast::tcp_stream>>(std::move(tcp), ctx)) {}

  executor_type get_executor() { return tcp().get_executor(); }
  bool tls() const { return tls_ != nullptr; }
  boost::beast::tcp_stream& tcp() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }
  // The TLS stream, when the connection is one (for a WebSocket layer that wants it by type).
  boost::beast::ssl_stream<boost::beast::tcp_stream>* tls_stream() { return tls_.get(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            plain_->async_read_some(b, std::move(handler));
        },
        token, b);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            plain_->async_write_some(b, std::move(handler));
        },
        token, b);
  }

  // Server side of the TLS handshake, bounded by `limit`; nothing to do on a plain connection.
  boost::asio::awaitable<boost::beast::error_code> handshake(std::chrono::steady_clock::duration limit);
  // Sends TLS close_notify (bounded by `limit`) and the TCP FIN, then closes the socket.
  boost::asio::awaitable<void> graceful_close(std::chrono::steady_clock::duration limit);
  // Closes the socket at once; pending operations end with operation_aborted.
  void close();

 private:
  std::unique_ptr<boost::beast::tcp_stream> plain_;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
};

// WebSocket teardown for a Stream, so that boost::beast::websocket::stream<Stream> works over both
// plain and TLS connections:
//   boost::beast::websocket::stream<http::Stream> ws(std::move(*taken.stream));
//   co_await ws.async_accept(ex.request(), asio::use_awaitable);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Stream& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  if (auto* t = s.tls_stream())
    async_teardown(role, *t, std::forward<TeardownHandler>(handler));
  else
    async_teardown(role, s.tcp().socket(), std::forward<TeardownHandler>(handler));
}

// What beast::close_socket does on a Stream (the WebSocket layer calls it on fatal errors).
inline void beast_close_socket(Stream& s) { s.close(); }

inline void teardown(boost::beast::role_type role, Stream& s, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  if (auto* t = s.tls_stream())
    teardown(role, *t, ec);
  else
    teardown(role, s.tcp().socket(), ec);
}

}  // namespace quorbex::http
