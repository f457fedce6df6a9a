#include "platform/task_pools.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

namespace platform {
namespace {

std::size_t workers() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

// Created on first use and kept until exit: pools are never joined, as detached tasks may
// still be running when the program ends.
asio::thread_pool& async_pool() {
  static auto* pool = new asio::thread_pool(workers());
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(workers() * 2);
  return *pool;
}

}  // namespace

void spawn(std::function<void()> job) { asio::post(async_pool(), std::move(job)); }

void spawn_blocking_raw(std::function<void()> job) { asio::post(blocking_pool(), std::move(job)); }

struct SerialLane::Impl {
  asio::strand<asio::thread_pool::executor_type> strand{asio::make_strand(blocking_pool().get_executor())};
};

SerialLane::SerialLane() : impl_(std::make_shared<Impl>()) {}

void SerialLane::post(std::function<void()> job) { asio::post(impl_->strand, std::move(job)); }

}  // namespace platform
