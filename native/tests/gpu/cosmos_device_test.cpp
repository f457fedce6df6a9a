// The simulation's CUDA device: the embedded "cosmos" source compiled by NVRTC, its kernels run
// through the host emulation against the CPU device's twins, and a device double failing at
// each operation in turn (the step's prefix, earlier steps kept, nothing leaked).
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <string>

#include "cosmos/cosmos.hpp"
#include "cosmos/device.hpp"
#include "cosmos/galaxy_math.hpp"
#include "gpu/fake_device.hpp"
#include "platform/nvrtc_loader.hpp"
#include "support/kernel_emulation.hpp"

// The device's logf is not the host library's (neither is correctly rounded); the emulation
// takes the twins' logarithm, so that both run the same arithmetic and only the formulas of the
// source are compared.
namespace emu::cosmos_module {
// Declared ahead of the include so that the unqualified logf in the kernel source resolves to this
// one inside the namespace.
inline float logf(float x) { return cosmos::detail::log_f32(x); }
#include "../../kernels/cosmos.cu"
}

namespace cosmos_device_test {

namespace {

using emu::f32;
using emu::i32;
using emu::ptr;
using emu::run_grid;
using platform::Dim3;
namespace k = emu::cosmos_module;

// Stands in for the driver's launch: a holds one pointer per kernel parameter, in the order of its
// signature. Each branch must unpack them with the types and positions used in cosmos.cu; a
// swapped index would read one argument as another.
void emulate(const std::string& name, Dim3 grid, Dim3 block, void** a) {
  if (name == "step_analytic") {
    run_grid(grid, block, false, [&] {
      k::step_analytic(ptr<float>(a[0]), ptr<float>(a[1]), ptr<const float>(a[2]), i32(a[3]), i32(a[4]), f32(a[5]));
    });
  } else if (name == "nbody_accel") {
    run_grid(grid, block, true,
             [&] { k::nbody_accel(ptr<const float>(a[0]), ptr<float>(a[1]), i32(a[2]), f32(a[3]), f32(a[4])); });
  } else if (name == "kick_drift") {
    run_grid(grid, block, false,
             [&] { k::kick_drift(ptr<float>(a[0]), ptr<float>(a[1]), ptr<const float>(a[2]), i32(a[3]), f32(a[4])); });
  } else if (name == "pack_frame") {
    run_grid(grid, block, false, [&] {
      k::pack_frame(ptr<const float>(a[0]), ptr<const float>(a[1]), ptr<unsigned>(a[2]), i32(a[3]), f32(a[4]),
                    f32(a[5]));
    });
  } else if (name == "rot_curve") {
    run_grid(grid, block, true, [&] {
      k::rot_curve(ptr<const float>(a[0]), ptr<const float>(a[1]), ptr<const float>(a[2]), ptr<unsigned>(a[3]),
                   ptr<float>(a[4]), i32(a[5]), f32(a[6]));
    });
  } else if (name == "write_rogue") {
    run_grid(grid, block, false, [&] {
      k::write_rogue(ptr<float>(a[0]), ptr<float>(a[1]), i32(a[2]), f32(a[3]), f32(a[4]), f32(a[5]));
    });
  } else {
    FAIL() << "unknown kernel " << name;
  }
}

bool have_driver() {
  // RTLD_NOLOAD finds a library that is already in the process; only the second call loads it. A
  // handle shows that the driver library is installed, not that a device is usable.
  void* h = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!h) h = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  return h != nullptr;
}

TEST(CosmosSource, CompilesToPtxWithTheSixEntries) {
  const auto src = cosmos::kernel_source();
  ASSERT_FALSE(src.empty());
  EXPECT_NE(src.find("#define G_GAL 0.0449849f"), std::string_view::npos);
  auto ptx = platform::nvrtc::compile_to_ptx(std::string(src), "cosmos.cu", {});
  // Only the missing library skips: rfind at position 0 is a prefix test, and a real compile error
  // goes on to fail below.
  if (!ptx.ok() && ptx.error().rfind("NVRTC introuvable", 0) == 0)
    GTEST_SKIP() << "NVRTC is not installed: " << ptx.error();
  ASSERT_TRUE(ptx.ok()) << ptx.error();
  // The .entry directive demands a kernel under its unmangled name, and the parenthesis keeps a
  // longer name with the same start from matching.
  for (const char* name : cosmos::kKernelNames)
    EXPECT_NE(ptx->find(std::string(".entry ") + name + "("), std::string::npos) << name;
}

TEST(CosmosContext, WithoutADriverTheCpuDeviceRuns) {
  if (have_driver()) GTEST_SKIP() << "an NVIDIA driver is installed here";
  auto sim = cosmos::create_context();
  ASSERT_TRUE(sim.ok()) << sim.error();
  EXPECT_EQ((*sim)->device_name,
            "CPU multi-thread (" + std::to_string(tbb::this_task_arena::max_concurrency()) + " cœurs)");
  EXPECT_EQ((*sim)->n, 0u);
  auto again = cosmos::create_context();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->device_name, (*sim)->device_name);
}

