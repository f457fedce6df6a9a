// The GPU path of a video session on a device double: the kernel text (compiled where NVRTC
// exists, executed on the host otherwise) against the CPU twin, a failure at each start step
// (silent CPU mode), a failure at each frame step (its prefix, the next frame on the GPU
// again), and the buffers given back when the session is dropped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/fake_device.hpp"
#include "support/video_clip.hpp"
#include "platform/nvrtc_loader.hpp"
#include "video/video.hpp"

namespace emu {
struct uint3 {
  unsigned x = 0, y = 0, z = 0;
};
uint3 threadIdx, blockIdx, blockDim;
}  // namespace emu

#define __global__
namespace emu {
#include "../../kernels/video.cu"
}
#undef __global__

namespace {

using gpu_test::FakeDevice;
using platform::Dim3;

template <class T>
T* ptr(void* p) {
  return reinterpret_cast<T*>(*static_cast<platform::DevicePtr*>(p));
}

// Every thread of the grid in turn, with the parameters as the driver receives them.
void emulate(const std::string& k, Dim3 grid, Dim3 block, void** a) {
  ASSERT_EQ(k, "ema_detect");
  emu::blockDim = {block.x, block.y, block.z};
  for (unsigned b = 0; b < grid.x; ++b)
    for (unsigned t = 0; t < block.x; ++t) {
      emu::blockIdx = {b, 0, 0};
      emu::threadIdx = {t, 0, 0};
      emu::ema_detect(ptr<const unsigned char>(a[0]), ptr<float>(a[1]), ptr<float>(a[2]), ptr<unsigned char>(a[3]),
                      *static_cast<int*>(a[4]), *static_cast<float*>(a[5]), *static_cast<float*>(a[6]),
                      *static_cast<float*>(a[7]), *static_cast<float*>(a[8]), *static_cast<int*>(a[9]));
    }
}

struct FakeOpener final : video::GpuOpener {
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>();
  std::string fail;  // "open", "compile" or "load"
  std::string source;
  int compiles = 0;

  hc::Expected<std::shared_ptr<platform::CudaDevice>> open_device() override {
    if (fail == "open") return hc::fail("CUDA init: CUDA_ERROR_NO_DEVICE: no CUDA-capable device is detected");
    return std::shared_ptr<platform::CudaDevice>(dev);
  }
  hc::Expected<std::string> compile(const std::string& src) override {
    ++compiles;
    source = src;
    if (fail == "compile") return hc::fail("NVRTC_ERROR_COMPILATION");
    return std::string("// ptx");
  }
  hc::Expected<void> load_module(const std::string&) override {
    if (fail == "load") return hc::fail("CUDA_ERROR_INVALID_PTX: a PTX JIT compilation failed");
    return {};
  }
};

video::VideoSession gpu_session(FakeOpener& o, std::size_t w = 64, std::size_t h = 64) {
  o.dev->on_launch = emulate;
  auto s = video::VideoSession::create(w, h, 40.0f, false, o);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s->engine, "cuda");
  return std::move(*s);
}

std::vector<std::uint8_t> frame_k(std::size_t n, int k) {
  std::vector<std::uint8_t> f(n);
  std::uint32_t s = 1234u + 77u * static_cast<std::uint32_t>(k);
  for (auto& v : f) {
    s = s * 1664525u + 1013904223u;
    v = (s >> 24) < 4 ? 240 : static_cast<std::uint8_t>(30 + ((s >> 16) & 7));
  }
  return f;
}

// The steps of one frame up to the change detection; the frame counts only when all succeed.
hc::Expected<void> run_frame(video::VideoSession& s, std::span<const std::uint8_t> f, float t) {
  if (auto r = s.check_frame_size(f); !r) return r;
  s.watch_shadow(f, t);
  if (auto r = s.seed_first_frame(f, t); !r) return r;
  if (auto r = s.detect_change(f); !r) return r;
  s.t_last_ms = t;
  ++s.frames;
  return {};
}

