// The galaxy simulation: one or two galaxies of test stars in analytic potentials, or a
// self-gravitating star cluster, stepped on a device (CUDA when usable, else all CPU cores) and
// packed into binary frames for the lab page. Units: kpc, Myr, 10^10 solar masses, kpc/Myr.
// It may use the platform (the CUDA device, the data-parallel pool) only.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace platform {
struct CudaDevice;
}

namespace cosmos {

inline constexpr float kG = 0.0449849f;          // G in kpc, Myr and 10^10 solar masses
inline constexpr float kKmsPerKpcMyr = 977.8f;   // 1 kpc/Myr in km/s
inline constexpr std::uint32_t kHeaderBytes = 344;
inline constexpr std::uint32_t kFrameMagic = 0x4d534f43;  // "COSM"
inline constexpr int kRcBins = 64;
inline constexpr int kGalStride = 24;
inline constexpr int kMaxTableGalaxies = 4;
inline constexpr std::uint32_t kMaxStepsPerCall = 64;

// One galaxy: 23 floats in this order. m rotates galaxy-frame vectors into the world frame,
// row by row (world = m * galaxy).
struct GalaxySpec {
  std::array<float, 3> centre{};
  std::array<float, 3> velocity{};
  float Md = 0, ad = 0, bd = 0;  // Miyamoto-Nagai disk
  float Mb = 0, ab = 0;          // Hernquist bulge
  float Hn = 0, rs = 0;          // NFW halo: M(<r) = Hn (ln(1 + x) - x / (1 + x)), x = r / rs
  float Mh = 0;                  // used only by the drag of the centre motion
  std::array<float, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// The device table: 4 records of 24 floats (centre, velocity, 7 model values, m, 2 zeros).
using GalaxyTable = std::array<float, kMaxTableGalaxies * kGalStride>;

struct PresetInfo {
  std::string name;
  std::string description;
  std::uint64_t n = 0;
  float scale = 0;
  float vmax = 0;
  float dt_default = 0;
  std::uint32_t steps_default = 0;
  std::string mode;  // "analytic" or "selfgravity"
};

// Where the steps run: CUDA device 0, or the host twins of the kernels on the data-parallel
// pool. Every operation answers its error text with the step prefix of the stepping sequence
// ("htod pos: ", "step_analytic: ", ...). Defined in device.hpp.
struct Device;

struct Cosmos {
  std::optional<std::uint64_t> rogue;
  std::string device_name;
  std::vector<std::uint32_t> packed_host;  // 2 words per particle
  std::vector<GalaxySpec> galaxies;
  std::string preset;
  std::shared_ptr<Device> device;
  std::uint64_t n = 0;  // 0 while no preset is loaded, and after a failed load
  float particle_mass = 0;
  float eps2 = 0.0025f;
  float time = 0;
  float scale = 60;
  float vmax = 0.45f;
  float rc_rmax = 22;
  bool selfgravity = false;
};

// A new simulation on the GPU when one is usable, else on the CPU device (the GPU is tried once
// per process; a failure selects the CPU for good). The only error is a failed allocation.
hc::Expected<std::shared_ptr<Cosmos>> create_context();
// A new simulation on a given device (tests, the benchmark).
std::shared_ptr<Cosmos> create_context_on(std::shared_ptr<Device> device);
// The CPU device on the data-parallel pool, "CPU multi-thread (<k> cœurs)".
std::shared_ptr<Device> make_cpu_device();
// The CUDA device over an opened device whose module "cosmos" is loaded: fetches the six
// kernels and allocates the buffers at their creation sizes ("kernel <name> introuvable", or
// the allocation's driver text).
hc::Expected<std::shared_ptr<Device>> make_cuda_device(std::shared_ptr<platform::CudaDevice> device,
                                                       std::string name);
// The CUDA C text of module "cosmos" as built into the program.
std::string_view kernel_source();
inline constexpr const char* kKernelNames[] = {"step_analytic", "nbody_accel", "kick_drift",
                                               "pack_frame",    "rot_curve",   "write_rogue"};

hc::Expected<PresetInfo> init_preset(Cosmos& sim, const std::string& key, std::uint64_t requested);
void sample_galaxy(const GalaxySpec& g, int galaxy_index, std::uint64_t count, std::vector<float>& pos,
                   std::vector<float>& vel, std::uint64_t first, std::uint64_t& rng_state, bool arms);
std::array<float, 3> galaxy_accel_cpu(const GalaxySpec& g, const std::array<float, 3>& point);

// The preset's random generator: Knuth's MMIX congruential step, u = (state >> 33) * 2^-31.
inline constexpr std::uint64_t kSeed = 0xe3000f3cbbd3ce6aULL;
float uniform(std::uint64_t& state);

// m = Ry(beta) * Rx(alpha) in single precision.
std::array<float, 9> orientation(float alpha, float beta);

// The device table of a galaxy list (at most four galaxies; Mh is not uploaded).
GalaxyTable galaxy_table(const std::vector<GalaxySpec>& galaxies);
// One step of the centre motion (two or more galaxies): accelerations from a copy of the list.
void move_centres(std::vector<GalaxySpec>& galaxies, float dt);

// Advances at most 64 steps (the CPU device runs fewer N^2 steps, see Device) and returns the
// bytes of one frame: 344 header bytes and 8 per particle.
hc::Expected<std::vector<std::uint8_t>> step_and_pack(Cosmos& sim, std::uint32_t steps, float dt);

hc::Expected<std::uint64_t> inject_rogue(Cosmos& sim, float speed_kms);
// The index the rogue takes at `time` among `n` particles.
std::uint64_t rogue_index(float time, std::uint64_t n);
hc::Expected<std::vector<float>> render_observation(Cosmos& sim, std::uint64_t width, std::uint64_t height);

}  // namespace cosmos
