// CPU stage path: sigma-clipped tile background and noise, background subtraction, separable
// Gaussian matched filter, SNR map and mask, histogram and box-mean previews, on all cores.
// Pixel arithmetic in single precision; tile sums in double. Every work item's arithmetic is
// fixed and the two reductions (integer counts, maximum) are order-free, so the result does not
// depend on the number of workers or on how the pool splits the ranges.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "pipeline/pipeline.hpp"
#include "platform/numbers.hpp"

namespace pipeline {

namespace {

using Range = tbb::blocked_range<std::size_t>;

}  // namespace

// The per-pixel row loops get an AVX2 twin chosen at load time: the same IEEE operations in the
// same order (no fused multiply-add), so both give the same bits.
#define HC_ROW_LOOP __attribute__((target_clones("avx2", "default")))

namespace {

// Interpolation terms along one axis for every pixel coordinate p: the clamped lower and upper
// tile indices and the fraction f with its complement g = 1 - f, exactly as
// interpolate_tile_grid computes them for the coordinate p converted to single.
struct AxisTable {
  std::vector<std::uint32_t> i0, i1;
  std::vector<float> f, g;
};

AxisTable axis_table(std::uint64_t n, std::uint64_t tiles, std::uint64_t tile) {
  AxisTable a;
  a.i0.resize(n);
  a.i1.resize(n);
  a.f.resize(n);
  a.g.resize(n);
  const float t = static_cast<float>(tile);
  const std::int64_t hi = static_cast<std::int64_t>(tiles) - 1;
  for (std::uint64_t p = 0; p < n; ++p) {
    const float gp = static_cast<float>(p) / t - 0.5f;
    const std::int64_t ip = hc::saturate_cast<std::int64_t>(std::floor(gp));
    const float f = gp - static_cast<float>(ip);
    a.i0[p] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ip, 0, hi));
    a.i1[p] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ip + 1, 0, hi));
    a.f[p] = f;
    a.g[p] = 1.0f - f;
  }
  return a;
}

// The background's table along one axis: the same terms as axis_table except on the
// segment before a narrower last tile's own centre (background_axis); the coordinates [0, a)
// and [b, n) lie beyond the outermost centres of an axis of at least three tiles, where the
// background is continued (interpolate_background).
struct BackgroundTable {
  AxisTable axis;
  std::uint64_t a = 0, b = 0;
  std::vector<BackgroundAxis> terms;  // background_axis of every coordinate
};

BackgroundTable background_table(std::uint64_t n, std::uint64_t tiles, std::uint64_t tile) {
  BackgroundTable t;
  t.axis = axis_table(n, tiles, tile);
  t.b = n;
  t.terms.resize(n);
  bool in_left = true;
  for (std::uint64_t p = 0; p < n; ++p) {
    const BackgroundAxis a = t.terms[p] = background_axis(static_cast<float>(p), n, tiles, tile);
    if (a.side < 0 && in_left) t.a = p + 1;
    if (a.side >= 0) in_left = false;
    if (a.side > 0 && t.b == n) t.b = p;
    t.axis.i0[p] = static_cast<std::uint32_t>(a.i0);
    t.axis.i1[p] = static_cast<std::uint32_t>(a.i1);
    t.axis.f[p] = a.f;
    t.axis.g[p] = 1.0f - a.f;
  }
  return t;
}

// The column halves of the bilinear formula for every tile row r and column x:
// lo[r][x] = G(c0, r) * (1 - fx) and hi[r][x] = G(c1, r) * fx. A pixel's value is then
// lo[r0]*(1-fy) + hi[r0]*(1-fy) + lo[r1]*fy + hi[r1]*fy, the same products in the same order.
struct GridRows {
  std::vector<float> lo, hi;
  std::uint64_t width = 0;
};

GridRows grid_rows(const std::vector<float>& grid, std::uint64_t tiles_x, std::uint64_t tiles_y,
                   const AxisTable& cols) {
  GridRows g;
  g.width = cols.f.size();
  g.lo.resize(tiles_y * g.width);
  g.hi.resize(tiles_y * g.width);
  for (std::uint64_t r = 0; r < tiles_y; ++r) {
    const float* row = grid.data() + r * tiles_x;
    float* lo = g.lo.data() + r * g.width;
    float* hi = g.hi.data() + r * g.width;
    for (std::uint64_t x = 0; x < g.width; ++x) {
      lo[x] = row[cols.i0[x]] * cols.g[x];
      hi[x] = row[cols.i1[x]] * cols.f[x];
    }
  }
  return g;
}