TEST(VideoKernel, IsEmbeddedAndCompilesToOneEntryOfTenParameters) {
  const auto src = video::video_source();
  ASSERT_NE(src.find("extern \"C\" __global__ void ema_detect("), std::string_view::npos);
  EXPECT_NE(src.find("sqrtf(fmaxf(v, var_floor))"), std::string_view::npos);
  EXPECT_NE(src.find("255.0f"), std::string_view::npos);
  auto ptx = platform::nvrtc::compile_to_ptx(std::string(src), "video.cu", {});
  if (!ptx.ok() && ptx.error().rfind("NVRTC introuvable", 0) == 0) GTEST_SKIP() << "NVRTC is not installed: " << ptx.error();
  ASSERT_TRUE(ptx.ok()) << ptx.error();
  const auto at = ptx->find(".entry ema_detect(");
  ASSERT_NE(at, std::string::npos);
  const auto body = ptx->substr(at, ptx->find(')', at) - at);
  std::size_t params = 0;
  for (std::size_t p = body.find(".param"); p != std::string::npos; p = body.find(".param", p + 1)) ++params;
  EXPECT_EQ(params, 10u);
}

TEST(VideoGpu, TheKernelEqualsTheCpuTwinFrameByFrame) {
  FakeOpener o;
  video::VideoSession g = gpu_session(o, 96, 70);  // 6720 pixels: the last block is partial
  auto c = video::VideoSession::create(96, 70, 40.0f, true);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(o.source, std::string(video::video_source()));
  std::size_t raised = 0;
  for (int k = 0; k < 30; ++k) {
    const auto f = frame_k(96 * 70, k);
    ASSERT_TRUE(run_frame(g, f, 33.0f * k).ok());
    ASSERT_TRUE(run_frame(*c, f, 33.0f * k).ok());
    ASSERT_EQ(g.excess, c->excess) << "frame " << k;
    for (auto e : g.excess) raised += e != 0;
  }
  EXPECT_GT(raised, 100u);
  // The model lives on the device: its mean and variance are the CPU twin's, bit for bit.
  std::vector<float> mean(96 * 70), var(96 * 70);
  ASSERT_TRUE(o.dev->copy_to_host(mean.data(), g.gpu->mean, mean.size() * 4).ok());
  ASSERT_TRUE(o.dev->copy_to_host(var.data(), g.gpu->var, var.size() * 4).ok());
  EXPECT_EQ(mean, c->mean);
  EXPECT_EQ(var, c->var);
  // One launch per frame, (n + 255) >> 8 blocks of 256.
  ASSERT_EQ(o.dev->launches.size(), 30u);
  EXPECT_EQ(o.dev->launches[0].grid.x, (6720u + 255u) >> 8);
  EXPECT_EQ(o.dev->launches[0].block.x, 256u);
}

TEST(VideoGpu, StartBuffersAndTheirRelease) {
  FakeOpener o;
  std::vector<platform::DevicePtr> order;
  {
    video::VideoSession s = gpu_session(o);
    EXPECT_EQ(o.dev->alloc_sizes, (std::vector<std::size_t>{4096, 4096 * 4, 4096 * 4, 4096}));
    std::vector<float> var(4096);
    ASSERT_TRUE(o.dev->copy_to_host(var.data(), s.gpu->var, var.size() * 4).ok());
    EXPECT_EQ(var, std::vector<float>(4096, 100.0f));
    order = {s.gpu->frame, s.gpu->mean, s.gpu->var, s.gpu->excess};
    EXPECT_EQ(o.dev.use_count(), 3) << "the session's handle and its kernel's";
    // A moved session owns the buffers once.
    video::VideoSession moved = std::move(s);
    EXPECT_EQ(o.dev->live.size(), 4u);
  }
  EXPECT_TRUE(o.dev->live.empty());
  EXPECT_EQ(o.dev->bad_releases, 0);
  EXPECT_EQ(o.dev->released, order);
  EXPECT_EQ(o.dev.use_count(), 1);
  // release_session frees them too, once.
  FakeOpener p;
  video::VideoSession s = gpu_session(p);
  video::release_session(s);
  EXPECT_TRUE(p.dev->live.empty());
  EXPECT_FALSE(s.gpu.has_value());
  EXPECT_EQ(p.dev.use_count(), 1);
}

