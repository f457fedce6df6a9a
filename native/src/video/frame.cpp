// The per-frame steps after the change detection: noise per luminance bin, the shake of the shot
// on a reduced frame, the blobs of changed pixels and the tracks that follow them; and the frame
// call that runs every step in order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "video/video.hpp"

namespace video {

hc::Expected<FrameResult> VideoSession::push_frame(std::span<const std::uint8_t> frame, float t_ms) {
  // 1. Size.
  if (auto r = check_frame_size(frame); !r) return hc::fail(r.error());
  // A time that is not finite would reach every measure of the session (duration, rates, track
  // points): it counts as a frame whose time did not advance.
  const float t = std::isfinite(t_ms) ? t_ms : t_last_ms;
  // 2 to 4. Shadow watch, first-frame seeding, change detection.
  watch_shadow(frame, t);
  if (auto r = seed_first_frame(frame, t); !r) return hc::fail(r.error());
  if (auto r = follow_field(frame); !r) return hc::fail(r.error());
  if (!field.stars.empty()) {
    // The field's place, for the clip's time scale: where it was first measured, and last.
    add_drift_sample(drift, t, {field.total[0] + field.last[0], field.total[1] + field.last[1]});
  }
  if (auto r = detect_change(frame); !r) return hc::fail(r.error());
  // 5 to 7. Samples and stack.
  sample_noise(frame);
  sample_shake(frame);
  stack_frame(frame, t);
  // 8 to 11. Blobs and tracks. The warm-up frames are kept, and examined once the last of them
  // has given the background, so a light in the first frames of a short clip is followed too.
  if (frames < kWarmupFrames) {
    warmup_frames.emplace_back(frame.begin(), frame.end());
    warmup_times.push_back(t);
  }
  // The last frames, for the look along a faint light's line before its first blob.
  const std::size_t n = width * height;
  if (recent.size() != kRecentFrames * n) recent.assign(kRecentFrames * n, 0);
  const std::size_t slot = frames % kRecentFrames;
  std::memcpy(recent.data() + slot * n, frame.data(), n);
  recent_number[slot] = frames;
  recent_t[slot] = t;
  const std::vector<Blob> blobs = frames + 1 == kWarmupFrames ? examine_warmup() : find_blobs();
  follow_tracks(blobs, t);
  // 12, 13.
  t_last_ms = t;
  ++frames;
  FrameResult out;
  const std::size_t shown = std::min(blobs.size(), kOverlayBlobs);
  out.overlay.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) out.overlay.push_back({blobs[i].x, blobs[i].y, blobs[i].flux});
  out.tracks = active.size();
  out.blobs = blobs.size();
  return out;
}

