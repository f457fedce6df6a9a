// The engine slot of the application state: `lib::lock_engine` creates the GPU engine on first
// use (unless the caller forces the CPU), remembers a failed start for the rest of the process,
// and hands the slot to the caller for its whole analysis.
#pragma once
#include <functional>
#include <memory>

#include "lib/app_state.hpp"
#include "pipeline/cuda_engine.hpp"

namespace lib {

// Holds the engine slot locked; `guard->get()` is the engine to pass to the pipeline, or
// nullptr when the slot is empty (the CPU path).
using EngineGuard = Slot<std::shared_ptr<pipeline::CudaEngine>>::Guard;
using EngineFactory = std::function<hc::Expected<pipeline::CudaEngine>()>;

// Takes the engine slot, then, when `force_cpu` is false and the slot is empty, the
// `gpu_init_failed` slot (always in this order) to try the one creation of the process.
// The creation's error text is dropped. The only error is the poisoned-state text.
hc::Expected<EngineGuard> lock_engine(AppState& state, bool force_cpu);

// The same with another engine factory (tests).
hc::Expected<EngineGuard> lock_engine(AppState& state, bool force_cpu, const EngineFactory& create);

}  // namespace lib