TEST(VideoGpu, AFailureAtAnyStartStepGivesACpuSessionSilently) {
  const struct {
    const char* name;
    const char* fail;
    int fail_at;  // device operation: 0 frame, 1 mean, 2 var, 3 the var upload, 4 excess
    bool missing_kernel;
  } cases[] = {{"device", "open", -1, false},       {"compile", "compile", -1, false}, {"module", "load", -1, false},
               {"function", "", -1, true},          {"frame buffer", "", 0, false},    {"mean buffer", "", 1, false},
               {"var buffer", "", 2, false},        {"var upload", "", 3, false},      {"excess buffer", "", 4, false}};
  for (const auto& c : cases) {
    FakeOpener o;
    o.fail = c.fail;
    o.dev->fail_at = c.fail_at;
    if (c.missing_kernel) o.dev->missing = {"ema_detect"};
    auto s = video::VideoSession::create(64, 64, std::nullopt, false, o);
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(s->engine, "cpu") << c.name;
    EXPECT_FALSE(s->gpu.has_value()) << c.name;
    EXPECT_TRUE(o.dev->live.empty()) << c.name << ": what was taken is given back";
    EXPECT_EQ(o.dev->bad_releases, 0) << c.name;
    EXPECT_EQ(o.dev.use_count(), 1) << c.name;
    EXPECT_EQ(s->mean.size(), 4096u) << c.name;
    // The CPU session works.
    std::vector<std::uint8_t> f(4096, 50);
    EXPECT_TRUE(run_frame(*s, f, 0).ok()) << c.name;
  }
  // forceCpu never touches the device, and every start compiles afresh.
  FakeOpener o;
  auto s = video::VideoSession::create(64, 64, std::nullopt, true, o);
  EXPECT_EQ(s->engine, "cpu");
  EXPECT_EQ(o.compiles, 0);
  gpu_session(o);
  gpu_session(o);
  EXPECT_EQ(o.compiles, 2);
}

TEST(VideoGpu, AFailedFrameKeepsTheGpuAndTheCounters) {
  const struct {
    int op;  // device operation counted from the frame's start: 0 upload, 1 launch, 2 download
    std::string text;
  } cases[] = {{0, std::string("htod frame: ") + FakeDevice::kInvalidValue},
               {1, std::string("ema_detect: ") + FakeDevice::kLaunchFailed},
               {2, std::string("dtoh excess: ") + FakeDevice::kInvalidValue}};
  for (const auto& c : cases) {
    FakeOpener o;
    video::VideoSession g = gpu_session(o);
    auto cpu = video::VideoSession::create(64, 64, 40.0f, true);
    for (int k = 0; k < 20; ++k) {
      const auto f = frame_k(4096, k);
      ASSERT_TRUE(run_frame(g, f, 33.0f * k).ok());
      ASSERT_TRUE(run_frame(*cpu, f, 33.0f * k).ok());
    }
    const auto f = frame_k(4096, 20);
    o.dev->fail_at = o.dev->ops + c.op;
    auto r = run_frame(g, f, 660.0f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(g.frames, 20u);
    EXPECT_EQ(g.t_last_ms, 33.0f * 19);
    EXPECT_EQ(g.engine, "cuda");
    ASSERT_TRUE(g.gpu.has_value());
    // The next frame runs on the GPU again. A failed upload left the device model as it was,
    // so the session still equals the CPU twin fed the same frames.
    const std::size_t launches = o.dev->launches.size();
    const auto next = frame_k(4096, 21);
    ASSERT_TRUE(run_frame(g, next, 693.0f).ok());
    EXPECT_EQ(o.dev->launches.size(), launches + 1);
    EXPECT_EQ(g.frames, 21u);
    if (c.op == 0) {
      ASSERT_TRUE(run_frame(*cpu, next, 693.0f).ok());
      EXPECT_EQ(g.excess, cpu->excess);
    }
  }
}

TEST(VideoGpu, AFailedSeedingUploadAnswersTheDriverTextAlone) {
  FakeOpener o;
  video::VideoSession g = gpu_session(o);
  o.dev->fail_at = o.dev->ops;  // the first operation of the first frame: the mean upload
  const auto f = frame_k(4096, 0);
  auto r = run_frame(g, f, 12.5f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), FakeDevice::kInvalidValue);
  EXPECT_EQ(g.t_first_ms, 12.5f);
  EXPECT_EQ(g.frames, 0u);
  EXPECT_EQ(g.shadow.frames_seen, 1u) << "the shadow watch took the frame before the seeding";
  // The next frame is a first frame again, and seeds the device mean.
  ASSERT_TRUE(run_frame(g, f, 20.0f).ok());
  EXPECT_EQ(g.t_first_ms, 20.0f);
  std::vector<float> mean(4096), var(4096);
  ASSERT_TRUE(o.dev->copy_to_host(mean.data(), g.gpu->mean, mean.size() * 4).ok());
  ASSERT_TRUE(o.dev->copy_to_host(var.data(), g.gpu->var, var.size() * 4).ok());
  EXPECT_EQ(mean, std::vector<float>(f.begin(), f.end()));
  EXPECT_EQ(var, std::vector<float>(4096, 94.0f));
}