void VideoSession::sample_noise(std::span<const std::uint8_t> f) {
  // q = 4c - (sum of the four neighbours) takes out the frame's smooth background (any local
  // plane exactly), so q measures the pixel's noise: for white noise of deviation s, q has the
  // deviation s sqrt(20), and q^2 / 20 is summed as the pixel's r^2. Sources are found by q and
  // by e, the same contrast against the pixels 3 px away, which sees a faint star or a
  // saturated plateau that the first neighbours share: a grid pixel where either stands 5
  // deviations out (the deviation from the frame's median |q| or |e|), and its grid neighbours
  // 3 px around, are left out, so the bins hold the sensor's noise and not the sources' light.
  const std::size_t w = width;
  const std::size_t gw = width > 4 ? (width - 2) / 3 : 0, gh = height > 4 ? (height - 2) / 3 : 0;
  const std::size_t total = gw * gh;
  if (total == 0) return;
  noise_grid.resize(2 * total);
  std::array<std::uint32_t, 1021> hist_q{}, hist_e{};
  for (std::size_t gy = 0; gy < gh; ++gy) {
    const std::size_t y = 3 * gy + 2;
    const std::uint8_t* row = f.data() + y * w;
    const bool rows_out = y >= 3 && y + 3 < height;
    std::int16_t* out = noise_grid.data() + 2 * gy * gw;
    for (std::size_t gx = 0; gx < gw; ++gx) {
      const std::size_t x = 3 * gx + 2;
      const int c = row[x];
      const int q = 4 * c - (row[x + 1] + row[x - 1] + row[x - w] + row[x + w]);
      const int e = rows_out && x >= 3 && x + 3 < w
                        ? 4 * c - (row[x + 3] + row[x - 3] + row[x - 3 * w] + row[x + 3 * w])
                        : 0;
      out[2 * gx] = static_cast<std::int16_t>(q);
      out[2 * gx + 1] = static_cast<std::int16_t>(e);
      ++hist_q[static_cast<std::size_t>(q < 0 ? -q : q)];
      ++hist_e[static_cast<std::size_t>(e < 0 ? -e : e)];
    }
  }
  // 1.4826 x the median is the deviation; the cut is at least 3 grey levels of the pixel.
  auto cut = [&](const std::array<std::uint32_t, 1021>& hist) {
    std::size_t acc = 0, med = 0;
    for (; med < hist.size(); ++med)
      if ((acc += hist[med]) * 2 > total) break;
    return std::fmax(5.0f * 1.4826f * static_cast<float>(med), 3.0f * std::sqrt(20.0f));
  };
  const float cut_q = cut(hist_q), cut_e = cut(hist_e);
  noise_flag.resize(total);
  for (std::size_t i = 0; i < total; ++i)
    noise_flag[i] = static_cast<float>(std::abs(noise_grid[2 * i])) > cut_q ||
                    static_cast<float>(std::abs(noise_grid[2 * i + 1])) > cut_e;
  std::array<std::uint64_t, 8> q2{}, count{};
  for (std::size_t gy = 0; gy < gh; ++gy) {
    const std::uint8_t* row = f.data() + (3 * gy + 2) * w;
    const std::size_t y0 = gy > 0 ? gy - 1 : 0, y1 = std::min(gy + 1, gh - 1);
    for (std::size_t gx = 0; gx < gw; ++gx) {
      const std::size_t x0 = gx > 0 ? gx - 1 : 0, x1 = std::min(gx + 1, gw - 1);
      bool near_source = false;
      for (std::size_t yy = y0; yy <= y1 && !near_source; ++yy)
        for (std::size_t xx = x0; xx <= x1; ++xx) near_source |= noise_flag[yy * gw + xx] != 0;
      if (near_source) continue;
      const int q = noise_grid[2 * (gy * gw + gx)];
      const int c = row[3 * gx + 2];
      q2[c >> 5] += static_cast<std::uint64_t>(q * q);
      ++count[c >> 5];
    }
  }
  for (std::size_t b = 0; b < 8; ++b) {
    auth.noise_sumsq[b] += static_cast<double>(q2[b]) / 20.0;
    auth.noise_count[b] += count[b];
  }
}

std::vector<std::uint8_t> reduce_frame(std::span<const std::uint8_t> f, std::size_t width, std::size_t height) {
  const std::size_t sw = width >> 2, sh = height >> 2;
  std::vector<std::uint8_t> small(sw * sh);
  for (std::size_t sy = 0; sy < sh; ++sy) {
    const std::uint8_t* r0 = f.data() + 4 * sy * width;
    const std::uint8_t* r2 = r0 + 2 * width;
    for (std::size_t sx = 0; sx < sw; ++sx) {
      const std::size_t x = 4 * sx;
      small[sy * sw + sx] = static_cast<std::uint8_t>((r0[x] + r0[x + 2] + r2[x] + r2[x + 2]) >> 2);
    }
  }
  return small;
}

std::uint64_t shift_score(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur, std::size_t sw,
                          std::size_t sh, int dx, int dy) {
  std::uint64_t S = 0, N = 0;
  for (std::size_t y = 6; y + 6 < sh; y += 3) {
    const std::uint8_t* p = prev.data() + y * sw;
    const std::uint8_t* c = cur.data() + static_cast<std::ptrdiff_t>(y * sw) + static_cast<std::ptrdiff_t>(dy) * static_cast<std::ptrdiff_t>(sw) + dx;
    for (std::size_t x = 6; x + 6 < sw; x += 3) {
      const int d = static_cast<int>(p[x]) - static_cast<int>(c[x]);
      S += static_cast<std::uint64_t>(d < 0 ? -d : d);
      ++N;
    }
  }
  if (N == 0) return std::numeric_limits<std::uint64_t>::max();
  return 1000 * S / N;
}

std::uint64_t frame_sad(std::span<const std::uint8_t> prev, std::span<const std::uint8_t> cur, std::size_t sw,
                        std::size_t sh) {
  return shift_score(prev, cur, sw, sh, 0, 0);
}

bool repeats_previous(std::uint64_t zero_score, float noise_sigma) {
  if (zero_score >= kSameFrameScore) return false;
  if (!(noise_sigma > 0.0f)) return true;
  return static_cast<float>(zero_score) < kSameFrameNoiseShare * kReducedNoiseScore * noise_sigma;
}

namespace {
// The least share by which the best shift must beat the typical one.
constexpr double kShakeMinContrast = 0.10;
}  // namespace