inline void grid_row_values(const GridRows& g, const AxisTable& rows, std::uint64_t y, float* out) {
  const std::uint64_t w = g.width;
  const float* lo0 = g.lo.data() + rows.i0[y] * w;
  const float* hi0 = g.hi.data() + rows.i0[y] * w;
  const float* lo1 = g.lo.data() + rows.i1[y] * w;
  const float* hi1 = g.hi.data() + rows.i1[y] * w;
  const float fy = rows.f[y], gy = rows.g[y];
  for (std::uint64_t x = 0; x < w; ++x) out[x] = lo0[x] * gy + hi0[x] * gy + lo1[x] * fy + hi1[x] * fy;
}

// The background row: the table's bilinear values, with the pixels beyond the outermost tile
// centres taken from interpolate_background.
struct BackgroundModel {
  const GridRows* rows_table;
  const BackgroundTable* cols;
  const BackgroundTable* rows;
  std::span<const float> grid;
  std::uint64_t tiles_x, tiles_y;
  float lo, hi;
};

inline void background_row_values(const BackgroundModel& m, std::uint64_t y, float* out) {
  grid_row_values(*m.rows_table, m.rows->axis, y, out);
  const std::uint64_t w = m.rows_table->width;
  const BackgroundAxis& ay = m.rows->terms[y];
  auto fix = [&](std::uint64_t x) {
    out[x] = background_at(m.grid, m.tiles_x, m.tiles_y, m.cols->terms[x], ay, m.lo, m.hi);
  };
  if (y < m.rows->a || y >= m.rows->b) {
    for (std::uint64_t x = 0; x < w; ++x) fix(x);
    return;
  }
  for (std::uint64_t x = 0; x < m.cols->a; ++x) fix(x);
  for (std::uint64_t x = m.cols->b; x < w; ++x) fix(x);
}

struct TileMoments {
  double s1 = 0.0, s2 = 0.0;
  std::uint64_t n = 0;
};

// mean = S1/n, variance = S2/n - mean^2 in double; s = sqrt(max(variance, 1e-12)).
void moments_to_stats(const TileMoments& t, float& m, float& s) {
  const double n = static_cast<double>(t.n);
  const double mean = t.s1 / n;
  const double var = t.s2 / n - mean * mean;
  m = static_cast<float>(mean);
  s = static_cast<float>(std::sqrt(std::fmax(var, 1e-12)));
}

}  // namespace

// One tile: three passes (all pixels, then twice the pixels within 3 sigma of the mean). With
// `at_top`, the first pass also counts the pixels at or above `top` into it.
static void tile_stats_cpu(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                    std::uint64_t tile, std::uint64_t tx, std::uint64_t ty, float& mean_out,
                    float& sigma_out, float top = 0.0f, std::uint64_t* at_top = nullptr) {
  const std::uint64_t xa = tx * tile, xb = std::min(width, xa + tile);
  const std::uint64_t ya = ty * tile, yb = std::min(height, ya + tile);
  TileMoments all;
  std::uint64_t topped = 0;
  for (std::uint64_t y = ya; y < yb; ++y) {
    const float* row = frame.data() + y * width;
    if (at_top != nullptr)
      for (std::uint64_t x = xa; x < xb; ++x) topped += row[x] >= top ? 1 : 0;
    for (std::uint64_t x = xa; x < xb; ++x) {
      if (!std::isfinite(row[x])) continue;  // blank pixels are no sky
      const double v = row[x];
      all.s1 += v;
      all.s2 += v * v;
      ++all.n;
    }
  }
  if (at_top != nullptr) *at_top = topped;
  if (all.n == 0) {
    mean_out = 0.0f;
    sigma_out = 0.000001f;
    return;
  }
  float m = 0.0f, s = 0.0f;
  moments_to_stats(all, m, s);
  float t = 3.0f * s;
  for (int pass = 0; pass < 2; ++pass) {
    TileMoments sel;
    for (std::uint64_t y = ya; y < yb; ++y) {
      const float* row = frame.data() + y * width;
      for (std::uint64_t x = xa; x < xb; ++x) {
        const float v = row[x];
        if (std::fabs(v - m) < t) {  // never true for a value that is not finite
          const double d = v;
          sel.s1 += d;
          sel.s2 += d * d;
          ++sel.n;
        }
      }
    }
    if (sel.n > 0) {
      moments_to_stats(sel, m, s);
      t = 3.0f * s;
    }
  }
  mean_out = m;
  sigma_out = std::fmax(s, 0.000001f);
}

