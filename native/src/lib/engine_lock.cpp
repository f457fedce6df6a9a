// The engine lock: one creation attempt per process, under the engine slot's lock.
#include "lib/engine_lock.hpp"

#include <utility>

namespace lib {

hc::Expected<EngineGuard> lock_engine(AppState& state, bool force_cpu, const EngineFactory& create) {
  auto engine = state.engine.lock();
  if (!engine) return hc::fail(engine.error());
  if (!force_cpu && !**engine) {
    // gpu_init_failed is only ever taken here, under the engine lock: at most one attempt runs,
    // and a second first-time caller finds the engine or the flag the first one left.
    auto failed = state.gpu_init_failed.lock();
    if (!failed) return hc::fail(failed.error());
    if (!**failed) {
      auto created = create();
      if (created) {
        **engine = std::make_shared<pipeline::CudaEngine>(std::move(*created));
      } else {
        **failed = true;  // the reason is neither logged nor returned: analyses run on the CPU
      }
    }
  }
  return std::move(*engine);
}

hc::Expected<EngineGuard> lock_engine(AppState& state, bool force_cpu) {
  return lock_engine(state, force_cpu, [] { return pipeline::create_cuda_engine(); });
}

}  // namespace lib
