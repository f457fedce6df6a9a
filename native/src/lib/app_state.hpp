// The one application state: five slots, each behind its own lock with a failed mark.
// Slot values of other modules are held through shared pointers so this header needs only
// their forward declarations; an empty pointer is an empty slot.
#pragma once
#include <memory>

#include "backend/backend_client.hpp"
#include "lib/slot.hpp"

namespace cosmos { struct Cosmos; }
namespace video { struct VideoSession; }
namespace pipeline { struct CudaEngine; }

namespace lib {

struct AppState {
  explicit AppState(backend::BackendClient client) : backend(std::move(client)) {}

  Slot<backend::BackendClient> backend;
  Slot<std::shared_ptr<cosmos::Cosmos>> cosmos;
  Slot<std::shared_ptr<video::VideoSession>> video;
  Slot<std::shared_ptr<pipeline::CudaEngine>> engine;
  Slot<bool> gpu_init_failed{false};
};

using CosmosGuard = Slot<std::shared_ptr<cosmos::Cosmos>>::Guard;
using VideoGuard = Slot<std::shared_ptr<video::VideoSession>>::Guard;
using BackendGuard = Slot<backend::BackendClient>::Guard;

// Takes the video or the cosmos slot's lock, or answers the poisoned-state text.
template <class T>
hc::Expected<typename Slot<T>::Guard> lock_state_slot(Slot<T>& slot) {
  return slot.lock();
}

// Takes the backend slot only long enough to copy the client's shared handles.
hc::Expected<backend::BackendClient> lock_backend_client(AppState& state);

}  // namespace lib