// Rows [y0, y1): residual = frame - background; 0 where the frame is not finite.
HC_ROW_LOOP static void bg_subtract_rows_cpu(std::span<const float> frame, std::uint64_t width,
                                 const BackgroundModel& bg, bool nonfinite, std::size_t y0,
                                 std::size_t y1, float* residual) {
  std::vector<float> b(width);
  for (std::size_t y = y0; y < y1; ++y) {
    background_row_values(bg, y, b.data());
    const float* in = frame.data() + y * width;
    float* out = residual + y * width;
    for (std::uint64_t x = 0; x < width; ++x) out[x] = in[x] - b[x];
    if (nonfinite) {
      for (std::uint64_t x = 0; x < width; ++x)
        if (!std::isfinite(in[x])) out[x] = 0.0f;
    }
  }
}

// Rows [y0, y1): horizontal pass on a row padded with its edge pixels, taps in the outer loop.
HC_ROW_LOOP static void gauss_h_cpu(const float* in, std::uint64_t width, const GaussianKernel& k,
                        std::size_t y0, std::size_t y1, float* out) {
  const std::uint64_t r = k.radius;
  std::vector<float> pad(width + 2 * r);
  for (std::size_t y = y0; y < y1; ++y) {
    const float* src = in + y * width;
    for (std::uint64_t i = 0; i < r; ++i) {
      pad[i] = src[0];
      pad[r + width + i] = src[width - 1];
    }
    std::copy(src, src + width, pad.begin() + static_cast<std::ptrdiff_t>(r));
    float* dst = out + y * width;
    const float w0 = k.weights[0];
    for (std::uint64_t x = 0; x < width; ++x) dst[x] = 0.0f + w0 * pad[x];  // the sum starts at 0
    for (std::uint64_t j = 1; j <= 2 * r; ++j) {
      const float w = k.weights[j];
      const float* p = pad.data() + j;
      for (std::uint64_t x = 0; x < width; ++x) dst[x] += w * p[x];
    }
  }
}

// Rows [y0, y1): vertical pass, rows beyond the edges repeat the outermost row.
HC_ROW_LOOP static void gauss_v_cpu(const float* in, std::uint64_t width, std::uint64_t height,
                        const GaussianKernel& k, std::size_t y0, std::size_t y1, float* out) {
  const std::int64_t r = static_cast<std::int64_t>(k.radius);
  const std::int64_t last = static_cast<std::int64_t>(height) - 1;
  for (std::size_t y = y0; y < y1; ++y) {
    float* dst = out + y * width;
    for (std::int64_t j = -r; j <= r; ++j) {
      const float w = k.weights[static_cast<std::size_t>(j + r)];
      const std::int64_t sy = std::clamp<std::int64_t>(static_cast<std::int64_t>(y) + j, 0, last);
      const float* src = in + static_cast<std::uint64_t>(sy) * width;
      if (j == -r) {
        for (std::uint64_t x = 0; x < width; ++x) dst[x] = 0.0f + w * src[x];  // the sum starts at 0
      } else {
        for (std::uint64_t x = 0; x < width; ++x) dst[x] += w * src[x];
      }
    }
  }
}