void VideoSession::sample_shake(std::span<const std::uint8_t> frame) {
  const std::size_t sw = width >> 2, sh = height >> 2;
  std::vector<std::uint8_t> small = reduce_frame(frame, width, height);
  if (!auth.prev_small.empty() && auth.small_w == sw && auth.prev_small.size() == small.size()) {
    const std::uint64_t zero = frame_sad(auth.prev_small, small, sw, sh);
    std::uint64_t best = zero;
    int bx = 0, by = 0;
    std::array<std::uint64_t, 81> score{};
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        const std::uint64_t s = dx == 0 && dy == 0 ? zero : shift_score(auth.prev_small, small, sw, sh, dx, dy);
        score[static_cast<std::size_t>((dy + 4) * 9 + dx + 4)] = s;
        if (s < best) best = s, bx = dx, by = dy;
      }
    ++auth.compared_frames;
    // The best shift means something only where the picture has enough structure (stars,
    // edges) for a wrong shift to cost: it must beat the typical shift clearly, and every shift
    // two steps or more away from it by half as much. On noise alone every shift scores alike,
    // and along a smooth gradient the shifts across it tie: the best is then chance, and the
    // pair gives no shift.
    std::uint64_t runner_up = std::numeric_limits<std::uint64_t>::max();
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx)
        if (std::max(std::abs(dx - bx), std::abs(dy - by)) >= 2)
          runner_up = std::min(runner_up, score[static_cast<std::size_t>((dy + 4) * 9 + dx + 4)]);
    std::array<std::uint64_t, 81> sorted = score;
    std::nth_element(sorted.begin(), sorted.begin() + 40, sorted.end());
    const double typical = static_cast<double>(sorted[40]);
    const double gain = typical - static_cast<double>(best);
    const bool structured = typical > 0 && gain >= kShakeMinContrast * typical &&
                            static_cast<double>(runner_up) - static_cast<double>(best) >= 0.5 * gain;
    // Frames compared before the camera's noise is measured count by the fixed bound and are
    // judged again once it is: a still sky gives no repeats on its first frames either.
    if (noise_sigma > 0.0f && !auth.unjudged.empty()) {
      for (const auto& [z, st] : auth.unjudged) {
        if (repeats_previous(z, noise_sigma)) continue;
        --auth.same_frames;
        if (!st) ++auth.flat_frames;
        else auth.shake.push_back({0.0f, 0.0f});
      }
      auth.unjudged.clear();
    }
    if (bx == 0 && by == 0 && repeats_previous(zero, noise_sigma)) {
      ++auth.same_frames;
      if (!(noise_sigma > 0.0f)) auth.unjudged.push_back({zero, structured});
    } else if (!structured) {
      ++auth.flat_frames;
    } else {
      auth.shake.push_back({static_cast<float>(bx), static_cast<float>(by)});
    }
  }
  auth.prev_small = std::move(small);
  auth.small_w = sw;
  auth.small_h = sh;
}

std::vector<Blob> VideoSession::find_blobs() {
  if (frames < kWarmupFrames) return {};
  return blobs_in(excess, blob_min_flux(rule));
}

std::vector<std::uint8_t> warmup_background(std::span<const std::vector<std::uint8_t>> frames, std::size_t n,
                                            std::vector<float>& sigma) {
  std::vector<std::uint8_t> bg(n, 0);
  sigma.assign(n, 3.0f);
  const std::size_t F = frames.size();
  if (F == 0) return bg;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<int> v(F), dev(F);
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      for (std::size_t k = 0; k < F; ++k) v[k] = frames[k].size() > i ? frames[k][i] : 0;
      auto mid = v.begin() + static_cast<std::ptrdiff_t>(F / 2);
      std::nth_element(v.begin(), mid, v.end());
      const int m = *mid;
      for (std::size_t k = 0; k < F; ++k) dev[k] = std::abs(v[k] - m);
      auto dmid = dev.begin() + static_cast<std::ptrdiff_t>(F / 2);
      std::nth_element(dev.begin(), dmid, dev.end());
      bg[i] = static_cast<std::uint8_t>(m);
      sigma[i] = 1.4826f * static_cast<float>(*dmid);
    }
  });
  return bg;
}

