#pragma once
// The accepting side. Each accepted connection gets an RPC client that shares the server's handler
// table; the connect hook runs on the accept coroutine before the next accept.
//
//   auto server = rpc::Server::Create(io.get_executor());
//   server->Use(graceful->middleware());
//   server->Handle("/echo", [](rpc::Context& c) -> rpc::Task<void> { co_await c.Reply(c.body()); });
//   auto acceptor = rpc::Server::Listen(io.get_executor(), "127.0.0.1:0");
//   co_spawn(io, server->Serve(std::move(acceptor.value())), detached);
//   server->Broadcast("/push", push_record);   // never waits; skips full queues
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/rpc/client.h"

namespace quorbex::rpc {

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Filter = std::function<bool(const ClientPtr&)>;

  // Takes a copy of the default handler table.
  static std::shared_ptr<Server> Create(Executor ex);

  Handlers& handlers() { return *handlers_; }
  void Use(Middleware m) { handlers_->Use(std::move(m)); }
  void Handle(std::string_view path, Handler h) { handlers_->Handle(path, std::move(h)); }
  void HandleNow(std::string_view path, ImmediateHandler h) { handlers_->HandleNow(path, std::move(h)); }
  void OnConnect(Hook h) { handlers_->OnConnect(std::move(h)); }
  void OnDisconnect(Hook h) { handlers_->OnDisconnect(std::move(h)); }
  void RunOnConnectionStrand(bool on) { handlers_->RunOnConnectionStrand(on); }
  // See HandlerTable::request_executor.
  void SpreadRequests(std::function<std::optional<Executor>(std::string_view method)> pick) { handlers_->SpreadRequests(std::move(pick)); }
  // Accepted connections are handed round-robin to these executors, each of an io_context that
  // exactly one thread runs, so that all the work of one connection stays on one thread. Set
  // before Serve; empty (the default) keeps every connection on the server's executor.
  void SpreadConnections(std::vector<Executor> exs) { spread_ = std::move(exs); }

  // A listening socket on "ip:port" (port 0: any free port).
  static Result<tcp::acceptor> Listen(Executor ex, std::string_view addr);

  // Accepts until Stop/Shutdown (returns an empty Error) or a non-temporary accept error (returns
  // it). Temporary accept errors are retried after 50 ms.
  Task<Error> Serve(tcp::acceptor acceptor);

  // Offers one notification to every accepted connection that `filter` accepts, without waiting:
  // a connection whose send queue is full does not get it. Returns how many took it.
  template <class T>
  size_t Broadcast(std::string_view method, const T& v, const Filter& filter = nullptr) {
    if (method.empty() || method.size() > kMaxMethodLength) return 0;
    auto frame = std::make_shared<std::string>();
    size_t start = BeginFrame(*frame, Command::kNotify, 0, ++broadcast_seq_, method);
    AppendBody(*frame, v);
    if (!FinishFrame(*frame, start)) return 0;
    return Offer(std::move(frame), filter);
  }

  // Stops accepting and closes the listener; once the accept loop has ended every accepted
  // connection is closed. Waits until the accept loop ended or `limit` passed.
  Task<void> Shutdown(std::optional<Duration> limit = std::nullopt);
  // The same without waiting.
  void Stop();

  size_t connection_count() const;
  std::vector<ClientPtr> connections() const;

 private:
  explicit Server(Executor ex);
  size_t Offer(std::shared_ptr<const std::string> frame, const Filter& filter);
  static Task<Error> AcceptLoop(std::shared_ptr<Server> self, tcp::acceptor acceptor);
  static Task<void> ConnectionClosed(std::weak_ptr<Server> weak, ClientPtr c);
  Task<Error> Accepting();
  void CloseAll();

  Executor ex_;
  boost::asio::strand<Executor> strand_;
  std::shared_ptr<Handlers> handlers_;
  std::atomic<uint64_t> broadcast_seq_{0};
  std::optional<tcp::acceptor> acceptor_;  // on strand_ only
  std::vector<Executor> spread_;
  size_t next_spread_ = 0;  // on strand_ only

  mutable std::mutex mu_;
  bool stopped_ = false;
  bool serving_ = false;
  bool loop_done_ = false;
  std::vector<std::shared_ptr<detail::OneShot>> done_waiters_;
  std::unordered_set<ClientPtr> conns_;
};

}  // namespace quorbex::rpc
