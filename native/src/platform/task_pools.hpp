// The async runtime: a pool of worker threads for asynchronous commands, and a separate pool
// for blocking work (each plate solve runs there), so a long solve never starves the workers.
#pragma once
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace platform {

// Runs `job` detached on the async worker pool.
void spawn(std::function<void()> job);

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

// Jobs that run one at a time, each to its end, in the order they were posted, on the blocking
// pool: a queue of long jobs that must not overlap, off the thread that posts them.
class SerialLane {
 public:
  SerialLane();
  void post(std::function<void()> job);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