// Rows [y0, y1): SNR of the filtered map, the mask, and the rows' largest SNR (from 0). The
// filtered noise sigma * norm is held at least at `noise_floor` (quantised data: block-wise
// quantisation of a JPEG does not average down in the filter).
HC_ROW_LOOP static float snr_mask_row_cpu(const float* filtered, std::uint64_t width, const GridRows& sigma,
                              const AxisTable& rows, float filter_norm, float k_sigma,
                              std::size_t y0, std::size_t y1, float* snr, std::uint8_t* mask,
                              const float* frame, float noise_floor) {
  std::vector<float> s(width);
  float best = 0.0f;
  for (std::size_t y = y0; y < y1; ++y) {
    grid_row_values(sigma, rows, y, s.data());
    const float* f = filtered + y * width;
    float* o = snr + y * width;
    std::uint8_t* m = mask + y * width;
    if (noise_floor > 0.0f) {
      for (std::uint64_t x = 0; x < width; ++x) s[x] = std::fmax(s[x] * filter_norm, noise_floor) / filter_norm;
    }
    for (std::uint64_t x = 0; x < width; ++x) {
      const float v = f[x] / (s[x] * filter_norm + 0.000000001f);
      o[x] = v;
      m[x] = v > k_sigma ? 1 : 0;
    }
    if (frame != nullptr) {  // pixels that are not finite are never detected
      const float* in = frame + y * width;
      for (std::uint64_t x = 0; x < width; ++x)
        if (!std::isfinite(in[x])) m[x] = 0;
    }
    for (std::uint64_t x = 0; x < width; ++x) best = o[x] > best ? o[x] : best;
  }
  return best;
}

// Pixels [a, b): bin = trunc(v * 256) clamped to 0..255; negative and NaN values in bin 0.
static void histogram_cpu(const float* frame, std::size_t a, std::size_t b,
                          std::array<std::uint32_t, 256>& h) {
  for (std::size_t i = a; i < b; ++i) {
    const float p = frame[i] * 256.0f;
    const int bin = p >= 255.0f ? 255 : (p > 0.0f ? static_cast<int>(p) : 0);
    ++h[static_cast<std::size_t>(bin)];
  }
}

namespace {

struct Cells {
  std::vector<std::uint64_t> lo, hi;  // [lo, hi) of each preview cell
};

// Cell i covers [(i*n) div m, ceil(((i+1)*n) / m)) with the bound taken in single.
Cells cells(std::uint64_t n, std::uint64_t m) {
  Cells c;
  c.lo.resize(m);
  c.hi.resize(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    const std::uint64_t a = (i * n) / m;
    std::uint64_t e = hc::saturate_cast<std::uint64_t>(
        std::ceil(static_cast<float>((i + 1) * n) / static_cast<float>(m)));
    e = std::min(e, n);
    e = std::max(e, a + 1);
    c.lo[i] = a;
    c.hi[i] = e;
  }
  return c;
}

}  // namespace

// Preview rows [j0, j1) of the box means of map M; each cell sums rows top-down, columns
// left to right, in single.
static void downsample_cpu(const float* map, std::uint64_t width, const Cells& cx, const Cells& cy,
                           std::size_t j0, std::size_t j1, float* out) {
  const std::uint64_t pw = cx.lo.size();
  std::vector<float> acc(pw);
  for (std::size_t j = j0; j < j1; ++j) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint64_t y = cy.lo[j]; y < cy.hi[j]; ++y) {
      const float* row = map + y * width;
      for (std::uint64_t i = 0; i < pw; ++i) {
        float a = acc[i];
        for (std::uint64_t x = cx.lo[i]; x < cx.hi[i]; ++x) a += row[x];
        acc[i] = a;
      }
    }
    const std::uint64_t nrows = cy.hi[j] - cy.lo[j];
    for (std::uint64_t i = 0; i < pw; ++i) {
      out[j * pw + i] = acc[i] / static_cast<float>((cx.hi[i] - cx.lo[i]) * nrows);
    }
  }
}

