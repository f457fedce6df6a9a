#include "platform/task_pools.hpp"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace platform {
namespace {

std::size_t workers() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

// A pool that starts its threads as jobs arrive, up to its bound. A thread the system refuses
// (no memory for its stack, too many threads) is not fatal: the job waits for a running worker,
// or, when none runs, is refused with the system's text so that its command can answer it.
class Pool {
 public:
  explicit Pool(std::size_t max_workers) : max_(max_workers) {}

  std::optional<std::string> post(std::function<void()> job) {
    std::lock_guard g(m_);
    try {
      jobs_.push_back(std::move(job));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    if (jobs_.size() > idle_ && running_ < max_) {
      try {
        std::thread([this] { run(); }).detach();
        ++running_;
      } catch (const std::exception& e) {
        if (running_ == 0) {
          jobs_.pop_back();
          return std::string(e.what());
        }
      }
    }
    cv_.notify_one();
    return std::nullopt;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(m_);
        ++idle_;
        cv_.wait(g, [this] { return !jobs_.empty(); });
        --idle_;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // Jobs answer their own failures; nothing escapes a worker.
      }
    }
  }

  const std::size_t max_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0, idle_ = 0;
};

// Kept until exit: pools are never joined, as detached tasks may still be running when the
// program ends.
Pool& async_pool() {
  static auto* pool = new Pool(workers());
  return *pool;
}

Pool& blocking_pool() {
  static auto* pool = new Pool(workers() * 2);
  return *pool;
}

Pool& network_pool() {
  static auto* pool = new Pool(kNetworkWorkers);
  return *pool;
}

}  // namespace

bool start_loop_workers() {
  // One task per thread of the scheduler, each held until all have begun (or a second has
  // passed), so that every worker has to be started.
  const int n = tbb::this_task_arena::max_concurrency();
  std::atomic<int> begun{0};
  try {
    tbb::parallel_for(0, n, 1, [&](int) {
      ++begun;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (begun.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }, tbb::simple_partitioner());
  } catch (const std::exception&) {
    return false;
  }
  return begun.load() == n;
}

std::optional<std::string> spawn(std::function<void()> job) { return async_pool().post(std::move(job)); }

std::optional<std::string> spawn_network(std::function<void()> job) { return network_pool().post(std::move(job)); }

std::optional<std::string> spawn_blocking_raw(std::function<void()> job) { return blocking_pool().post(std::move(job)); }

struct SerialLane::Impl {
  std::mutex m;
  std::deque<std::function<void()>> jobs;
  bool draining = false;  // a job of this lane holds a thread of the blocking pool

  // Runs the lane's jobs one after the other until none is left.
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard g(m);
        if (jobs.empty()) {
          draining = false;
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // Jobs answer their own failures; nothing escapes the lane.
      }
    }
  }
};

SerialLane::SerialLane() : impl_(std::make_shared<Impl>()) {}

std::optional<std::string> SerialLane::post(std::function<void()> job) {
  std::lock_guard g(impl_->m);
  try {
    impl_->jobs.push_back(std::move(job));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (impl_->draining) return std::nullopt;
  impl_->draining = true;
  if (auto refused = spawn_blocking_raw([impl = impl_] { impl->drain(); })) {
    // Nothing of this lane runs: only the job just queued is waiting, and it is refused.
    impl_->jobs.pop_back();
    impl_->draining = false;
    return refused;
  }
  return std::nullopt;
}

}  // namespace platform
