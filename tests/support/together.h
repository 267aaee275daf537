#pragma once
// Runs one function on several threads released at the same moment, for tests of work that
// callers do side by side.
//
//   auto built = testsupport::RunTogether(6, [&] { return Instance::New(program, env); });
#include <latch>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorbex::testsupport {

// f() on `n` threads that start together; the results in thread order.
template <class F>
auto RunTogether(int n, F f) {
  using R = std::invoke_result_t<F&>;
  std::latch start(n);
  std::vector<std::optional<R>> got(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[static_cast<size_t>(t)].emplace(f());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<R> out;
  for (auto& r : got) out.push_back(std::move(*r));
  return out;
}

}  // namespace quorbex::testsupport
