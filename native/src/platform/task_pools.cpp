#include "platform/task_pools.hpp"

#include <algorithm>
#include <asio/post.hpp>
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

asio::thread_pool& network_pool() {
  static auto* pool = new asio::thread_pool(kNetworkWorkers);
  return *pool;
}

}  // namespace

void spawn_network(std::function<void()> job) { asio::post(network_pool(), std::move(job)); }

void spawn(std::function<void()> job) { asio::post(async_pool(), std::move(job)); }

void spawn_blocking_raw(std::function<void()> job) { asio::post(blocking_pool(), std::move(job)); }

}  // namespace platform