std::shared_ptr<cosmos::Cosmos> emulated(const std::shared_ptr<gpu_test::FakeDevice>& fake) {
  fake->on_launch = emulate;
  auto dev = cosmos::make_cuda_device(fake, "Fake RTX");
  EXPECT_TRUE(dev.ok()) << dev.error();
  return dev ? cosmos::create_context_on(*dev) : nullptr;
}

struct Readout {
  std::vector<float> pos;
  // Written with = and parentheses because braces around 64 would build a vector of one element.
  std::vector<std::uint32_t> count = std::vector<std::uint32_t>(64);
  std::vector<float> sum = std::vector<float>(64);
};
Readout readout(cosmos::Cosmos& sim) {
  Readout r;
  r.pos.resize(4 * sim.n);
  EXPECT_TRUE(sim.device->read_positions(r.pos).ok());
  EXPECT_TRUE(sim.device->read_bins(r.count, r.sum).ok());
  return r;
}

// The two devices after the same calls: positions within `rel`, packed fields within one unit
// of truncation, equal bin counts and sums within 1e-5.
void expect_twins(const char* preset, std::uint64_t n, std::uint32_t steps, float dt, double rel,
                  std::shared_ptr<cosmos::Cosmos> real = nullptr) {
  // Left idle when the caller passes a real device; the buffer checks at the end then have nothing
  // to count.
  auto fake = std::make_shared<gpu_test::FakeDevice>();
  auto gpu = real ? real : emulated(fake);
  auto cpu = cosmos::create_context_on(cosmos::make_cpu_device());
  ASSERT_TRUE(cosmos::init_preset(*gpu, preset, n).ok());
  ASSERT_TRUE(cosmos::init_preset(*cpu, preset, n).ok());
  ASSERT_TRUE(cosmos::inject_rogue(*gpu, 800).ok());
  ASSERT_TRUE(cosmos::inject_rogue(*cpu, 800).ok());
  auto fg = cosmos::step_and_pack(*gpu, steps, dt);
  auto fc = cosmos::step_and_pack(*cpu, steps, dt);
  ASSERT_TRUE(fg.ok()) << fg.error();
  ASSERT_TRUE(fc.ok()) << fc.error();
  EXPECT_EQ(gpu->time, cpu->time);
  const Readout g = readout(*gpu), c = readout(*cpu);
  double worst = 0;
  for (std::size_t i = 0; i < g.pos.size(); ++i) {
    if (i % 4 == 3) {
      ASSERT_EQ(g.pos[i], c.pos[i]) << "group of particle " << i / 4;
      continue;
    }
    // The error is relative, with a floor of a thousandth of the scale (0.24 kpc for collision's
    // 240), so that a coordinate near 0 does not blow up a tiny difference.
    worst = std::max(worst, std::fabs(double(g.pos[i]) - c.pos[i]) / (std::fabs(double(c.pos[i])) + 1e-3 * gpu->scale));
  }
  EXPECT_LE(worst, rel) << preset;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < gpu->packed_host.size(); ++i) {
    const std::uint32_t a = gpu->packed_host[i], b = cpu->packed_host[i];
    if (a == b) continue;
    ++differing;
    for (int f = 0; f < 2; ++f) {
      // An even word holds x and y as signed 16-bit halves. An odd one holds z in its low half,
      // the speed in bits 16 to 23 and the group in bits 24 to 31, so its upper field is masked to
      // the speed byte.
      const int fa = (i % 2 == 0 || f == 0) ? static_cast<std::int16_t>(a >> (16 * f)) : static_cast<int>((a >> 16) & 0xff);
      const int fb = (i % 2 == 0 || f == 0) ? static_cast<std::int16_t>(b >> (16 * f)) : static_cast<int>((b >> 16) & 0xff);
      EXPECT_LE(std::abs(fa - fb), 1) << "word " << i;
    }
    if (i % 2 == 1) {
      EXPECT_EQ(a >> 24, b >> 24) << "group of word " << i;
    }
  }
  // 10000 particles make 20000 words, of which 200 may differ; more would point to a systematic
  // difference rather than values that straddle a truncation.
  EXPECT_LE(differing, gpu->packed_host.size() / 100) << "only values within rounding of a truncation step";
  EXPECT_EQ(g.count, c.count);
  for (int b = 0; b < 64; ++b) EXPECT_NEAR(g.sum[b], c.sum[b], 1e-5 * std::fabs(c.sum[b])) << b;
  // The header (time, centres, curve, rogue) but for the wall-clock milliseconds.
  for (std::size_t o = 0; o < 344; ++o)
    if (o < 12 || o >= 16) {
      if (o >= 84 && o < 340) continue;  // curve values: sums within rounding
      EXPECT_EQ((*fg)[o], (*fc)[o]) << "header byte " << o;
    }
  // The context owns the device and the device its buffers, so the context must go before the
  // fake's live list is read.
  gpu.reset();
  EXPECT_TRUE(fake->live.empty()) << "every device buffer released";
  EXPECT_EQ(fake->bad_releases, 0);
}