FrameBasics cpu_frame_basics(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                             std::uint64_t tile) {
  const StageClock started = std::chrono::steady_clock::now();
  FrameBasics fb;
  fb.tile = tile;
  fb.tiles_x = width / tile + (width % tile != 0 ? 1 : 0);
  fb.tiles_y = height / tile + (height % tile != 0 ? 1 : 0);
  // The frame's traits come first: the noise model looks at the tiles holding its ceiling
  // (settle_tile_grids), counted in the tiles' own pass. One tile per work item.
  fb.traits = frame_traits(frame);
  const std::uint64_t ntiles = fb.tiles_x * fb.tiles_y;
  fb.tile_mean.assign(ntiles, 0.0f);
  fb.tile_sigma.assign(ntiles, 0.000001f);
  const bool count_top = !fb.traits.clipped_hi && fb.traits.lo < fb.traits.hi;
  fb.at_top.assign(count_top ? ntiles : 0, 0);
  tbb::parallel_for(Range(0, ntiles), [&](const Range& rg) {
    for (std::size_t i = rg.begin(); i < rg.end(); ++i) {
      tile_stats_cpu(frame, width, height, tile, i % fb.tiles_x, i / fb.tiles_x, fb.tile_mean[i], fb.tile_sigma[i],
                     fb.traits.hi, count_top ? &fb.at_top[i] : nullptr);
    }
  });
  fb.rim_shape = sky_rim_shape(frame, width, height, fb.tile_mean, median_f32(fb.tile_sigma));
  fb.ms = ms_between(started, std::chrono::steady_clock::now());
  return fb;
}

