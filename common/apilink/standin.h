#pragma once
// Tests only: a stand-in api node. An RPC server on loopback that records every "/call" it
// receives, answers "/eval" with a log text made of the three sources, records "/gateway", and
// checks "/enter" against a password (a wrong one is refused and the connection closed, as an api node does).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/records.h"
#include "common/proto/proto.h"
#include "common/rpc/server.h"

namespace quorbex::apilink::testing {

class StandInApi {
 public:
  using Clock = std::chrono::steady_clock;
  struct Got {
    proto::CallRequ call;
    Clock::time_point at;
  };

  StandInApi(rpc::Executor ex, std::string enter_pwd = "", std::string listen = "127.0.0.1:0")
      : server_(rpc::Server::Create(ex)), st_(std::make_shared<State>()) {
    st_->enter_pwd = std::move(enter_pwd);
    // Handlers of connections still open may run after this object is gone: they hold the state.
    server_->Handle("/call", [st = st_](rpc::Context& c) -> rpc::Task<void> {
      Got g;
      g.at = Clock::now();
      if (c.Bind(g.call)) co_return;
      std::lock_guard lk(st->mu);
      st->calls.push_back(std::move(g));
    });
    server_->Handle("/eval", [st = st_](rpc::Context& c) -> rpc::Task<void> {
      proto::EvalRequ r;
      if (Error e = c.Bind(r)) {
        co_await c.Reply(e);
        co_return;
      }
      {
        std::lock_guard lk(st->mu);
        ++st->evals;
      }
      if (r.JS == "fail") {
        co_await c.Reply(Error("eval failed here"));
        co_return;
      }
      proto::EvalResp resp;
      resp.Log = "js[" + r.JS + "] lua[" + r.Lua + "] star[" + r.Starlark + "]";
      co_await c.Reply(resp);
    });
    server_->Handle("/gateway", [st = st_](rpc::Context& c) -> rpc::Task<void> {
      base::GatewayID id;
      if (Error e = c.Bind(id)) {
        co_await c.ReplyError(e.text());
        co_return;
      }
      {
        std::lock_guard lk(st->mu);
        st->gateway_ids.push_back(id);
      }
      co_await c.Reply(nullptr);
    });
    server_->Handle("/enter", [st = st_](rpc::Context& c) -> rpc::Task<void> {
      bool ok = std::string(c.body()) == st->enter_pwd && !st->enter_pwd.empty();
      {
        std::lock_guard lk(st->mu);
        (ok ? st->enters_ok : st->enters_bad)++;
      }
      if (ok) {
        co_await c.Reply(nullptr);
      } else {
        co_await c.Reply(Error("enter refused"));
        c.client()->Stop();
      }
    });
    auto acc = rpc::Server::Listen(ex, listen);
    if (!acc) throw std::runtime_error(acc.error().text());
    addr_ = "127.0.0.1:" + std::to_string(acc->local_endpoint().port());
    boost::asio::co_spawn(ex, server_->Serve(std::move(acc.value())), boost::asio::detached);
  }
  ~StandInApi() { server_->Stop(); }

  const std::string& addr() const { return addr_; }
  std::vector<Got> calls() const {
    std::lock_guard lk(st_->mu);
    return st_->calls;
  }
  size_t call_count() const {
    std::lock_guard lk(st_->mu);
    return st_->calls.size();
  }
  size_t enters_ok() const {
    std::lock_guard lk(st_->mu);
    return st_->enters_ok;
  }
  size_t enters_bad() const {
    std::lock_guard lk(st_->mu);
    return st_->enters_bad;
  }
  // The "/gateway" records received, in order.
  std::vector<base::GatewayID> gateway_ids() const {
    std::lock_guard lk(st_->mu);
    return st_->gateway_ids;
  }
  size_t evals() const {
    std::lock_guard lk(st_->mu);
    return st_->evals;
  }
  size_t connections() const { return server_->connection_count(); }
  void Stop() { server_->Stop(); }

 private:
  struct State {
    std::mutex mu;
    std::string enter_pwd;
    std::vector<Got> calls;
    std::vector<base::GatewayID> gateway_ids;
    size_t enters_ok = 0, enters_bad = 0, evals = 0;
  };
  std::shared_ptr<rpc::Server> server_;
  std::shared_ptr<State> st_;
  std::string addr_;
};

}  // namespace quorbex::apilink::testing
