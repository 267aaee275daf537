#pragma once
// I/O contexts run by one thread each. A connection placed on one of them keeps all of its work
// on that thread (see Server::SpreadConnections), so requests, replies and hand-offs between
// coroutines of one thread need neither a strand nor a wake-up of another thread.
//
//   rpc::IoPool pool(2, rpc::SpareCoreSpin(2));
//   server->SpreadConnections(pool.executors());
//   ...
//   pool.Stop();   // also done by the destructor
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quorbex::rpc {

class IoPool {
 public:
  // `n` contexts (at least one). With `spin` above zero a thread that ran out of work keeps
  // polling for that long before it sleeps: a request arriving meanwhile is picked up without the
  // cost of waking a sleeping thread.
  explicit IoPool(size_t n, std::chrono::microseconds spin = {});
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t size() const { return ios_.size(); }
  // Context i modulo size().
  boost::asio::io_context& at(size_t i) { return *ios_[i % ios_.size()]; }
  std::vector<boost::asio::io_context::executor_type> executors() const;

  // Stops every context and joins its thread; handlers not yet run are dropped. Not to be called
  // from a thread of the pool.
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<std::thread> threads_;
};

// The cores this process may run on: its CPU affinity (a cpuset or taskset leaves it fewer than
// the machine has), at least one.
size_t UsableCores();

// The polling time for `threads` I/O threads: 100 us when the process may use four cores
// for each of them, otherwise none (polling threads would take cores other work needs).
std::chrono::microseconds SpareCoreSpin(size_t threads);

}  // namespace quorbex::rpc