std::vector<std::vector<Blob>> VideoSession::warmup_blobs(std::vector<float>* spread) {
  const std::size_t n = width * height, F = warmup_frames.size();
  std::vector<float> sigma;
  const std::vector<std::uint8_t> bg = warmup_background(warmup_frames, n, sigma);
  if (spread) *spread = sigma;
  // The frame's typical spread is a floor under every pixel's own: a pixel whose few values
  // happen to agree must not turn ordinary noise into lights.
  std::vector<float> sorted(sigma);
  auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), mid, sorted.end());
  const float floor = std::fmax(*mid, 3.0f);
  // Which frames raise each pixel, one bit per kept frame (at most 15).
  std::vector<std::uint16_t> raised(n, 0);
  for (std::size_t k = 0; k < F; ++k) {
    const std::vector<std::uint8_t>& f = warmup_frames[k];
    for (std::size_t i = 0; i < n && i < f.size(); ++i) {
      const float d = static_cast<float>(f[i]) - static_cast<float>(bg[i]);
      if (d > kK * std::fmax(sigma[i], floor) && d > kMinDelta) raised[i] |= static_cast<std::uint16_t>(1u << k);
    }
  }
  // A mover crosses a pixel once, so the pixel rises in one run of frames; a pixel that rises,
  // falls back and rises again flickers (a clock overlay, a blinking lamp, compression) and is
  // not examined. As in the running model, which takes a rise into its variance at once, only
  // the first frame of the run counts: a light that stays (a digit that changed, a lamp turned
  // off later) is not a mover in every frame it lasts.
  for (auto& m : raised) {
    const unsigned onsets = static_cast<unsigned>(m & ~(m << 1)) & 0xFFFFu;
    m = std::popcount(onsets) == 1 ? static_cast<std::uint16_t>(onsets) : std::uint16_t{0};
  }
  std::vector<std::uint8_t> ex(n, 0);
  std::vector<std::vector<Blob>> lists;
  for (std::size_t k = 0; k < F; ++k) {
    const std::vector<std::uint8_t>& f = warmup_frames[k];
    for (std::size_t i = 0; i < n && i < f.size(); ++i) {
      const float d = static_cast<float>(f[i]) - static_cast<float>(bg[i]);
      ex[i] = (raised[i] >> k) & 1u ? static_cast<std::uint8_t>(std::fmin(d, 255.0f)) : 0;
    }
    lists.push_back(blobs_in(ex));
  }
  return lists;
}

void VideoSession::follow_warmup(const std::vector<std::vector<Blob>>& lists, std::size_t count) {
  const std::uint32_t real_frames = frames;
  const float real_last = t_last_ms;
  for (std::size_t k = 0; k < count && k < lists.size() && k < warmup_times.size(); ++k) {
    // Replayed at its own time, as if it were being pushed now.
    frames = static_cast<std::uint32_t>(k);
    t_last_ms = k > 0 ? warmup_times[k - 1] : warmup_times[0];
    follow_tracks(lists[k], warmup_times[k]);
  }
  frames = real_frames;
  t_last_ms = real_last;
}

std::vector<Blob> VideoSession::examine_warmup() {
  std::vector<float> spread;
  std::vector<std::vector<Blob>> lists = warmup_blobs(&spread);
  // The running variance began at a guess (100) that takes the model some 70 frames to forget,
  // blind all that time to a light a quiet camera shows plainly: once the camera's noise is
  // measured, each pixel starts from what the warm-up measured of it, never under that noise.
  if (noise_sigma > 0.0f && spread.size() == width * height) {
    const float floor = noise_sigma * noise_sigma;
    for (float& v : spread) v = std::fmax(v * v, floor);
    if (!gpu) var.swap(spread);
    else (void)gpu->device->copy_to_device(gpu->var, spread.data(), spread.size() * sizeof(float));  // a broken device fails the next frame
  }
  // The current frame's blobs are followed by the caller.
  if (!lists.empty()) follow_warmup(lists, lists.size() - 1);
  std::vector<std::vector<std::uint8_t>>().swap(warmup_frames);
  std::vector<float>().swap(warmup_times);
  return lists.empty() ? std::vector<Blob>{} : std::move(lists.back());
}

