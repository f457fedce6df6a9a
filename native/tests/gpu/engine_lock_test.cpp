// lib::lock_engine: one creation per process, a failed start never retried, force_cpu, the
// poisoned-state text, and analyses that wait for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gpu/fake_device.hpp"
#include "lib/engine_lock.hpp"
#include "pipeline/pipeline.hpp"

namespace {

// Runs lib::lock_engine against a new application state in each test and checks the slot behind
// the returned guard, the number of factory calls and the condition the state is left in. The
// engine slot is locked first, then the failure flag when creation is in question, and the factory
// runs with both held. A guard dropped by a normal return leaves its slot usable, while one
// dropped by an exception marks it failed. Tests therefore let one guard go before they ask for
// the next.
lib::AppState make_state() {
  auto client = backend::BackendClient::create();
  EXPECT_TRUE(client.ok());
  return lib::AppState(std::move(*client));
}

// Functions from fn() share this object's counter through a captured this, so the object must
// outlive them. A call is counted before its outcome is chosen, so failed creations count too.
struct CountingFactory {
  std::atomic<int> calls{0};
  bool succeed = false;
  lib::EngineFactory fn() {
    return [this]() -> hc::Expected<pipeline::CudaEngine> {
      ++calls;
      if (!succeed) return hc::fail("Aucun GPU CUDA détecté");
      return *gpu_test::fake_engine(std::make_shared<gpu_test::FakeDevice>());
    };
  }
};

// Takes the engine lock before the flag, so the caller must hold neither. The flag result is
// dereferenced unchecked, so that slot must not be marked failed.
bool init_failed(lib::AppState& s) {
  auto e = s.engine.lock();  // the flag is read under the engine lock
  auto f = s.gpu_init_failed.lock();
  return **f;
}

TEST(EngineLock, FailedCreationIsRememberedAndNeverRetried) {
  auto state = make_state();
  CountingFactory f;
  for (int i = 0; i < 3; ++i) {
    auto g = lib::lock_engine(state, false, f.fn());
    ASSERT_TRUE(g.ok()) << g.error();
    // A failed creation is no error of lock_engine: the guard is valid and the engine pointer
    // null, which analyze_frame takes as the order to use the CPU.
    EXPECT_EQ((*g)->get(), nullptr);
  }
  EXPECT_EQ(f.calls, 1);
  EXPECT_TRUE(init_failed(state));
}

TEST(EngineLock, SuccessfulCreationHappensOnceAndTheEngineIsKept) {
  auto state = make_state();
  CountingFactory f;
  f.succeed = true;
  pipeline::CudaEngine* first = nullptr;
  {
    auto g = lib::lock_engine(state, false, f.fn());
    ASSERT_TRUE(g.ok());
    // The pointer can still be compared after the guard is gone, because the state owns the
    // engine.
    first = (*g)->get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->device_name, "Fake RTX");
  }
  auto g = lib::lock_engine(state, true, f.fn());  // an existing engine is handed over even so
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->get(), first);
  EXPECT_EQ(f.calls, 1);
}

TEST(EngineLock, ForceCpuNeverCreatesAndLeavesTheFlagClear) {
  auto state = make_state();
  CountingFactory f;
  f.succeed = true;
  {
    auto g = lib::lock_engine(state, true, f.fn());
    ASSERT_TRUE(g.ok());
    EXPECT_EQ((*g)->get(), nullptr);
  }
  EXPECT_EQ(f.calls, 0);
  EXPECT_FALSE(init_failed(state));
  // A later caller that does not force the CPU creates the engine.
  auto g = lib::lock_engine(state, false, f.fn());
  ASSERT_TRUE(g.ok());
  EXPECT_NE((*g)->get(), nullptr);
  EXPECT_EQ(f.calls, 1);
}

TEST(EngineLock, PoisonedEngineSlotAnswersTheLockTextAndOtherSlotsWork) {
  auto state = make_state();
  CountingFactory f;
  try {
    auto g = lib::lock_engine(state, false, f.fn());
    ASSERT_TRUE(g.ok());
    // Unwinding destroys g while the exception is in flight, which marks the engine slot failed.
    throw std::runtime_error("analysis failed");
  } catch (const std::runtime_error&) {
  }
  // Forcing the CPU makes no difference, since both paths need the engine slot first.
  for (bool force : {false, true}) {
    auto g = lib::lock_engine(state, force, f.fn());
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "état interne verrouillé — relance Corvada");
  }
  EXPECT_TRUE(lib::lock_state_slot(state.video).ok());
}

TEST(EngineLock, PoisonedFlagAnswersTheLockTextAndReleasesTheEngineSlot) {
  auto state = make_state();
  CountingFactory f;
  try {
    auto flag = state.gpu_init_failed.lock();
    ASSERT_TRUE(flag.ok());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The engine slot is taken before the marked flag is met, and the plain error return then drops
  // it.
  auto g = lib::lock_engine(state, false, f.fn());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "état interne verrouillé — relance Corvada");
  EXPECT_EQ(f.calls, 0);
  // The engine slot was released unmarked: forcing the CPU needs only that slot.
  auto cpu = lib::lock_engine(state, true, f.fn());
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ((*cpu)->get(), nullptr);
}

TEST(EngineLock, ExceptionDuringCreationMarksBothSlots) {
  auto state = make_state();
  lib::EngineFactory throwing = []() -> hc::Expected<pipeline::CudaEngine> { throw std::bad_alloc(); };
  // Both guards are alive when the factory throws, so unwinding marks both.
  EXPECT_THROW((void)lib::lock_engine(state, false, throwing), std::bad_alloc);
  EXPECT_TRUE(state.engine.failed());
  EXPECT_TRUE(state.gpu_init_failed.failed());
}

TEST(EngineLock, ConcurrentCallersHoldTheGuardOneAtATimeAndCreateOnce) {
  auto state = make_state();
  CountingFactory f;
  f.succeed = true;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> with_engine{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto g = lib::lock_engine(state, false, f.fn());
        ASSERT_TRUE(g.ok());
        // The count is 1 unless another thread is also between here and the decrement, which runs
        // while g is still held.
        if (++inside != 1) ++overlaps;
        if ((*g)->get() != nullptr) ++with_engine;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(f.calls, 1);
  // 6 threads times 50 rounds; the creating call also returns an engine.
  EXPECT_EQ(with_engine, 300);
}

// On this machine's real runtime (no NVIDIA driver): the first analysis runs on the CPU and
// says so, and the next one does not try the GPU again.
TEST(EngineLock, WithoutDriverAnalysesRunOnTheCpuAndCreationIsTriedOnce) {
  auto state = make_state();
  int calls = 0;
  lib::EngineFactory real = [&] {
    ++calls;
    return pipeline::create_cuda_engine();
  };
  std::vector<float> frame(64 * 48, 0.1f);
  frame[20 * 64 + 30] = 0.9f;
  for (int i = 0; i < 2; ++i) {
    auto g = lib::lock_engine(state, false, real);
    ASSERT_TRUE(g.ok());
    if ((*g)->get() != nullptr) GTEST_SKIP() << "a usable GPU is present here";
    auto r = pipeline::analyze_frame(frame, 64, 48, "frame", (*g)->get(), pipeline::AnalysisParams{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->engine_kind, "cpu");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(init_failed(state));
}

}  // namespace
