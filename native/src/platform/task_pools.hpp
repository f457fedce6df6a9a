// The async runtime: a pool of worker threads for asynchronous commands, a separate pool for
// blocking work (each plate solve runs there), so a long solve never starves the workers, and a
// bounded pool for commands that wait on a network service, so that a slow or silent service
// holds only those threads and never the workers that solves and analyses need. Each pool
// starts its threads as jobs arrive; a thread the system refuses never ends the process.
#pragma once
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace platform {

// Each of these runs `job` detached on its pool, or refuses it, with the system's text, when the
// pool has no running thread and the system refuses to start one (the job is then dropped).

// The async worker pool.
std::optional<std::string> spawn(std::function<void()> job);

// The network pool: at most kNetworkWorkers at once, later ones wait their turn there.
inline constexpr unsigned kNetworkWorkers = 16;
std::optional<std::string> spawn_network(std::function<void()> job);

// The blocking pool.
std::optional<std::string> spawn_blocking_raw(std::function<void()> job);

// Starts every worker thread of the parallel loops' scheduler (TBB) now, as start-up does
// while the system has room for them: a worker the scheduler fails to start later ends the
// process from inside another worker. A failure here is only reported (false).
bool start_loop_workers();

// Runs `f` on the blocking pool and returns its future; exceptions travel in the future, and so
// does a refusal of the pool (a std::runtime_error with the system's text).
template <class F>
auto run_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  if (auto refused = spawn_blocking_raw([task] { (*task)(); })) {
    std::promise<R> failed;
    failed.set_exception(std::make_exception_ptr(std::runtime_error(*refused)));
    return failed.get_future();
  }
  return fut;
}

// Jobs that run one at a time, each to its end, in the order they were posted, on the blocking
// pool: a queue of long jobs that must not overlap, off the thread that posts them. A job is
// refused, with the system's text, when the lane has no running thread and none can start.
class SerialLane {
 public:
  SerialLane();
  std::optional<std::string> post(std::function<void()> job);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