namespace {

// Past this many groups a frame is sparkling, not streaked: no pieces are joined.
constexpr std::size_t kMaxJoinedPieces = 256;

// The eigenvalues (largest first) of a 2 x 2 covariance and the angle of the first's axis.
std::array<float, 3> principal_axes(float cxx, float cyy, float cxy) {
  const float half = 0.5f * (cxx + cyy), root = std::sqrt(std::fmax(0.25f * (cxx - cyy) * (cxx - cyy) + cxy * cxy, 0.0f));
  return {half + root, std::fmax(half - root, 0.0f), 0.5f * std::atan2(2.0f * cxy, cxx - cyy)};
}

// A faint streak crosses the threshold in pieces where the noise dips: pieces drawn along one
// line (each 1.5 times longer than wide along it and its own axis within 20 degrees of it, one
// of them a streak's 6 px), each at most 1.5 px from the line of both, the line of both no
// wider than the wider piece (its spread across by 0.25 px^2 at most), with a gap along it no
// longer than the shorter piece (and 3 px at least), are one group. Round specks never join;
// pieces side by side widen the line.
void join_streak_pieces(std::vector<BlobPiece>& p) {
  auto half_extent = [](const BlobPiece& q, float ux, float uy) {
    return std::sqrt(3.0f * std::fmax(ux * ux * q.cxx + 2.0f * ux * uy * q.cxy + uy * uy * q.cyy, 0.0f));
  };
  // Passes until one joins nothing: a piece that grew is tried again against the pieces before
  // it, so the groups do not depend on the order the pieces were found in.
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < p.size(); ++i)
      for (std::size_t j = i + 1; j < p.size(); ++j) {
        const BlobPiece &a = p[i], &b = p[j];
        const float dx = b.x - a.x, dy = b.y - a.y, d = std::hypot(dx, dy);
        const float ra = half_extent(a, 1, 0) + half_extent(a, 0, 1), rb = half_extent(b, 1, 0) + half_extent(b, 0, 1);
        if (!(d > 0.0f) || d > ra + rb + std::fmax(3.0f, 2.0f * std::fmin(ra, rb))) continue;
        const float F = a.F + b.F, wa = a.F / F, wb = b.F / F;
        const float x = wa * a.x + wb * b.x, y = wa * a.y + wb * b.y;
        const float cxx = wa * (a.cxx + (a.x - x) * (a.x - x)) + wb * (b.cxx + (b.x - x) * (b.x - x));
        const float cyy = wa * (a.cyy + (a.y - y) * (a.y - y)) + wb * (b.cyy + (b.y - y) * (b.y - y));
        const float cxy = wa * (a.cxy + (a.x - x) * (a.y - y)) + wb * (b.cxy + (b.x - x) * (b.y - y));
        const std::array<float, 3> axes = principal_axes(cxx, cyy, cxy);
        const float l2 = axes[1], ux = std::cos(axes[2]), uy = std::sin(axes[2]);
        // Both on the joint line, the line no wider than the wider piece across it.
        if (std::fabs(-(a.x - x) * uy + (a.y - y) * ux) > 1.5f || std::fabs(-(b.x - x) * uy + (b.y - y) * ux) > 1.5f) continue;
        auto across = [&](const BlobPiece& q) { return uy * uy * q.cxx - 2.0f * ux * uy * q.cxy + ux * ux * q.cyy; };
        if (l2 > std::fmax(across(a), across(b)) + 0.25f) continue;
        // Both drawn along the line (1.5 times longer than wide), one of them a streak's length.
        const float ha = half_extent(a, ux, uy), hb = half_extent(b, ux, uy);
        if (ha * ha < 2.25f * 3.0f * across(a) || hb * hb < 2.25f * 3.0f * across(b)) continue;
        if (2.0f * std::fmax(ha, hb) < kStreakMinLength) continue;
        // and each along its own main axis within 20 degrees.
        auto aligned = [&](const BlobPiece& q) {
          const std::array<float, 3> own = principal_axes(q.cxx, q.cyy, q.cxy);
          return std::fabs(std::cos(own[2]) * ux + std::sin(own[2]) * uy) >= 0.94f;
        };
        if (!aligned(a) || !aligned(b)) continue;
        const float gap = std::fabs(dx * ux + dy * uy) - ha - hb;
        if (gap > std::fmax(3.0f, 2.0f * std::fmin(ha, hb))) continue;
        // The joined piece is tried again against every later one.
        p[i] = {F, x, y, cxx, cyy, cxy};
        p.erase(p.begin() + static_cast<std::ptrdiff_t>(j));
        j = i;
        joined = true;
      }
  }
}

}  // namespace

