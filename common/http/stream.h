#pragma once
// One accepted connection: plain TCP or TLS over TCP, behind one type so that the HTTP layer, the
// WebSocket layer and the packed-frame transport are written once for both. It models Asio's
// AsyncReadStream and AsyncWriteStream; time-outs are those of the underlying beast::tcp_stream
// (tcp().expires_after(...)), which also bound the TLS layer's reads and writes.
//
// Every operation goes through one non-template entry point with a type-erased completion handler,
// so the TLS and TCP machinery is instantiated once, in stream.cpp, instead of once for every
// composed operation of every caller (which made each file using this type slow to compile). The
// price is one small allocation per read or write. At most one read and one write may be pending
// at a time, as for any Asio stream; their buffer lists are kept here while they run. A write of
// more than kMaxBuffers buffers writes only the first kMaxBuffers (write_some may write less than
// it was given; a TLS write takes the first buffer only).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace quorbex::http {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;
  static constexpr std::size_t kMaxBuffers = 16;

  explicit Stream(boost::beast::tcp_stream tcp);
  Stream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& ctx);
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  executor_type get_executor() { return tcp().get_executor(); }
  bool tls() const { return tls_ != nullptr; }
  boost::beast::tcp_stream& tcp();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          rn_ = 0;
          for (auto it = boost::asio::buffer_sequence_begin(b), end = boost::asio::buffer_sequence_end(b);
               it != end && rn_ < kMaxBuffers; ++it) {
            boost::asio::mutable_buffer m(*it);
            if (m.size() != 0) rbuf_[rn_++] = m;
          }
          start_read(IoHandler(std::move(handler)));
        },
        token, b);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          wn_ = 0;
          for (auto it = boost::asio::buffer_sequence_begin(b), end = boost::asio::buffer_sequence_end(b);
               it != end && wn_ < kMaxBuffers; ++it) {
            boost::asio::const_buffer c(*it);
            if (c.size() != 0) wbuf_[wn_++] = c;
          }
          start_write(IoHandler(std::move(handler)));
        },
        token, b);
  }

  // Server side of the TLS handshake, bounded by `limit`; nothing to do on a plain connection.
  boost::asio::awaitable<boost::beast::error_code> handshake(std::chrono::steady_clock::duration limit);
  // Sends TLS close_notify (bounded by `limit`) and the TCP FIN, then closes the socket.
  boost::asio::awaitable<void> graceful_close(std::chrono::steady_clock::duration limit);
  // Closes the socket at once; pending operations end with operation_aborted.
  void close();

  // The WebSocket layer's teardown (see async_teardown below).
  void start_teardown(boost::beast::role_type role, DoneHandler h);
  void teardown(boost::beast::role_type role, boost::beast::error_code& ec);

 private:
  struct Tls;
  void start_read(IoHandler h);
  void start_write(IoHandler h);

  std::unique_ptr<boost::beast::tcp_stream> plain_;
  std::unique_ptr<Tls> tls_;
  std::array<boost::asio::mutable_buffer, kMaxBuffers> rbuf_;
  std::array<boost::asio::const_buffer, kMaxBuffers> wbuf_;
  std::size_t rn_ = 0, wn_ = 0;
};

// A server TLS context from a PEM certificate chain and a PEM private key (TLS 1.2 and later).
// Throws std::exception with the reason when a file cannot be used.
std::shared_ptr<boost::asio::ssl::context> LoadServerTls(const std::string& cert_file, const std::string& key_file);

// True for a read error that only means the peer closed: end of file, or a TLS peer that closed
// without close_notify.
bool IsPeerClosed(const boost::beast::error_code& ec);

// WebSocket teardown for a Stream, so that boost::beast::websocket::stream<Stream> works over both
// plain and TLS connections:
//   boost::beast::websocket::stream<http::Stream> ws(std::move(*taken.stream));
//   co_await ws.async_accept(ex.request(), asio::use_awaitable);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, Stream& s, TeardownHandler&& handler) {
  s.start_teardown(role, Stream::DoneHandler(std::forward<TeardownHandler>(handler)));
}

// What beast::close_socket does on a Stream (the WebSocket layer calls it on fatal errors).
inline void beast_close_socket(Stream& s) { s.close(); }

inline void teardown(boost::beast::role_type role, Stream& s, boost::beast::error_code& ec) { s.teardown(role, ec); }

}  // namespace quorbex::http