TEST(CosmosKernels, AnalyticStepsMatchTheTwins) { expect_twins("collision", 10000, 8, 1.0f, 1e-5); }

TEST(CosmosKernels, SpiralStepsMatchTheTwins) { expect_twins("spiral", 10000, 8, 2.0f, 1e-5); }

// Each acceleration adds the pull of 4096 particles in single precision, so rounding weighs more
// and the bound is ten times wider than for the analytic presets.
TEST(CosmosKernels, NbodyStepsMatchTheTwins) { expect_twins("cluster", 4096, 8, 0.1f, 1e-4); }

TEST(CosmosKernels, ARealDeviceMatchesTheTwins) {
  auto sim = cosmos::create_context();
  ASSERT_TRUE(sim.ok()) << sim.error();
  if ((*sim)->device_name.rfind("CPU multi-thread (", 0) == 0) GTEST_SKIP() << "no usable CUDA device here";
  expect_twins("collision", 10000, 8, 1.0f, 1e-5, *sim);
  expect_twins("cluster", 4096, 8, 0.1f, 1e-4, *sim);
}

TEST(CosmosKernels, NonFiniteValuesPackAlikeOnBothDevices) {
  const float nan = std::nanf(""), inf = INFINITY;
  // Four particles mix NaN, infinities, negative zero and values far out of range; the group 1.49
  // packs as trunc(1.49 + 0.5) = 1.
  const std::vector<float> pos = {nan, inf, -inf, 0,   1e30f, -1e30f, -0.0f, nan, 3, 4, 5, 255, -7, 8, 1e-30f, 1.49f};
  const std::vector<float> vel = {nan, 0, 0, 0, inf, 0, 0, 0, 1e30f, -1e30f, 0, 0, -0.0f, 0, 0, 0};
  auto fake = std::make_shared<gpu_test::FakeDevice>();
  fake->on_launch = emulate;
  auto gpu = cosmos::make_cuda_device(fake, "Fake RTX");
  ASSERT_TRUE(gpu.ok());
  auto cpu = cosmos::make_cpu_device();
  std::vector<std::uint32_t> a(8), b(8);
  for (cosmos::Device* d : {gpu->get(), cpu.get()}) {
    ASSERT_TRUE(d->load_particles(pos, vel).ok());
    // The arguments are the reciprocals of a scale of 20 kpc and a vmax of 0.5 kpc/Myr.
    ASSERT_TRUE(d->pack(1.0f / 20.0f, 1.0f / 0.5f).ok());
  }
  ASSERT_TRUE((*gpu)->read_packed(a).ok());
  ASSERT_TRUE(cpu->read_packed(b).ok());
  // Words must be equal here, without the tolerance of expect_twins. C++ leaves the conversion of
  // NaN or an out-of-range float to an integer undefined, so the values have to be clamped before
  // they are converted.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a[i], b[i]) << "word " << i;
  // -32766 + 65536 = 32770 = 0x8002, and x is the low half of a particle's first word.
  EXPECT_EQ(a[0] & 0xffffu, 0x8002u) << "NaN x packs as -32766";
}

// One call sequence on the double; the operation numbered fail_at fails.
struct SequenceRun {
  std::string error;
  // Stays -1 when the device could not be created, as no context exists to read a time from.
  float time = -1;
  bool loaded = false;
  std::string after;  // the next frame's error or "" when it succeeds
};
SequenceRun run_sequence(int fail_at, const char* preset, std::uint32_t steps, float dt) {
  auto fake = std::make_shared<gpu_test::FakeDevice>();
  // Set before the device is made, so that its buffer allocations are numbered from 0.
  fake->fail_at = fail_at;
  SequenceRun out;
  {
    auto dev = cosmos::make_cuda_device(fake, "Fake RTX");
    if (!dev) {
      out.error = dev.error();
    } else {
      auto sim = cosmos::create_context_on(*dev);
      // Leaves the context as the sole owner, so the buffers go with it when the block ends,
      // before the leak checks below.
      dev->reset();
      auto step = [&]() -> std::string {
        if (auto info = cosmos::init_preset(*sim, preset, 0); !info) return info.error();
        out.loaded = true;
        if (auto f = cosmos::step_and_pack(*sim, steps, dt); !f) return f.error();
        if (auto r = cosmos::inject_rogue(*sim, 500); !r) return r.error();
        if (auto img = cosmos::render_observation(*sim, 64, 64); !img) return img.error();
        return "";
      };
      out.error = step();
      out.time = sim->time;
      // Zero steps suffice to tell whether a scene is still there: the failure hits one operation
      // only, so a kept scene gives a frame.
      auto next = cosmos::step_and_pack(*sim, 0, dt);
      out.after = next ? "" : next.error();
    }
  }
  EXPECT_TRUE(fake->live.empty()) << "fail_at " << fail_at << ": buffers left";
  EXPECT_EQ(fake->bad_releases, 0) << fail_at;
  return out;
}