StageOutput run_cpu_stages(std::span<const float> frame, std::uint64_t width, std::uint64_t height,
                           const AnalysisParams& params, std::uint64_t preview_w,
                           std::uint64_t preview_h, bool mask_only, const FrameBasics* basics) {
  StageClock clock = std::chrono::steady_clock::now();
  StageOutput out;
  out.kind = "cpu";
  out.label = "CPU multi-thread (oneTBB)";
  const std::uint64_t tile = params.tile;
  const std::uint64_t n = width * height;
  // Rounded up without forming width + tile - 1, which wraps for a tile side near 2^64.
  out.tiles_x = width / tile + (width % tile != 0 ? 1 : 0);
  out.tiles_y = height / tile + (height % tile != 0 ? 1 : 0);
  out.preview_w = preview_w;
  out.preview_h = preview_h;

  // 1. Tile statistics (taken here unless the caller took them for this frame and tile side).
  const bool given = basics != nullptr && basics->tile == tile && basics->tiles_x == out.tiles_x &&
                     basics->tiles_y == out.tiles_y && basics->tile_mean.size() == out.tiles_x * out.tiles_y;
  FrameBasics own;
  if (!given) own = cpu_frame_basics(frame, width, height, tile);
  const FrameBasics& fb = given ? *basics : own;
  const FrameTraits& traits = fb.traits;
  out.data_lo = traits.lo;
  out.data_hi = traits.hi;
  const std::uint64_t ntiles = out.tiles_x * out.tiles_y;
  out.tile_mean = fb.tile_mean;
  out.tile_sigma = fb.tile_sigma;
  const std::vector<std::uint64_t>& at_top = fb.at_top;
  out.rim = sharp_rim(fb.rim_shape, params.psf_fwhm);
  const std::vector<std::uint8_t> not_sky = settle_tile_grids(frame, width, height, tile, out.tiles_x, out.tiles_y, traits,
                                                              out.tile_mean, out.tile_sigma, out.rim, params.psf_fwhm, at_top);
  mark_stage("Fond de ciel (tuiles σ-clip)", out.stages, clock);
  if (given) out.stages.back().ms += fb.ms;  // taken before this pass, beside the star-width sample

  // 2. Residual into map A. A and B are reused: A holds the residual then the filtered map,
  // B the horizontal pass then the SNR map.
  PixelVector<float> a(n), b(n);
  const AxisTable cols = axis_table(width, out.tiles_x, tile);
  const AxisTable rows = axis_table(height, out.tiles_y, tile);
  {
    const BackgroundTable bcols = background_table(width, out.tiles_x, tile);
    const BackgroundTable brows = background_table(height, out.tiles_y, tile);
    const GridRows bg = grid_rows(out.tile_mean, out.tiles_x, out.tiles_y, bcols.axis);
    const BackgroundModel model{&bg, &bcols, &brows, out.tile_mean, out.tiles_x, out.tiles_y, traits.lo, traits.hi};
    tbb::parallel_for(Range(0, height), [&](const Range& rg) {
      bg_subtract_rows_cpu(frame, width, model, traits.nonfinite, rg.begin(), rg.end(),
                           a.data());
    });
  }
  mark_stage("Soustraction du fond", out.stages, clock);

  // 3. Matched filter.
  const GaussianKernel k = gaussian_weights(params.psf_fwhm);
  float norm = 0.0f;
  for (float w : k.weights) norm += w * w;
  out.filter_norm = norm;
  tbb::parallel_for(Range(0, height), [&](const Range& rg) {
    gauss_h_cpu(a.data(), width, k, rg.begin(), rg.end(), b.data());
  });
  tbb::parallel_for(Range(0, height), [&](const Range& rg) {
    gauss_v_cpu(b.data(), width, height, k, rg.begin(), rg.end(), a.data());
  });
  {
    // The filtered map's own noise, tile by tile, against the white-noise expectation.
    std::vector<float> fmean(ntiles, 0.0f), fsigma(ntiles, 0.000001f);
    tbb::parallel_for(Range(0, ntiles), [&](const Range& rg) {
      for (std::size_t i = rg.begin(); i < rg.end(); ++i) {
        tile_stats_cpu(std::span<const float>(a.data(), n), width, height, tile, i % out.tiles_x,
                       i / out.tiles_x, fmean[i], fsigma[i]);
      }
    });
    out.noise_gain = noise_gain(fsigma, out.tile_sigma, norm, not_sky);
  }
  mark_stage("Filtrage adapté (PSF)", out.stages, clock);

  // 4. SNR map into B, mask, largest SNR.
  out.mask.reserve(n);
  advise_huge_pages(out.mask.data(), n);
  out.mask.resize(n);
  {
    const GridRows sg = grid_rows(out.tile_sigma, out.tiles_x, out.tiles_y, cols);
    const float gain_norm = out.noise_gain == 1.0f ? norm : norm * out.noise_gain;
    out.max_snr = tbb::parallel_reduce(
        Range(0, height), 0.0f,
        [&](const Range& rg, float best) {
          const float m = snr_mask_row_cpu(a.data(), width, sg, rows, gain_norm, params.k_sigma,
                                           rg.begin(), rg.end(), b.data(), out.mask.data(),
                                           traits.nonfinite ? frame.data() : nullptr,
                                           quantisation_floor(traits));
          return m > best ? m : best;
        },
        [](float x, float y) { return x > y ? x : y; });
  }
  clear_outside_rim(out.mask, width, height, out.rim);
  mark_stage("Carte SNR + segmentation", out.stages, clock);
  if (mask_only) {
    out.preview_w = out.preview_h = 0;
    return out;
  }

  // 5. Histogram of the raw frame, private counts per chunk added bin by bin.
  using Hist = std::array<std::uint32_t, 256>;
  const Hist hist = tbb::parallel_reduce(
      Range(0, n, 1 << 16), Hist{},
      [&](const Range& rg, Hist h) {
        histogram_cpu(frame.data(), rg.begin(), rg.end(), h);
        return h;
      },
      [](Hist x, const Hist& y) {
        for (std::size_t i = 0; i < 256; ++i) x[i] += y[i];
        return x;
      });
  out.histogram.assign(hist.begin(), hist.end());
  mark_stage("Histogramme", out.stages, clock);

  // 6. Previews of the frame and of the SNR map, same cells.
  const Cells cx = cells(width, preview_w);
  const Cells cy = cells(height, preview_h);
  for (std::vector<float>* v : {&out.preview, &out.snr_preview}) {
    v->reserve(preview_w * preview_h);
    advise_huge_pages(v->data(), preview_w * preview_h * sizeof(float));
    v->resize(preview_w * preview_h);
  }
  tbb::parallel_for(Range(0, preview_h), [&](const Range& rg) {
    downsample_cpu(frame.data(), width, cx, cy, rg.begin(), rg.end(), out.preview.data());
  });
  tbb::parallel_for(Range(0, preview_h), [&](const Range& rg) {
    downsample_cpu(b.data(), width, cx, cy, rg.begin(), rg.end(), out.snr_preview.data());
  });
  mark_stage("Previews CPU", out.stages, clock);
  return out;
}

}  // namespace pipeline
