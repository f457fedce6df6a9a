// The rogue object (one particle sent off fast and marked with group 255) and the observation:
// a fixed oblique projection of every particle onto a W x H image, brightness capped at 4.
#include <algorithm>
#include <cmath>
#include <new>

#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"
#include "platform/numbers.hpp"

namespace cosmos {

// Gives one particle a new fast velocity and turns the particle cloud into a still image.
// inject_rogue takes its slot from rogue_index, which depends only on simulation time and particle
// count, so the same moment picks the same particle. The slot is stored in sim.rogue once the
// device has accepted the write. render_observation copies the positions back from the device and
// bins them on the host. Both refuse to run until a preset has loaded particles.
std::uint64_t rogue_index(float time, std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t t = time > 0.0f ? hc::saturate_cast<std::uint64_t>(time) : 0;  // negative, NaN: 0
  const std::uint64_t half = n / 2, third = n / 3;
  // With n = 10 and time 2, 1954 % 5 is 4, and adding 10 / 3 = 3 gives slot 7. The test on half
  // avoids a modulo by zero when n is 1.
  const std::uint64_t spread = half > 0 ? (t * 977u) % half : 0;
  return (spread + third) % n;
}

hc::Expected<std::uint64_t> inject_rogue(Cosmos& sim, float speed_kms) {
  if (sim.n == 0 || !sim.device) return hc::fail("Aucun preset initialisé");
  const std::uint64_t index = rogue_index(sim.time, sim.n);
  // A NaN speed becomes 100 here. The three factors below form a direction of length about 0.996.
  const float s = std::fmin(std::fmax(speed_kms, 100.0f), 3000.0f) / kKmsPerKpcMyr;
  if (auto r = sim.device->write_rogue(index, 0.62f * s, 0.30f * s, 0.72f * s); !r) return hc::fail(r.error());
  sim.rogue = index;
  return index;
}

hc::Expected<std::vector<float>> render_observation(Cosmos& sim, std::uint64_t width, std::uint64_t height) {
  if (sim.n == 0 || !sim.device) return hc::fail("Aucun preset initialisé");
  std::vector<float> pos, img;
  try {
    pos.resize(4 * sim.n);
    img.assign(width * height, 0.0f);
  } catch (const std::bad_alloc&) {
    return hc::fail("mémoire insuffisante pour l'observation");
  }
  if (auto r = sim.device->read_positions(pos); !r) return hc::fail(r.error());
  const float k = 0.85f / sim.scale;
  const auto W = static_cast<float>(width), H = static_cast<float>(height);
  const auto wi = static_cast<std::int64_t>(width), hi = static_cast<std::int64_t>(height);
  for (std::uint64_t i = 0; i < sim.n; ++i) {
    const float x = pos[4 * i], y = pos[4 * i + 1], z = pos[4 * i + 2], w = pos[4 * i + 3];
    const auto col = hc::saturate_cast<std::int64_t>(((0.94f * x + 0.34f * z) * k + 0.5f) * W);
    const auto row = hc::saturate_cast<std::int64_t>(((0.11f * x + 0.94f * y - 0.2f * z) * k + 0.5f) * H);
    if (col < 0 || col >= wi || row < 0 || row >= hi) continue;
    float& px = img[static_cast<std::size_t>(row) * width + static_cast<std::size_t>(col)];
    // About 80 ordinary particles fill a pixel to the cap, while the rogue alone adds 3.
    px = std::min(px + (w >= 254.0f ? 3.0f : 0.05f), 4.0f);
  }
  return img;
}

}  // namespace cosmos
