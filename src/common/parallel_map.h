#pragma once
// Runs one function over many inputs on a few threads at once and hands back the results in
// input order, whatever order they finish in.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>

namespace quorvel {

// Calls fn(input) for every input with at most `limit` calls running at once, on threads named
// `thread_name` (15 characters at most); the caller's thread waits for all of them. An exception
// thrown by fn is rethrown here once every call has ended.
template <typename In, typename Fn>
auto parallel_map(const std::vector<In>& inputs, std::size_t limit, const char* thread_name, Fn fn)
    -> std::vector<std::invoke_result_t<Fn&, const In&>> {
  using Out = std::invoke_result_t<Fn&, const In&>;
  std::vector<std::optional<Out>> slots(inputs.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  auto work = [&] {
    pthread_setname_np(pthread_self(), thread_name);
    for (std::size_t i = next++; i < inputs.size(); i = next++) {
      try {
        slots[i].emplace(fn(inputs[i]));
      } catch (...) {
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };
  const std::size_t threads = std::min(std::max<std::size_t>(limit, 1), inputs.size());
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  std::vector<Out> out;
  out.reserve(inputs.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace quorvel
