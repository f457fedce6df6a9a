// The device layer of the simulation: what the stepping does on a device (uploads, the six
// kernels, copies back), implemented over CUDA device 0 and by host twins of the kernels on the
// data-parallel pool. Each operation answers the error text of its step, prefix included.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "cosmos/cosmos.hpp"

namespace cosmos {

struct DeviceLimits {
  std::uint64_t cluster_max = 65536;  // largest particle count of the "cluster" preset
  std::uint64_t pair_budget = 0;      // particle pairs a self-gravity call may take, 0: no limit
};

struct Device {
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual DeviceLimits limits() const { return {}; }
  // Replaces the particle buffers with pos and vel (4 floats per particle each) and zeroed
  // accelerations and packed words: "htod pos: ", "htod vel: ", "alloc acc: ", "alloc packed: ".
  // After a failure the device holds no particle until the next good load.
  virtual hc::Expected<void> load_particles(std::span<const float> pos, std::span<const float> vel) = 0;
  // "htod gal: "
  virtual hc::Expected<void> upload_galaxies(const GalaxyTable& table) = 0;
  // Mode analytic: step k uploads tables[k] ("htod gal: ") and runs step_analytic
  // ("step_analytic: "). `done` counts the steps fully run, also on failure.
  virtual hc::Expected<void> step_analytic(std::span<const GalaxyTable> tables, int n_gal, float dt,
                                           std::uint32_t& done) = 0;
  // Mode selfgravity: nbody_accel ("nbody_accel: ") then kick_drift ("kick_drift: "), `steps` times.
  virtual hc::Expected<void> step_selfgravity(std::uint32_t steps, float g_pm, float eps2, float dt,
                                              std::uint32_t& done) = 0;
  // Zeroes the bins ("rc reset: ") and adds the disk of galaxy 0 of the last table ("rot_curve: ").
  virtual hc::Expected<void> rotation_curve(float inv_dr) = 0;
  virtual hc::Expected<void> pack(float inv_scale, float inv_vmax) = 0;  // "pack_frame: "
  virtual hc::Expected<void> synchronize() = 0;                          // "sync: "
  virtual hc::Expected<void> read_packed(std::span<std::uint32_t> out) = 0;  // "dtoh packed: "
  virtual hc::Expected<void> read_bins(std::span<std::uint32_t> count, std::span<float> vsum) = 0;  // "dtoh rc: "
  virtual hc::Expected<void> write_rogue(std::uint64_t index, float vx, float vy, float vz) = 0;  // "write_rogue: "
  virtual hc::Expected<void> read_positions(std::span<float> out) = 0;  // "dtoh pos: ", 4 floats per particle
  // The velocities, 4 floats per particle ("dtoh vel: "): read by the tests and the benchmark.
  virtual hc::Expected<void> read_velocities(std::span<float> out) = 0;
};

}  // namespace cosmos
