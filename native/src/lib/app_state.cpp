/*
 * Copies the backend client while its slot is locked, or passes on the lock's error.
 */
#include "lib/app_state.hpp"

namespace lib {

hc::Expected<backend::BackendClient> lock_backend_client(AppState& state) {
  auto guard = state.backend.lock();
  if (!guard) return hc::fail(guard.error());
  backend::BackendClient copy = **guard;
  return copy;
}

}  // namespace lib