std::vector<Blob> VideoSession::blobs_in(std::span<const std::uint8_t> excess_map, float min_flux) {
  std::vector<Blob> blobs;
  pieces.clear();
  const std::size_t n = std::min(width * height, excess_map.size());
  std::fill(visited.begin(), visited.end(), 0);
  const std::uint8_t* ex = excess_map.data();
  std::uint8_t* vis = visited.data();
  const std::size_t w = width, h = height;
  for (std::size_t i = 0; i < n; ++i) {
    // Zero runs are skipped eight pixels at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, ex + i, 8);
      if (word) break;
      i += 8;
    }
    if (i >= n) break;
    if (!ex[i] || vis[i]) continue;
    // The fill: an explicit last-in-first-out stack, so a frame-wide group never reaches the call
    // stack. Sums in 32-bit floats, in pop order.
    std::uint32_t count = 0;
    float F = 0, Sx = 0, Sy = 0;
    // The second moments about the first pixel, so the sums stay small.
    const float ox = static_cast<float>(i % w), oy = static_cast<float>(i / w);
    float Qxx = 0, Qyy = 0, Qxy = 0;
    fill.clear();
    vis[i] = 1;
    fill.push_back(static_cast<std::uint32_t>(i));
    while (!fill.empty()) {
      const std::uint32_t p = fill.back();
      fill.pop_back();
      const std::size_t x = p % w, y = p / w;
      const float e = ex[p];
      ++count;
      F += e;
      Sx += e * static_cast<float>(x);
      Sy += e * static_cast<float>(y);
      const float rx = static_cast<float>(x) - ox, ry = static_cast<float>(y) - oy;
      Qxx += e * rx * rx;
      Qyy += e * ry * ry;
      Qxy += e * rx * ry;
      auto visit = [&](std::uint32_t q) {
        if (ex[q] && !vis[q]) {
          vis[q] = 1;
          fill.push_back(q);
        }
      };
      if (x > 0) visit(p - 1);
      if (x + 1 < w) visit(p + 1);
      if (y > 0) visit(p - static_cast<std::uint32_t>(w));
      if (y + 1 < h) visit(p + static_cast<std::uint32_t>(w));
    }
    if (count >= 2) {
      const float div = std::fmax(F, 0.000001f);
      const float x = Sx / div, y = Sy / div, mx = x - ox, my = y - oy;
      pieces.push_back({F, x, y, Qxx / div - mx * mx, Qyy / div - my * my, Qxy / div - mx * my});
    }
  }
  if (pieces.size() <= kMaxJoinedPieces) join_streak_pieces(pieces);
  for (const BlobPiece& q : pieces) {
    if (!(q.F > min_flux)) continue;
    Blob B{q.x, q.y, q.F};
    // The spread along and across the main axis (the eigenvalues of the covariance).
    const auto [l1, l2, th] = principal_axes(q.cxx, q.cyy, q.cxy);
    B.spread = std::sqrt(l2);
    const float len = std::sqrt(std::fmax(12.0f * (l1 - l2), 0.0f));
    if (len >= kStreakMinLength && l1 >= kStreakMinAspect * kStreakMinAspect * std::fmax(l2, 0.25f)) {
      B.len = len, B.ax = std::cos(th), B.ay = std::sin(th), B.wid = std::sqrt(l2);
    }
    blobs.push_back(B);
  }
  if (blobs.size() > kMaxBlobs) {
    std::stable_sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.flux > b.flux; });
    blobs.resize(kMaxBlobs);
  }
  return blobs;
}

