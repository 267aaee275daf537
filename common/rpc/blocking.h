#pragma once
// Calls from threads that may block (script threads): the call runs on a coroutine of the
// client's io_context and the thread waits on a future, so no I/O thread is ever held up.
//
//   GetAndLockResp resp;
//   Error e = rpc::GoBlocking(db, "/GetAndLock", requ, resp);          // waits without time-out
//   std::future<Error> f = rpc::CallAsync(api, "/call", requ, &resp, 5s);   // resp filled by get()
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>

#include "common/rpc/client.h"

namespace quorbex::rpc {

inline constexpr std::string_view kBlockingOnIOThread = "rpc: blocking call on an I/O thread";

// Starts a timed call (no time-out when `timeout` is empty: a waiting call). `resp` must stay
// alive until the future is ready.
namespace detail {
template <class Resp, class Req>
Task<Error> CallTask(ClientPtr c, std::string method, Req req, Resp* resp, std::optional<Duration> timeout) {
  if (timeout) co_return co_await c->Call(method, req, *resp, *timeout);
  co_return co_await c->Go(method, req, *resp);
}
template <class T>
Task<Error> NotifyTask(ClientPtr c, std::string method, T v, Duration timeout) {
  co_return co_await c->Notify(method, v, timeout);
}
}  // namespace detail

template <class Resp, class Req>
std::future<Error> CallAsync(ClientPtr c, std::string method, Req req, Resp* resp,
                             std::optional<Duration> timeout) {
  Executor ex = c->executor();
  return boost::asio::co_spawn(ex, detail::CallTask(std::move(c), std::move(method), std::move(req), resp, timeout),
                               boost::asio::use_future);
}

template <class Resp, class Req>
Error CallBlocking(const ClientPtr& c, std::string method, Req req, Resp& resp, Duration timeout) {
  if (c->executor().running_in_this_thread()) return Error(std::string(kBlockingOnIOThread));
  return CallAsync(c, std::move(method), std::move(req), &resp, timeout).get();
}

template <class Resp, class Req>
Error GoBlocking(const ClientPtr& c, std::string method, Req req, Resp& resp) {
  if (c->executor().running_in_this_thread()) return Error(std::string(kBlockingOnIOThread));
  return CallAsync(c, std::move(method), std::move(req), &resp, std::nullopt).get();
}

template <class T>
Error NotifyBlocking(const ClientPtr& c, std::string method, T v, Duration timeout) {
  if (c->executor().running_in_this_thread()) return Error(std::string(kBlockingOnIOThread));
  return boost::asio::co_spawn(c->executor(), detail::NotifyTask(c, std::move(method), std::move(v), timeout),
                               boost::asio::use_future)
      .get();
}

}  // namespace quorbex::rpc
