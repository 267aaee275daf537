#pragma once
// The graceful-stop middleware of the api, db and trigger servers (added first, before any
// handler). Once Shutdown begins, requests get the error reply "shutting down" (notifications get
// nothing); Shutdown returns when every handler that passed before has ended, plus 100 ms.
//
//   auto graceful = rpc::GracefulStop::Create();
//   server->Use(graceful->middleware());
//   ...
//   co_await graceful->Shutdown();
#include <memory>
#include <mutex>
#include <vector>

#include "common/rpc/handlers.h"
#include "common/rpc/oneshot.h"

namespace quorbex::rpc {

inline constexpr std::string_view kShuttingDown = "shutting down";

class GracefulStop : public std::enable_shared_from_this<GracefulStop> {
 public:
  static std::shared_ptr<GracefulStop> Create() { return std::shared_ptr<GracefulStop>(new GracefulStop()); }

  Middleware middleware();
  Task<void> Shutdown();
  size_t running() const;

 private:
  GracefulStop() = default;
  static Task<void> Guard(std::shared_ptr<GracefulStop> self, Context& ctx, Next next);
  bool Enter();  // false once closed
  void Leave();

  mutable std::mutex mu_;
  bool closed_ = false;
  size_t running_ = 0;
  std::vector<std::shared_ptr<detail::OneShot>> idle_waiters_;
};

}  // namespace quorbex::rpc
