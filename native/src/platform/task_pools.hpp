// The async runtime: a pool of worker threads for asynchronous commands, a separate pool for
// blocking work (each plate solve runs there), so a long solve never starves the workers, and a
// bounded pool for commands that wait on a network service, so that a slow or silent service
// holds only those threads and never the workers that solves and analyses need.
#pragma once
#include <functional>
#include <future>
#include <type_traits>

namespace platform {

// Runs `job` detached on the async worker pool.
void spawn(std::function<void()> job);

// Runs `job` detached on the network pool: at most kNetworkWorkers at once, later ones wait
// their turn there.
inline constexpr unsigned kNetworkWorkers = 16;
void spawn_network(std::function<void()> job);

// Runs `job` on the blocking pool and returns its future; exceptions travel in the future.
void spawn_blocking_raw(std::function<void()> job);

template <class F>
auto run_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  spawn_blocking_raw([task] { (*task)(); });
  return fut;
}

}  // namespace platform
