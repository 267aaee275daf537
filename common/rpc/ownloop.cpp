#include "common/rpc/ownloop.h"

namespace quorbex::rpc {

namespace {
thread_local OwnLoop* t_loop = nullptr;
}  // namespace

OwnLoop::OwnLoop(std::shared_ptr<boost::asio::io_context> io) : io_(std::move(io)) {
  work_.emplace(io_->get_executor());
  t_loop = this;
}

OwnLoop::~OwnLoop() {
  attachment.reset();
  work_.reset();
  // The stopped connections close their sockets on the context; a dialled one still connecting
  // gives up at its next step.
  io_->run_for(std::chrono::milliseconds(200));
  if (t_loop == this) t_loop = nullptr;
}

OwnLoop* OwnLoop::Here() {
  OwnLoop* l = t_loop;
  if (!l || l->io_->get_executor().running_in_this_thread()) return nullptr;
  return l;
}

}  // namespace quorbex::rpc
