// A thread the system refuses (here: an address-space limit leaves no room for a thread's
// stack) makes the command that needed it answer an error; the process lives on, and once room
// is back the same pools start their threads. Run in a fresh copy of this test program, as the
// pools of this one have started already.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "lib/dispatch.hpp"
#include "platform/task_pools.hpp"
#include "support/dispatch_call.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"

namespace {

using lib::json;

constexpr const char* kChildEnv = "HC_THREAD_REFUSAL_CHILD";

// This process's address space now, in bytes.
rlim_t address_space() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      unsigned long kib = 0;
      in >> kib;
      return rlim_t(kib) << 10;
    }
    std::getline(in, key);
  }
  return 0;
}

const json kField{{"sources", json::array()}, {"width", 1920}, {"height", 1080}, {"fovHintDeg", 60}};

// The child: no pool has a thread yet.
TEST(ThreadRefusal, DISABLED_Child) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "run by ThreadRefusal.CommandsAnswerAndTheProcessLives";
  lib::register_all_commands();
  auto& state = test_support::shared_state();
  // As at start-up: the parallel loops' workers are started while there is room.
  ASSERT_TRUE(platform::start_loop_workers());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  // One MiB beyond what is mapped: no room for a thread's stack (8 MiB, or 2 MiB at the least).
  const rlimit tight{address_space() + (1u << 20), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"solve_field", kField, std::string(lib::kTaskRefusedText) + "Resource temporarily unavailable"},
      {"tle_status", json::object(), std::string(lib::kTaskRefusedText) + "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    const auto out = test_support::call(state, c.command, c.args);
    EXPECT_FALSE(out.ok) << c.command;
    EXPECT_EQ(out.error, c.error) << c.command;
  }
  // A parallel loop that needs every worker at once starts no thread: it runs through.
  const int n = tbb::this_task_arena::max_concurrency();
  std::atomic<int> begun{0};
  EXPECT_NO_THROW(tbb::parallel_for(0, n, 1, [&](int) {
    ++begun;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (begun.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }, tbb::simple_partitioner()));
  EXPECT_EQ(begun.load(), n);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  const auto solved = test_support::call(state, "solve_field", kField);
  EXPECT_TRUE(solved.ok) << solved.error;
  EXPECT_TRUE(solved.reply.value.is_object());
}

TEST(ThreadRefusal, CommandsAnswerAndTheProcessLives) {
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string args = "--gtest_also_run_disabled_tests --gtest_filter=ThreadRefusal.DISABLED_Child";
  test_support::ScopedEnv child(kChildEnv, "1");
  // The child runs its one test whatever share of this program's tests this run was given.
  test_support::ScopedEnv shards("GTEST_TOTAL_SHARDS", std::nullopt), shard("GTEST_SHARD_INDEX", std::nullopt);
  const auto ran = test_support::run_program(self, args, 60);
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test."), std::string::npos) << ran.out;
}

}  // namespace