TEST(CosmosDevice, EachFailingOperationGivesItsStepsPrefix) {
  const std::string oom = gpu_test::FakeDevice::kOutOfMemory, bad = gpu_test::FakeDevice::kInvalidValue,
                    launch = gpu_test::FakeDevice::kLaunchFailed, sync = gpu_test::FakeDevice::kIllegalAddress;
  struct Case {
    int op;
    std::string error;
    float time;  // steps counted before the failure, dt 1
  };
  // collision: 7 buffers, the load (pos, vel, acc, packed, gal), 2 steps (gal, launch each),
  // the curve (2 resets, launch), pack, sync, the copies back, the rogue and the observation.
  const std::vector<Case> cases = {
      {0, oom, -1},  {3, oom, -1},
      {6, oom, -1},  {7, "htod pos: " + oom, 0},
      {8, "htod pos: " + bad, 0}, {9, "htod vel: " + oom, 0},
      {10, "htod vel: " + bad, 0}, {11, "alloc acc: " + oom, 0},
      {12, "alloc packed: " + oom, 0}, {13, "htod gal: " + bad, 0},
      {14, "htod gal: " + bad, 0}, {15, "step_analytic: " + launch, 0},
      {16, "htod gal: " + bad, 1}, {17, "step_analytic: " + launch, 1},
      {18, "rc reset: " + bad, 2}, {19, "rc reset: " + bad, 2},
      {20, "rot_curve: " + launch, 2}, {21, "pack_frame: " + launch, 2},
      {22, "sync: " + sync, 2}, {23, "dtoh packed: " + bad, 2},
      {24, "dtoh rc: " + bad, 2}, {25, "dtoh rc: " + bad, 2},
      {26, "write_rogue: " + launch, 2}, {27, "dtoh pos: " + bad, 2},
      {-1, "", 2},
  };
  // Operation 15 is the launch of step 1 and leaves time 0; 17 is the same launch in step 2 and
  // leaves time 1, since the completed step is kept. 13 and 14 give the same text, but 13 ends the
  // load and 14 belongs to the first step, so only 14 leaves a scene.
  for (const auto& c : cases) {
    const SequenceRun r = run_sequence(c.op, "collision", 2, 1.0f);
    EXPECT_EQ(r.error, c.error) << "operation " << c.op;
    // Operations 0 to 6 fail while the device is made; there is no context then, and neither the
    // time nor the next frame is checked.
    if (c.time >= 0) {
      EXPECT_EQ(r.time, c.time) << "operation " << c.op;
    }
    // A failed load leaves no particle: the next frame answers the missing preset.
    if (c.op >= 7 && c.op <= 13) {
      EXPECT_EQ(r.after, "Aucun preset initialisé") << c.op;
    } else if (c.op > 13 || c.op < 0) {
      EXPECT_EQ(r.after, "") << c.op;
    }
  }
  // Mode selfgravity: the two kernels of a step.
  const SequenceRun nb = run_sequence(16, "cluster", 2, 0.1f);
  // Each step launches nbody_accel, then kick_drift. Operation 16 opens step 2, so step 1 is kept
  // and the time is 0.1; operation 15 is the second launch of step 1, and a step counts only after
  // both.
  EXPECT_EQ(nb.error, "nbody_accel: " + launch);
  EXPECT_FLOAT_EQ(nb.time, 0.1f);
  const SequenceRun kd = run_sequence(15, "cluster", 2, 0.1f);
  EXPECT_EQ(kd.error, "kick_drift: " + launch);
  EXPECT_EQ(kd.time, 0.0f);
}

TEST(CosmosDevice, KernelsMissingFromTheModule) {
  for (const char* name : cosmos::kKernelNames) {
    auto fake = std::make_shared<gpu_test::FakeDevice>();
    fake->missing = {name};
    auto dev = cosmos::make_cuda_device(fake, "Fake RTX");
    // A module lacking one of the entries is refused at creation, with the kernel named in the
    // error and no buffer left behind.
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error(), std::string("kernel ") + name + " introuvable");
    EXPECT_TRUE(fake->live.empty());
  }
}

}  // namespace

}  // namespace cosmos_device_test
