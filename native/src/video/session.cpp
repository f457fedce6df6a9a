// Start and release of a video session, and the first per-frame steps: size check, shadow
// watch, first-frame seeding. The GPU start is silent: any failure of it gives CPU mode.
#include <algorithm>
#include <cmath>
#include <string>

#include "video/video.hpp"

namespace video {

namespace {

// Everything acquired goes straight into g, so each early return cleans up through its destructor.
// For 64 x 64 pixels, n is 4096: frame and excess take 4096 bytes each, mean and var 16384 each.
hc::Expected<GpuVideoState> start_gpu(GpuOpener& opener, std::size_t n) {
  GpuVideoState g;
  // 1. Device 0 with its context.
  auto dev = opener.open_device();
  if (!dev) return hc::fail(dev.error());
  // Has to be set before the first allocation: free_buffers does nothing without a device.
  g.device = *dev;
  // 2. No compiler options; compiled afresh at every start.
  auto ptx = opener.compile(std::string(video_source()));
  if (!ptx) return hc::fail(ptx.error());
  // 3, 4.
  if (auto r = opener.load_module(*ptx); !r) return hc::fail(r.error());
  auto k = platform::load_kernel(g.device, "ema_detect");
  if (!k) return hc::fail(k.error());
  g.ema_detect = std::move(*k);
  // 5. frame, mean, var (100.0 uploaded), excess; a failure frees what was taken.
  auto alloc = [&](platform::DevicePtr& p, std::size_t bytes) -> hc::Expected<void> {
    auto r = g.device->alloc_zeroed(bytes);
    if (!r) return hc::fail(r.error());
    // Written only on success, so a failed allocation leaves the handle at 0 and the cleanup skips
    // it.
    p = *r;
    return {};
  };
  if (auto r = alloc(g.frame, n); !r) return hc::fail(r.error());
  if (auto r = alloc(g.mean, n * sizeof(float)); !r) return hc::fail(r.error());
  if (auto r = alloc(g.var, n * sizeof(float)); !r) return hc::fail(r.error());
  {
    // The same starting variance as the host-side var in create; the block drops this host copy
    // before the last allocation.
    const std::vector<float> hundred(n, 100.0f);
    if (auto r = g.device->copy_to_device(g.var, hundred.data(), n * sizeof(float)); !r) return hc::fail(r.error());
  }
  if (auto r = alloc(g.excess, n); !r) return hc::fail(r.error());
  return g;
}

}  // namespace

// The opener lives only for this call; a GPU session keeps the device alive through its own shared
// pointer.
hc::Expected<VideoSession> VideoSession::create(std::size_t width, std::size_t height, std::optional<float> fov_deg,
                                                bool force_cpu) {
  auto opener = driver_opener();
  return create(width, height, fov_deg, force_cpu, *opener);
}

// Both sides must be at least 64, which also rules out a division by zero. With a height of 1080,
// 4'200'000 / 1080 gives 3888 as the widest frame accepted.
hc::Expected<VideoSession> VideoSession::create(std::size_t width, std::size_t height, std::optional<float> fov_deg,
                                                bool force_cpu, GpuOpener& opener) {
  // The product is tested by division, so a pair whose product wraps is refused too.
  if (width < 64 || height < 64 || width > 4'200'000 / height) return hc::fail(kDimensionsText);
  const std::size_t n = width * height;
  VideoSession s;
  if (!force_cpu) {
    auto g = start_gpu(opener, n);
    if (g) s.gpu.emplace(std::move(*g));  // a failure's text is dropped: CPU mode
  }
  s.engine = s.gpu ? "cuda" : "cpu";
  // A missing angle becomes 65 and 200 becomes 150. A NaN becomes 10, because fmax returns its
  // other argument.
  s.fov_deg = std::fmin(std::fmax(fov_deg.value_or(65.0f), 10.0f), 150.0f);
  s.width = width;
  s.height = height;
  // Filled in GPU mode too: seed_first_frame takes its pixel count from the size of this mean.
  s.mean.assign(n, 0.0f);
  s.var.assign(n, 100.0f);
  s.excess.assign(n, 0);
  s.visited.assign(n, 0);
  s.shadow = shadowmath::ShadowWatch::create(width, height);
  return s;
}

hc::Expected<void> VideoSession::check_frame_size(std::span<const std::uint8_t> frame) const {
  if (frame.size() == width * height) return {};
  return hc::fail("Frame " + std::to_string(frame.size()) + " octets, attendu " + std::to_string(width * height));
}

void VideoSession::watch_shadow(std::span<const std::uint8_t> frame, float t_ms) {
  shadow.push_frame(frame, static_cast<double>(t_ms));
}

// Works only while frames is 0 and does not advance that count itself, so a further call before it
// moves seeds again.
hc::Expected<void> VideoSession::seed_first_frame(std::span<const std::uint8_t> frame, float t_ms) {
  if (frames != 0) return {};
  t_first_ms = t_ms;
  // Bounds both the read and the write; with a short frame the remaining means keep their earlier
  // values.
  const std::size_t n = std::min(frame.size(), mean.size());
  if (!gpu) {
    for (std::size_t i = 0; i < n; ++i) mean[i] = static_cast<float>(frame[i]);
    return {};
  }
  // The device mean holds floats, so the bytes are widened on the host before the upload. An
  // upload error goes back to the caller, with t_first_ms already set.
  std::vector<float> seed(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
  return gpu->device->copy_to_device(gpu->mean, seed.data(), n * sizeof(float));
}

// Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
// Width, height and engine keep their values, so check_frame_size still expects the old size.
void release_session(VideoSession& s) noexcept {
  s.gpu.reset();
  s.stack.reset();
  for (auto* v : {&s.excess, &s.visited}) std::vector<std::uint8_t>().swap(*v);
  std::vector<std::uint32_t>().swap(s.fill);
  std::vector<float>().swap(s.mean);
  std::vector<float>().swap(s.var);
  std::vector<Track>().swap(s.active);
  std::vector<Track>().swap(s.finished);
  std::vector<std::vector<std::uint8_t>>().swap(s.warmup_frames);
  std::vector<float>().swap(s.warmup_times);
  std::vector<std::uint8_t>().swap(s.recent);
  // held_frame looks up numbers from 0 up, so -1 matches no request and marks the slot as empty.
  s.recent_number.fill(-1);
  s.field = FieldKey{};
  std::vector<std::int16_t>().swap(s.noise_grid);
  std::vector<std::uint8_t>().swap(s.noise_flag);
  std::vector<float>().swap(s.noise_model);
  std::vector<float>().swap(s.noise_scratch);
  s.drift = FieldDrift{};
  s.auth = AuthenticitySamples{};
  s.shadow = shadowmath::ShadowWatch{};
}

}  // namespace video