// A failed GPU frame through the frame call: the shadow watch has the frame, nothing after the
// change detection ran, and the next frame carries on from the same frame number.
TEST(VideoGpu, AFailedFrameCallLeavesTracksAndSamples) {
  for (int op : {0, 1, 2}) {
    FakeOpener o;
    video::VideoSession g = gpu_session(o);
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(g.push_frame(frame_k(4096, k), 33.0f * k).ok());
    ASSERT_FALSE(g.active.empty()) << "the flashes of the frames make tracks";
    const auto active = g.active;
    const auto finished = g.finished.size();
    const auto auth = g.auth;
    const auto next_id = g.next_track_id;
    const auto seen = g.shadow.frames_seen;
    o.dev->fail_at = o.dev->ops + op;
    auto r = g.push_frame(frame_k(4096, 20), 660.0f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(g.frames, 20u);
    EXPECT_EQ(g.t_last_ms, 33.0f * 19);
    EXPECT_EQ(g.shadow.frames_seen, seen + 1) << "the watch took the frame";
    ASSERT_EQ(g.active.size(), active.size());
    for (std::size_t i = 0; i < active.size(); ++i) {
      EXPECT_EQ(g.active[i].id, active[i].id);
      EXPECT_EQ(g.active[i].points, active[i].points);
      EXPECT_EQ(g.active[i].misses, active[i].misses);
    }
    EXPECT_EQ(g.finished.size(), finished);
    EXPECT_EQ(g.next_track_id, next_id);
    EXPECT_EQ(g.auth.compared_frames, auth.compared_frames);
    EXPECT_EQ(g.auth.noise_count, auth.noise_count);
    EXPECT_EQ(g.auth.prev_small, auth.prev_small);
    ASSERT_TRUE(g.push_frame(frame_k(4096, 21), 693.0f).ok());
    EXPECT_EQ(g.frames, 21u);
    EXPECT_EQ(g.auth.compared_frames, auth.compared_frames + 1);
  }
}

// A faint fast meteor whose first and last frames give no blob (2.5 grey levels at their peak
// on a noise of 1, its middle three 14), 24 px a frame: the look along its line reads the
// frames the session holds, so the GPU session finds the same five-point meteore as the CPU one.
TEST(VideoGpu, TheLookAlongALightsLineGivesTheCpuAnswer) {
  const std::size_t w = 400, h = 240;
  test_support::ClipRng rng(5);
  std::vector<std::vector<std::uint8_t>> frames;
  const double amps[] = {2.5, 14, 14, 14, 2.5};
  for (std::size_t i = 0; i < 30; ++i) {
    std::vector<test_support::Spot> spots;
    if (i >= 16 && i < 21)
      for (double u = 0; u <= 24; u += 0.5)
        spots.push_back({60 + 0.8 * (24.0 * static_cast<double>(i - 16) + u), 50 + 0.6 * (24.0 * static_cast<double>(i - 16) + u),
                         amps[i - 16] / 6.0, 1.2});
    frames.push_back(test_support::render_frame(w, h, 20, 1, spots, rng));
  }
  FakeOpener o;
  video::VideoSession g = gpu_session(o, w, h);
  auto c = video::VideoSession::create(w, h, 50.0f, true);
  ASSERT_TRUE(c.ok());
  g.fov_deg = 50.0f;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(g.push_frame(frames[i], 1000.0f / 15 * static_cast<float>(i)).ok());
    ASSERT_TRUE(c->push_frame(frames[i], 1000.0f / 15 * static_cast<float>(i)).ok());
  }
  const video::VideoReport rg = g.finalize(), rc = c->finalize();
  ASSERT_EQ(rc.events.size(), 1u);
  EXPECT_EQ(rc.events[0].cls, "meteore");
  EXPECT_EQ(rc.events[0].n_points, 5u);
  ASSERT_EQ(rg.events.size(), rc.events.size());
  EXPECT_EQ(rg.events[0].cls, rc.events[0].cls);
  EXPECT_EQ(rg.events[0].points, rc.events[0].points);
}

}  // namespace