void VideoSession::follow_tracks(const std::vector<Blob>& blobs, float t_ms) {
  // 9. Association. A track is predicted from its last point over the time since that point
  // (frames it missed included); its gate is one frame's: a track that lost its light does not
  // widen its reach frame after frame, where a sparkling sky would always offer it a speck.
  const float dt = frames == 0 ? 33.0f : std::fmax(t_ms - t_last_ms, 1.0f);
  const float quarter_width = 0.25f * static_cast<float>(width);
  const std::size_t none = blobs.size();
  struct Reach {
    float px, py, gate, el;  // the prediction, its gate (px) and the time since the last point (ms)
    bool streak = false;     // its guess was a streak's along its axis
    bool light_last = false; // its last point is its light's (light_line_points)
  };
  std::vector<Reach> reach(active.size());
  for (std::size_t i = 0; i < active.size(); ++i) {
    const Track& tr = active[i];
    const float el = std::fmax(t_ms - tr.points.back()[0], dt);
    const float g = std::sqrt(tr.vx * tr.vx + tr.vy * tr.vy) * dt * 1.6f + kYoungGatePx;
    reach[i] = {tr.points.back()[1] + tr.vx * el, tr.points.back()[2] + tr.vy * el,
                std::isnan(g) ? quarter_width : std::fmin(g, quarter_width), el, false, false};
    const std::size_t k = tr.points.size();
    if (k <= 64) {
      const bool last = (tr.streaks >> (k - 1)) & 1u;
      reach[i].light_last = last || (std::popcount(tr.streaks) >= 2 && ((light_line_points(tr) >> (k - 1)) & 1u));
    }
  }
  auto distance2 = [&](std::size_t i, std::size_t b) {
    const float dx = blobs[b].x - reach[i].px, dy = blobs[b].y - reach[i].py;
    return dx * dx + dy * dy;
  };
  // 9a. A confirmed track (a third point or more: its motion was predicted and met) holds one
  // blob at most and a blob belongs to one of them at most, the best fit over all their pairs
  // first (the distance over the gate): a light stays with the track that predicted it, and no
  // track met only once or twice can take it. Ties go to the older track, then the earlier blob.
  struct Pair {
    float fit;
    std::uint32_t id;
    std::size_t track, blob;
  };
  //     A streak is drawn along its own motion: a track reaches it only along its line (2 px +
  //     a tenth of the step off it), so a chain of specks does not take a fast meteor's streak.
  //     A track whose last point was its light's (a streak along its motion, or a round blob
  //     in the segment the light drew: light_line_points), moving further in a frame than
  //     a young track's gate (18 px), is a fast light: it reaches a round blob (its faint tail)
  //     within two frames, on its line of motion only, by the same measure, and ahead of its
  //     last point by a quarter of its motion since then at least (a light that moved on is not
  //     where it stood; its faint tail begins where its last streak ended), so the specks of
  //     a sparkling sky around its wide gate, or along its line later, do not take it on after
  //     its light. A slower one keeps its gate (a fireball's fragments stray around it).
  auto on_line = [&](std::size_t i, const Blob& B) {
    const Track& tr = active[i];
    const float dx = B.x - tr.points.back()[1], dy = B.y - tr.points.back()[2];
    if (B.len > 0.0f) return std::fabs(dx * B.ay - dy * B.ax) <= 2.0f + 0.1f * std::fabs(dx * B.ax + dy * B.ay);
    const std::size_t k = tr.points.size();
    const float v = std::hypot(tr.vx, tr.vy);
    if (k > 64 || !reach[i].light_last || !(v * dt > kYoungGatePx)) return true;
    if (reach[i].el > 2.5f * dt) return false;
    const float ux = tr.vx / v, uy = tr.vy / v, along = dx * ux + dy * uy;
    if (!(along >= 0.25f * v * reach[i].el)) return false;
    return std::fabs(dx * uy - dy * ux) <= 2.0f + 0.1f * along;
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (active[i].points.size() < 3) continue;
    const float g2 = reach[i].gate * reach[i].gate;
    for (std::size_t b = 0; b < blobs.size(); ++b)
      if (const float d2 = distance2(i, b); d2 < g2 && on_line(i, blobs[b]))
        pairs.push_back({std::sqrt(d2) / reach[i].gate, active[i].id, i, b});
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.fit != b.fit) return a.fit < b.fit;
    if (a.id != b.id) return a.id < b.id;
    return a.blob < b.blob;
  });
  std::vector<char> held(blobs.size(), 0);
  std::vector<std::size_t> hit(active.size(), none);
  for (const Pair& p : pairs) {
    if (held[p.blob] || hit[p.track] != none) continue;
    held[p.blob] = 1;
    hit[p.track] = p.blob;
  }
  // 9b. A young track's step is a guess (its first from no motion at all): it takes the nearest
  // blob left in its gate (the earlier at equal distance), young tracks may take the same one,
  // and that blob still starts a track of its own. The next frames' predictions keep the guess
  // that was right; an exclusive guess would let a speck met nearby take a new light's second
  // point from it, and the light would be lost in a sparkling sky.
  //     A track seen once on a streak (a fast light drawn along its motion during the exposure)
  //     looks first along the streak's axis, either way, up to the fastest meteor's step, for a
  //     streak like its own: as long (within a factor 2), on the same axis (within 20 degrees)
  //     and on its line (2 px + a tenth of the distance off it). Specks are round: a sparkling
  //     sky offers no such guess, and the next point still decides as for any guess.
  const float streak_reach = std::fmin(kMaxMeteorDegPerS / fov_deg * static_cast<float>(width) * dt / 1000.0f, quarter_width);
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (active[i].points.size() >= 3) continue;
    const Track& tr = active[i];
    if (tr.points.size() == 1 && tr.len > 0.0f) {
      float best = std::numeric_limits<float>::infinity();
      for (std::size_t b = 0; b < blobs.size(); ++b) {
        const Blob& B = blobs[b];
        if (held[b] || B.len <= 0.0f || B.len > 2.0f * tr.len || 2.0f * B.len < tr.len) continue;
        if (std::fabs(B.ax * tr.ax + B.ay * tr.ay) < 0.94f) continue;
        const float dx = B.x - tr.points.back()[1], dy = B.y - tr.points.back()[2];
        const float along = std::fabs(dx * tr.ax + dy * tr.ay), across = std::fabs(dx * tr.ay - dy * tr.ax);
        if (along < 0.5f * std::fmin(B.len, tr.len) || along > streak_reach || across > 2.0f + 0.1f * along) continue;
        // Nearest to one streak's length away (the exposure is most of the frame's time).
        const float miss = std::fabs(along - 0.5f * (B.len + tr.len)) + across;
        if (miss < best) best = miss, hit[i] = b;
      }
      if (hit[i] != none) {
        reach[i].streak = true;
        continue;
      }
    }
    float best_d2 = reach[i].gate * reach[i].gate;
    for (std::size_t b = 0; b < blobs.size(); ++b) {
      if (held[b]) continue;
      const float d2 = distance2(i, b);
      if (d2 < best_d2) hit[i] = b, best_d2 = d2;
    }
  }
  // Whether blob B is a streak along a step (sx, sy) made in el ms: on its axis within 20
  // degrees, and no longer than 1.6 times a frame's share of the step. It may be much shorter:
  // a light that begins or ends during the exposure draws part of its step, and a faint one
  // shows where it stands above the noise.
  auto along_step = [&](float len, float ax, float ay, float sx, float sy, float el) {
    const float step = std::hypot(sx, sy);
    if (len <= 0.0f || !(step > 0.0f)) return false;
    const float per_frame = step * std::fmin(dt / el, 1.0f);
    return std::fabs(ax * sx + ay * sy) >= 0.94f * step && len <= 1.6f * per_frame;
  };
  for (std::size_t i = 0; i < active.size(); ++i) {
    Track& tr = active[i];
    if (hit[i] == none) {
      // A faint light's end: the frame after a steady line of streaks may show it along its line.
      if (!confirm_after(tr, static_cast<std::int64_t>(frames), t_ms)) {
        // A slow one's blur summed at its place may show it where no pixel rose far enough.
        look_at_slow_light(tr, static_cast<std::int64_t>(frames), t_ms);
        ++tr.misses;
      }
      continue;
    }
    const Blob& B = blobs[hit[i]];
    const float lx = tr.points.back()[1], ly = tr.points.back()[2], el = reach[i].el;
    // The measured step runs from the last point, not from the prediction. A streak's guess is
    // its whole motion so far.
    const float sx = B.x - lx, sy = B.y - ly;
    if (reach[i].streak) {
      tr.vx = sx / el, tr.vy = sy / el;
    } else {
      tr.vx = 0.5f * sx / el + 0.5f * tr.vx;
      tr.vy = 0.5f * sy / el + 0.5f * tr.vy;
    }
    const std::size_t k = tr.points.size();
    if (k == 1 && along_step(tr.len, tr.ax, tr.ay, sx, sy, el)) tr.streaks |= 1u;
    if (k < 64 && along_step(B.len, B.ax, B.ay, sx, sy, el)) tr.streaks |= std::uint64_t{1} << k;
    tr.ax = B.ax, tr.ay = B.ay, tr.len = B.len, tr.wid = B.wid, tr.spread = B.spread;
    tr.misses = 0;
    tr.points.push_back({t_ms, B.x, B.y, B.flux});
    // A faint light's start: the frames before a steady line of streaks may show it along its line.
    if (tr.points.size() == 3 && !tr.looked_back) confirm_before(tr);
  }
  // 10. Retirement at the 11th miss: the last track moves into the freed place and is examined
  // there next.
  for (std::size_t i = 0; i < active.size();) {
    if (active[i].misses < kRetireMisses) {
      ++i;
      continue;
    }
    Track gone = std::move(active[i]);
    if (i + 1 != active.size()) active[i] = std::move(active.back());
    active.pop_back();
    if (kept_track(gone)) finished.push_back(std::move(gone));
  }
  // 11. Every blob that no confirmed track holds starts a track.
  for (std::size_t b = 0; b < blobs.size(); ++b) {
    if (held[b]) continue;
    Track tr;
    tr.points.push_back({t_ms, blobs[b].x, blobs[b].y, blobs[b].flux});
    tr.id = next_track_id++;
    tr.ax = blobs[b].ax, tr.ay = blobs[b].ay, tr.len = blobs[b].len, tr.wid = blobs[b].wid, tr.spread = blobs[b].spread;
    active.push_back(std::move(tr));
  }
}

}  // namespace video
