// Segmentation of the detection mask into 8-connected components (explicit stack, no
// recursion) and their measurement: weighted centroid and second moments in pixels, peak SNR
// against the raw tile noise, FWHM, elongation and orientation in degrees.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pipeline/pipeline.hpp"

namespace pipeline {

namespace {

// The background model's terms along each axis are taken once per column and per row: the
// measures read it at every pixel of a component and about it.
struct Frame {
  std::span<const float> frame;
  std::uint64_t width, height;
  std::span<const float> tile_mean;
  std::uint64_t tiles_x, tiles_y, tile;
  float lo, hi;
  std::vector<BackgroundAxis> cols, rows;

  Frame(std::span<const float> frame_, std::uint64_t width_, std::uint64_t height_, std::span<const float> tile_mean_,
        std::uint64_t tiles_x_, std::uint64_t tiles_y_, std::uint64_t tile_, float lo_, float hi_)
      : frame(frame_), width(width_), height(height_), tile_mean(tile_mean_), tiles_x(tiles_x_), tiles_y(tiles_y_),
        tile(tile_), lo(lo_), hi(hi_), cols(width_), rows(height_) {
    for (std::uint64_t x = 0; x < width; ++x) cols[x] = background_axis(static_cast<float>(x), width, tiles_x, tile);
    for (std::uint64_t y = 0; y < height; ++y) rows[y] = background_axis(static_cast<float>(y), height, tiles_y, tile);
  }
  // interpolate_background at pixel (x, y), bit for bit.
  float bg(std::uint64_t x, std::uint64_t y) const {
    return background_at(tile_mean, tiles_x, tiles_y, cols[x], rows[y], lo, hi);
  }
};

// Major-axis spread and elongation from a component's moments, as the measurement computes
// them.
float elongation_of(const Component& c) {
  const float a = (c.vxx + c.vyy) * 0.5f;
  const float b = (c.vxx - c.vyy) * 0.5f;
  const float cc = std::sqrt(c.vxy * c.vxy + b * b);
  const float s1 = std::sqrt(std::fmax(a + cc, 1.0f / 12.0f));
  const float s2 = std::sqrt(std::fmax(a - cc, 1.0f / 12.0f));
  const float e = s1 / s2;
  return e >= 1.0f ? e : 1.0f;
}

// The running sums of one component: weighted moments above the background (the weight
// floored at 1e-6, which a difference that is not a number also gives), bounding box and the
// first brightest pixel.
struct Moments {
  std::uint64_t bx0 = std::numeric_limits<std::uint64_t>::max(), by0 = bx0, bx1 = 0, by1 = 0;
  float peak = -3.4028235e38f;
  std::uint64_t px = 0, py = 0;
  double sw = 0, swx = 0, swy = 0, swxx = 0, swxy = 0, swyy = 0;

  void add(std::uint64_t x, std::uint64_t y, float v, float bg) {
    if (v > peak) {
      peak = v;
      px = x;
      py = y;
    }
    const double w = std::fmax(v - bg, 0.000001f);
    const double xd = static_cast<double>(x), yd = static_cast<double>(y);
    sw += w;
    swx += w * xd;
    swy += w * yd;
    swxx += (w * xd) * xd;
    swxy += (w * xd) * yd;
    swyy += (w * yd) * yd;
    bx0 = std::min(bx0, x);
    by0 = std::min(by0, y);
    bx1 = std::max(bx1, x);
    by1 = std::max(by1, y);
  }

  Component finish(std::uint64_t npix, std::uint64_t width, std::uint64_t height) const {
    const double s = std::fmax(sw, 1e-12);
    const double cx = swx / s, cy = swy / s;
    Component c;
    c.npix = npix;
    c.peak_x = px;
    c.peak_y = py;
    c.x0 = bx0;
    c.y0 = by0;
    c.x1 = bx1;
    c.y1 = by1;
    c.flux = static_cast<float>(s);
    c.cx = static_cast<float>(cx);
    c.cy = static_cast<float>(cy);
    c.vxx = static_cast<float>(std::fmax(swxx / s - cx * cx, 0.0));
    c.vyy = static_cast<float>(std::fmax(swyy / s - cy * cy, 0.0));
    c.vxy = static_cast<float>(swxy / s - cx * cy);
    c.peak = peak;
    c.on_border = bx0 == 0 || by0 == 0 || bx1 == width - 1 || by1 == height - 1;
    return c;
  }
};

// A component of the given pixels (in fill order), with the sums of the scan.
Component measure(const std::vector<std::uint64_t>& pix, const Frame& f) {
  Moments m;
  for (std::uint64_t p : pix) {
    const std::uint64_t x = p % f.width, y = p / f.width;
    m.add(x, y, f.frame[p], f.bg(x, y));
  }
  return m.finish(pix.size(), f.width, f.height);
}

// An elongated component that is two stars side by side: along its major axis the brightest
// pixel of each 1-pixel slice shows two peaks at least 3 px apart with a saddle below 70 % of
// the fainter one, and each side alone is star-like (elongation below 2.2). Returns the two
// sides' pixels (in fill order), or nothing. Components longer than 40 px are left whole:
// trails are not split here.
bool split_pair(const Component& c, const std::vector<std::uint64_t>& pix, const Frame& f,
                std::vector<std::uint64_t>& a, std::vector<std::uint64_t>& b) {
  if (c.npix <= 9 || c.npix > 4000 || elongation_of(c) < 3.0f) return false;
  const float theta = 0.5f * std::atan2(2.0f * c.vxy, c.vxx - c.vyy);
  const float ux = std::cos(theta), uy = std::sin(theta);
  std::vector<float> t(pix.size());
  float tmin = 3.4e38f, tmax = -3.4e38f;
  for (std::size_t i = 0; i < pix.size(); ++i) {
    const float x = static_cast<float>(pix[i] % f.width), y = static_cast<float>(pix[i] / f.width);
    t[i] = (x - c.cx) * ux + (y - c.cy) * uy;
    tmin = std::fmin(tmin, t[i]);
    tmax = std::fmax(tmax, t[i]);
  }
  if (tmax - tmin > 40.0f) return false;
  const std::size_t nb = static_cast<std::size_t>(tmax - tmin) + 1;
  std::vector<float> prof(nb, -3.4e38f);
  for (std::size_t i = 0; i < pix.size(); ++i) {
    const std::uint64_t x = pix[i] % f.width, y = pix[i] / f.width;
    const auto k = static_cast<std::size_t>(t[i] - tmin);
    prof[k] = std::fmax(prof[k], f.frame[pix[i]] - f.bg(x, y));
  }
  std::size_t p1 = 0;
  for (std::size_t k = 1; k < nb; ++k)
    if (prof[k] > prof[p1]) p1 = k;
  std::size_t p2 = nb;
  for (std::size_t k = 0; k < nb; ++k) {
    if ((k > p1 ? k - p1 : p1 - k) < 3) continue;
    const bool local = (k == 0 || prof[k] >= prof[k - 1]) && (k + 1 == nb || prof[k] >= prof[k + 1]);
    if (local && (p2 == nb || prof[k] > prof[p2])) p2 = k;
  }
  if (p2 == nb) return false;
  const std::size_t lo = std::min(p1, p2), hi = std::max(p1, p2);
  std::size_t sk = lo;
  for (std::size_t k = lo; k <= hi; ++k)
    if (prof[k] < prof[sk]) sk = k;
  const float fainter = std::fmin(prof[p1], prof[p2]);
  if (!(fainter > 0.0f) || !(prof[sk] < 0.7f * fainter)) return false;
  const float cut = tmin + static_cast<float>(sk) + 0.5f;
  a.clear();
  b.clear();
  for (std::size_t i = 0; i < pix.size(); ++i) (t[i] < cut ? a : b).push_back(pix[i]);
  if (a.size() < 3 || b.size() < 3) return false;
  return elongation_of(measure(a, f)) < 2.2f && elongation_of(measure(b, f)) < 2.2f;
}

// A component that holds long straight runs along both image axes is a figure drawn over the
// sky (a box, a frame, axis arrows) that a streak may touch. Its pixels that lie in a run along a
// row (a column) of at least half the component's width (height), and at least
// `kOverlayRun` px, are the drawing: a drawing's lines span its figure, whatever the size of the
// file; the figure has such runs in the outer quarter of the component along both axes (a box's
// sides, an axis arrow's foot), where the spikes of a bright star cross at its centre. What is
// left, cut into 8-connected pieces (in fill order, each of 3 pixels or more), is what the sky
// showed there, but for the lines' fringe and fragments (below). Only a component whose runs lie
// along its outline (few of them in its inner half) and are most of it (half of its pixels or
// more) is a drawing; nothing when it is not, or nothing is left of it.
constexpr std::uint64_t kOverlayRun = 12;

bool split_overlay(const Component& c, const std::vector<std::uint64_t>& pix, const Frame& f,
                   std::vector<std::vector<std::uint64_t>>& pieces) {
  const std::uint64_t bw = c.x1 - c.x0 + 1, bh = c.y1 - c.y0 + 1;
  // A drawing's lines are thin (a filled blob has long runs along both axes too). The component
  // may hold more than the lines (the sky's detections that touch them, more of them in a noisier
  // copy), so its own fill only rules out a solid blob here; the lines are judged once found.
  if (c.npix < 200 || bw < 25 || bh < 25 || bw * bh > 4000000 || 10 * c.npix > 7 * bw * bh)
    return false;
  const std::uint64_t run_row = std::max(kOverlayRun, bw / 2), run_col = std::max(kOverlayRun, bh / 2);
  {
    // A run needs as many of the component's pixels on its row (column): a streak slanted across
    // its box has none that long, and is left whole without the box's maps.
    std::vector<std::uint64_t> per_row(bh, 0), per_col(bw, 0);
    for (std::uint64_t p : pix) ++per_row[p / f.width - c.y0], ++per_col[p % f.width - c.x0];
    const auto holds = [](const std::vector<std::uint64_t>& n, std::uint64_t run) {
      return std::any_of(n.begin(), n.end(), [run](std::uint64_t k) { return k >= run; });
    };
    if (!holds(per_row, run_row) || !holds(per_col, run_col)) return false;
  }
  std::vector<std::uint8_t> in(bw * bh, 0), drawn(bw * bh, 0);
  for (std::uint64_t p : pix) in[(p / f.width - c.y0) * bw + (p % f.width - c.x0)] = 1;
  bool rows = false, cols = false;
  std::vector<std::uint8_t> row_runs(bh, 0), col_runs(bw, 0);  // lines holding a run
  auto mark_runs = [&](std::uint64_t lines, std::uint64_t len, std::uint64_t run, auto at, bool& found,
                       std::vector<std::uint8_t>& holding) {
    for (std::uint64_t a = 0; a < lines; ++a) {
      for (std::uint64_t b = 0; b < len;) {
        if (!in[at(a, b)]) {
          ++b;
          continue;
        }
        std::uint64_t e = b;
        while (e < len && in[at(a, e)]) ++e;
        if (e - b >= run) {
          // A drawing's outline: a run along the outer quarter of the component on that side
          // (a bright star's spikes cross at its centre).
          found = found || 4 * a < lines || 4 * a >= 3 * lines;
          holding[a] = 1;
          for (std::uint64_t k = b; k < e; ++k) drawn[at(a, k)] = 1;
        }
        b = e;
      }
    }
  };
  mark_runs(bh, bw, run_row, [&](std::uint64_t y, std::uint64_t x) { return y * bw + x; }, rows, row_runs);
  mark_runs(bw, bh, run_col, [&](std::uint64_t x, std::uint64_t y) { return y * bw + x; }, cols, col_runs);
  if (!rows || !cols) return false;
  // The drawing's own extent: the box of its runs' pixels (a star or a glow that touches a
  // box's corner widens the component, not the figure).
  std::uint64_t n_drawn = 0, dx0 = bw, dx1 = 0, dy0 = bh, dy1 = 0;
  for (std::uint64_t y = 0; y < bh; ++y)
    for (std::uint64_t x = 0; x < bw; ++x)
      if (drawn[y * bw + x]) {
        ++n_drawn;
        dx0 = std::min(dx0, x), dx1 = std::max(dx1, x), dy0 = std::min(dy0, y), dy1 = std::max(dy1, y);
      }
  // An outline: the inner half of the drawing's rows (columns) holds runs in at most an eighth
  // of them, whatever the lines' thickness (a broad streak slanted across its box has long runs
  // in most of its middle rows).
  auto inner_lines = [](const std::vector<std::uint8_t>& holding, std::uint64_t a0, std::uint64_t a1) {
    const std::uint64_t span = a1 - a0 + 1;
    std::uint64_t held = 0;
    for (std::uint64_t a = a0; a <= a1; ++a) held += holding[a] && 4 * (a - a0) >= span && 4 * (a - a0) < 3 * span ? 1 : 0;
    return 8 * held > span;
  };
  if (inner_lines(row_runs, dy0, dy1) || inner_lines(col_runs, dx0, dx1)) return false;
  if (2 * n_drawn < c.npix) return false;  // mostly the drawing
  // A line's fringe: beside a row (column) that holds one of the drawing's runs, a run of at
  // least `kOverlayRun` px not yet drawn along the next row (column) is the line's own edge,
  // where the filter spread it and a compression rang around it, not the sky (a streak crossing
  // the row leaves only a short run there).
  auto mark_fringe = [&](std::uint64_t lines, std::uint64_t len, auto at, const std::vector<std::uint8_t>& holding) {
    for (std::uint64_t a = 0; a < lines; ++a) {
      if (holding[a] || !((a > 0 && holding[a - 1]) || (a + 1 < lines && holding[a + 1]))) continue;
      const auto free = [&](std::uint64_t b) { return in[at(a, b)] && !drawn[at(a, b)]; };
      for (std::uint64_t b = 0; b < len;) {
        if (!free(b)) {
          ++b;
          continue;
        }
        std::uint64_t e = b;
        while (e < len && free(e)) ++e;
        if (e - b >= kOverlayRun)
          for (std::uint64_t k = b; k < e; ++k) drawn[at(a, k)] = 1;
        b = e;
      }
    }
  };
  mark_fringe(bh, bw, [&](std::uint64_t y, std::uint64_t x) { return y * bw + x; }, row_runs);
  mark_fringe(bw, bh, [&](std::uint64_t x, std::uint64_t y) { return y * bw + x; }, col_runs);
  const auto near = [](const std::vector<std::uint8_t>& holding, std::uint64_t a) {
    return holding[a] || (a > 0 && holding[a - 1]) || (a + 1 < holding.size() && holding[a + 1]);
  };
  pieces.clear();
  std::vector<std::uint8_t> seen(bw * bh, 0);
  std::vector<std::uint64_t> stack;
  for (std::uint64_t p : pix) {
    const std::uint64_t lx = p % f.width - c.x0, ly = p / f.width - c.y0;
    if (drawn[ly * bw + lx] || seen[ly * bw + lx]) continue;
    std::vector<std::uint64_t> piece;
    bool on_lines = true;
    stack.assign(1, ly * bw + lx);
    seen[ly * bw + lx] = 1;
    while (!stack.empty()) {
      const std::uint64_t q = stack.back();
      stack.pop_back();
      const std::uint64_t qx = q % bw, qy = q / bw;
      piece.push_back((qy + c.y0) * f.width + qx + c.x0);
      const bool within = qx >= dx0 && qx <= dx1 && qy >= dy0 && qy <= dy1;
      on_lines = on_lines && within && (near(row_runs, qy) || near(col_runs, qx));
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const std::int64_t nx = static_cast<std::int64_t>(qx) + dx, ny = static_cast<std::int64_t>(qy) + dy;
          if (nx < 0 || ny < 0 || nx >= static_cast<std::int64_t>(bw) || ny >= static_cast<std::int64_t>(bh)) continue;
          const std::uint64_t r = static_cast<std::uint64_t>(ny) * bw + static_cast<std::uint64_t>(nx);
          if (in[r] && !drawn[r] && !seen[r]) {
            seen[r] = 1;
            stack.push_back(r);
          }
        }
    }
    // A piece lying wholly on the drawing's lines (within its extent, every pixel in or next to
    // a row or a column that holds one of its runs) is the line itself, its runs broken where the
    // line's own light raised its tile's noise (a thick line fills much of a tile) and the filter
    // left some of its pixels below the threshold.
    if (on_lines) continue;
    if (piece.size() >= 3) pieces.push_back(std::move(piece));
  }
  return !pieces.empty();
}

// The peak's brightest neighbour above the background, masked or not.
Component with_neighbour(Component c, const Frame& f) {
  float best = -3.4028235e38f;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const std::int64_t nx = static_cast<std::int64_t>(c.peak_x) + dx, ny = static_cast<std::int64_t>(c.peak_y) + dy;
      if (nx < 0 || ny < 0 || nx >= static_cast<std::int64_t>(f.width) || ny >= static_cast<std::int64_t>(f.height))
        continue;
      const float v = f.frame[static_cast<std::uint64_t>(ny) * f.width + static_cast<std::uint64_t>(nx)];
      if (!std::isfinite(v)) continue;
      best = std::fmax(best, v - f.bg(static_cast<std::uint64_t>(nx), static_cast<std::uint64_t>(ny)));
    }
  if (best > -3.4028235e38f) c.neighbour = best;
  return c;
}

// The ridge and the two sides along the major axis of an elongated component (Component's
// ridge_fill, ridge_level and side_step). Samples are whole pixels nearest to the axis points, residuals
// above the background model; pixels outside the frame or not finite are skipped.
Component with_trail_profile(Component c, const std::vector<std::uint64_t>& pix, const Frame& f) {
  if (c.npix <= 9 || elongation_of(c) < 3.0f) return c;
  const float a = (c.vxx + c.vyy) * 0.5f, b = (c.vxx - c.vyy) * 0.5f;
  const float cc = std::sqrt(c.vxy * c.vxy + b * b);
  const float s1 = std::sqrt(std::fmax(a + cc, 1.0f / 12.0f)), s2 = std::sqrt(std::fmax(a - cc, 1.0f / 12.0f));
  const float theta = 0.5f * std::atan2(2.0f * c.vxy, c.vxx - c.vyy);
  const float ux = std::cos(theta), uy = std::sin(theta), nx = -uy, ny = ux;
  const float half = 0.5f * 3.4641016f * s1;  // a uniform line of length L has s1 = L / sqrt(12)
  const float half_width = std::fmax(1.0f, 1.1774f * s2);  // half the FWHM across
  const float side = 2.0f * half_width + 3.0f;               // first side offset, clear of the ridge
  auto residual = [&](float x, float y, float& v) {
    const float rx = std::round(x), ry = std::round(y);
    if (!(rx >= 0.0f && ry >= 0.0f && rx < static_cast<float>(f.width) && ry < static_cast<float>(f.height))) return false;
    const auto ix = static_cast<std::uint64_t>(rx), iy = static_cast<std::uint64_t>(ry);
    const float raw = f.frame[iy * f.width + ix];
    if (!std::isfinite(raw)) return false;
    v = raw - f.bg(ix, iy);
    return true;
  };
  // The ridge's own course: across a window twice the half width (a bent ridge leaves the
  // axis), the offset of the highest residual, the number of samples above half of it (the
  // ridge's width there) and whether it is saturated. One cross-section serves the width, the
  // straightness and the extent.
  const float reach = 2.0f * half_width + 2.0f;
  struct Course {
    float t, offset, top, width;
    bool sat;
  };
  // Saturated: at the frame's highest level, within what a lossy compression leaves of a
  // clipped plateau (it rings a few grey levels below the ceiling).
  const float sat_level = f.hi - 0.03f * (f.hi - f.lo);
  std::vector<float> across;
  auto cross_section = [&](float t, Course& out) {
    const float px = c.cx + t * ux, py = c.cy + t * uy;
    const float cxr = std::round(px), cyr = std::round(py);
    if (!(cxr >= 0.0f && cyr >= 0.0f && cxr < static_cast<float>(f.width) && cyr < static_cast<float>(f.height))) return false;
    // The background varies over a tile, not over the window: taken once at the axis point.
    const float bg_here = f.bg(static_cast<std::uint64_t>(cxr), static_cast<std::uint64_t>(cyr));
    across.clear();
    float wide_top = -3.4028235e38f, at = 0.0f;
    bool sat = false;
    for (float s = -reach; s <= reach; s += 1.0f) {
      const float rx = std::round(px + s * nx), ry = std::round(py + s * ny);
      float v = -3.4028235e38f;
      if (rx >= 0.0f && ry >= 0.0f && rx < static_cast<float>(f.width) && ry < static_cast<float>(f.height)) {
        const float raw = f.frame[static_cast<std::uint64_t>(ry) * f.width + static_cast<std::uint64_t>(rx)];
        if (std::isfinite(raw)) {
          v = raw - bg_here;
          sat = sat || (std::fabs(s) <= half_width + 0.5f && raw >= sat_level);
        }
      }
      across.push_back(v);
      if (v > wide_top) wide_top = v, at = s;
    }
    if (!(wide_top > -3.4028235e38f)) return false;
    float w = 0.0f;
    for (float a : across) w += a >= 0.5f * wide_top ? 1.0f : 0.0f;
    out = {t, at, wide_top, w, sat};
    return true;
  };
  std::vector<Course> course;
  std::size_t saturated = 0;
  std::vector<float> ridge, left, right, sides;
  std::size_t steps = 0, one_sided = 0;
  for (float t = -half; t <= half; t += 1.0f) {
    const float px = c.cx + t * ux, py = c.cy + t * uy;
    ++steps;
    float top = -3.4028235e38f, v = 0.0f;
    for (float s = -half_width; s <= half_width; s += 1.0f)
      if (residual(px + s * nx, py + s * ny, v)) top = std::fmax(top, v);
    if (top > -3.4028235e38f) ridge.push_back(top);
    Course k;
    if (cross_section(t, k)) {
      saturated += k.sat ? 1 : 0;
      course.push_back(k);
    }
    float sum[2] = {0.0f, 0.0f};
    int n[2] = {0, 0};
    for (int k = 0; k < 3; ++k)
      for (int sgn = 0; sgn < 2; ++sgn) {
        const float off = (sgn == 0 ? -1.0f : 1.0f) * (side + static_cast<float>(k));
        if (residual(px + off * nx, py + off * ny, v)) sum[sgn] += v, ++n[sgn], sides.push_back(v);
      }
    if (n[0] == 0 || n[1] == 0) {
      ++one_sided;
      continue;
    }
    left.push_back(sum[0] / static_cast<float>(n[0]));
    right.push_back(sum[1] / static_cast<float>(n[1]));
  }
  if (ridge.empty()) return c;
  const float level = median_f32(ridge);
  std::size_t filled = 0;
  for (float r : ridge) filled += r >= 0.25f * level ? 1 : 0;
  c.ridge_fill = static_cast<float>(filled) / static_cast<float>(steps);
  c.ridge_level = level;
  c.side_step = 4 * one_sided >= steps || left.empty() ? 3.4028235e38f : std::fabs(median_f32(left) - median_f32(right));
  c.ridge_saturated = static_cast<float>(saturated) / static_cast<float>(steps);
  // Where the ridge stands clear (half the median ridge or more): its width, and its offset
  // from the axis fitted by a parabola in the position along it, whose sagitta over the length
  // is the ridge's departure from its chord (an arc's bow; noise averages out of the fit).
  double n = 0, st = 0, st2 = 0, st3 = 0, st4 = 0, so = 0, sto = 0, st2o = 0;
  std::vector<float> widths;
  float first = 3.4028235e38f, last = -3.4028235e38f;
  for (const Course& k : course) {
    if (!(k.top >= 0.5f * level) || !(level > 0.0f)) continue;
    const double u = k.t / std::fmax(half, 1.0f), o = k.offset;
    n += 1, st += u, st2 += u * u, st3 += u * u * u, st4 += u * u * u * u;
    so += o, sto += u * o, st2o += u * u * o;
    widths.push_back(k.width);
    first = std::fmin(first, k.t);
    last = std::fmax(last, k.t);
  }
  if (widths.size() >= 5) {
    c.ridge_width = std::fmax(median_f32(widths), 1.0f);
    // A streak whose light tapers to its ends weighs little there, and its moments make it
    // shorter than it is: where the ridge still stands clear at the end of the moments' length,
    // it is followed on, as far as the component's own pixels reach along the axis.
    float reach_lo = 0.0f, reach_hi = 0.0f;
    for (std::uint64_t p : pix) {
      const float t = (static_cast<float>(p % f.width) - c.cx) * ux + (static_cast<float>(p / f.width) - c.cy) * uy;
      reach_lo = std::fmin(reach_lo, t);
      reach_hi = std::fmax(reach_hi, t);
    }
    Course k;
    for (float t = last + 1.0f; last >= half - 1.0f && t <= reach_hi; t += 1.0f) {
      if (!cross_section(t, k) || !(k.top >= 0.5f * level) || std::fabs(k.offset) >= reach) break;
      last = t;
    }
    for (float t = first - 1.0f; first <= 1.0f - half && t >= reach_lo; t -= 1.0f) {
      if (!cross_section(t, k) || !(k.top >= 0.5f * level) || std::fabs(k.offset) >= reach) break;
      first = t;
    }
    c.ridge_extent = last - first + 1.0f;
    std::vector<float> steps_along;
    for (std::size_t i = 1; i < course.size(); ++i)
      if (course[i].t - course[i - 1].t < 1.5f && !course[i].sat && !course[i - 1].sat)
        steps_along.push_back(std::fabs(course[i].top - course[i - 1].top));
    if (2 * steps_along.size() >= course.size() && !steps_along.empty()) c.ridge_step = median_f32(steps_along);
    // Normal equations of o = a + b u + q u^2 (Cramer's rule).
    const double m[3][3] = {{n, st, st2}, {st, st2, st3}, {st2, st3, st4}};
    const double r[3] = {so, sto, st2o};
    auto det3 = [](const double a[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    if (std::fabs(d) > 1e-9) {
      double mq[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) mq[i][j] = j == 2 ? r[i] : m[i][j];
      c.ridge_sagitta = static_cast<float>(std::fabs(det3(mq) / d));  // |q| at u = +-1
    }
  }
  if (sides.size() >= 30) {
    const float mid = median_f32(sides);
    for (float& v : sides) v = std::fabs(v - mid);
    c.side_noise = 1.4826f * median_f32(sides);
  }
  return c;
}

// The peaks of an elongated component (Component's peaks), on the residual
// above the background; the 3 x 3 mean skips pixels outside the frame or not finite. Equal means
// count once: a pixel is a peak when it beats its earlier neighbours (in raster order) and
// equals or beats the later ones.
Component with_peaks(Component c, const std::vector<std::uint64_t>& pix, const Frame& f) {
  if (c.npix < 20 || elongation_of(c) < 2.0f) return c;
  auto residual = [&](std::int64_t x, std::int64_t y, float& v) {
    if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(f.width) || y >= static_cast<std::int64_t>(f.height)) return false;
    const auto ux = static_cast<std::uint64_t>(x), uy = static_cast<std::uint64_t>(y);
    const float raw = f.frame[uy * f.width + ux];
    if (!std::isfinite(raw)) return false;
    v = raw - f.bg(ux, uy);
    return true;
  };
  auto smooth = [&](std::int64_t x, std::int64_t y) {
    float sum = 0.0f, v = 0.0f;
    int n = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (residual(x + dx, y + dy, v)) sum += v, ++n;
    return n > 0 ? sum / static_cast<float>(n) : -3.4028235e38f;
  };
  std::vector<float> sm(pix.size());
  float top = -3.4028235e38f;
  for (std::size_t i = 0; i < pix.size(); ++i) {
    const auto x = static_cast<std::int64_t>(pix[i] % f.width), y = static_cast<std::int64_t>(pix[i] / f.width);
    sm[i] = smooth(x, y);
    top = std::fmax(top, sm[i]);
  }
  std::uint32_t peaks = 0;
  for (std::size_t i = 0; i < pix.size(); ++i) {
    const auto x = static_cast<std::int64_t>(pix[i] % f.width), y = static_cast<std::int64_t>(pix[i] / f.width);
    if (!(sm[i] >= 0.3f * top)) continue;
    bool is_peak = true;
    for (int dy = -1; dy <= 1 && is_peak; ++dy)
      for (int dx = -1; dx <= 1 && is_peak; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const float q = smooth(x + dx, y + dy);
        const bool earlier = dy < 0 || (dy == 0 && dx < 0);
        if (earlier ? q >= sm[i] : q > sm[i]) is_peak = false;
      }
    peaks += is_peak ? 1 : 0;
  }
  c.peaks = std::max<std::uint32_t>(peaks, 1);
  return c;
}

}  // namespace

Segmentation segment_mask(std::span<const std::uint8_t> mask, std::span<const float> frame,
                          std::uint64_t width, std::uint64_t height,
                          std::span<const float> tile_mean, std::uint64_t tiles_x,
                          std::uint64_t tiles_y, std::uint64_t tile, float data_lo,
                          float data_hi) {
  Segmentation seg;
  const std::uint64_t n = width * height;
  PixelVector<std::uint8_t> visited(n, 0);
  std::vector<std::uint64_t> stack, pix, side_a, side_b;
  std::vector<std::vector<std::uint64_t>> pieces;
  const Frame fr{frame, width, height, tile_mean, tiles_x, tiles_y, tile, data_lo, data_hi};
  for (std::uint64_t k = 0; k < n; ++k) {
    // Skip empty mask eight bytes at a time.
    while (k + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, mask.data() + k, 8);
      if (word != 0) break;
      k += 8;
    }
    if (k >= n) break;
    if (mask[k] == 0 || visited[k] != 0) continue;
    if (seg.components.size() >= MAX_COMPONENTS) {
      seg.truncated = true;
      break;
    }
    stack.clear();
    pix.clear();
    stack.push_back(k);
    visited[k] = 1;
    std::uint64_t npix = 0;
    Moments m;
    while (!stack.empty()) {
      const std::uint64_t p = stack.back();
      stack.pop_back();
      const std::uint64_t x = p % width, y = p / width;
      pix.push_back(p);
      m.add(x, y, frame[p], fr.bg(x, y));
      ++npix;
      if (npix >= MAX_COMPONENT_PIXELS) {
        // Closed at the pixel limit: pixels still stacked stay visited and belong to no component.
        seg.truncated = true;
        break;
      }
      const bool left = x > 0, right = x + 1 < width, up = y > 0, down = y + 1 < height;
      auto visit = [&](bool inside, std::uint64_t q) {
        if (inside && mask[q] != 0 && visited[q] == 0) {
          visited[q] = 1;
          stack.push_back(q);
        }
      };
      visit(up && left, p - width - 1);
      visit(up, p - width);
      visit(up && right, p - width + 1);
      visit(left, p - 1);
      visit(right, p + 1);
      visit(down && left, p + width - 1);
      visit(down, p + width);
      visit(down && right, p + width + 1);
    }
    Component c = m.finish(npix, width, height);
    if (split_pair(c, pix, fr, side_a, side_b)) {
      // Two stars: measured apart, the side whose first pixel the scan meets first listed first.
      Component ca = measure(side_a, fr), cb = measure(side_b, fr);
      const auto first = [](const std::vector<std::uint64_t>& v) { return *std::min_element(v.begin(), v.end()); };
      if (first(side_b) < first(side_a)) std::swap(ca, cb);
      seg.components.push_back(with_neighbour(ca, fr));
      seg.components.push_back(with_neighbour(cb, fr));
      continue;
    }
    if (split_overlay(c, pix, fr, pieces)) {
      // A drawing over the sky: only what the sky showed beside it is measured.
      for (const auto& piece : pieces)
        if (seg.components.size() < MAX_COMPONENTS)
          seg.components.push_back(with_peaks(with_trail_profile(with_neighbour(measure(piece, fr), fr), piece, fr), piece, fr));
      continue;
    }
    seg.components.push_back(with_peaks(with_trail_profile(with_neighbour(c, fr), pix, fr), pix, fr));
  }
  return seg;
}

std::vector<Source> build_detection_records(const std::vector<Component>& components,
                                            std::span<const float> tile_mean,
                                            std::span<const float> tile_sigma,
                                            std::uint64_t tiles_x, std::uint64_t tiles_y,
                                            std::uint64_t tile, float data_lo, float data_hi,
                                            std::uint64_t width, std::uint64_t height) {
  std::vector<Source> out;
  out.reserve(components.size());
  constexpr float kMinVar = 1.0f / 12.0f;  // variance of a uniform 1-pixel box
  for (const Component& c : components) {
    Source s;
    s.npix = c.npix;
    s.peak_x = c.peak_x;
    s.peak_y = c.peak_y;
    s.x0 = c.x0;
    s.y0 = c.y0;
    s.x1 = c.x1;
    s.y1 = c.y1;
    s.flux = c.flux;
    s.cx = c.cx;
    s.cy = c.cy;
    s.vxx = c.vxx;
    s.vyy = c.vyy;
    s.vxy = c.vxy;
    s.peak = c.peak;
    s.on_border = c.on_border;
    const float fx = static_cast<float>(c.peak_x), fy = static_cast<float>(c.peak_y);
    const float bgp =
        interpolate_background(tile_mean, tiles_x, tiles_y, tile, fx, fy, data_lo, data_hi, width, height);
    const float sgp = interpolate_tile_grid(tile_sigma, tiles_x, tiles_y, tile, fx, fy);
    const float snr = (c.peak - bgp) / std::fmax(sgp, 1e-9f);
    s.peak_snr = snr > 0.0f ? snr : 0.0f;
    s.ridge_fill = c.ridge_fill;
    s.peaks = c.peaks;
    s.ridge_width = c.ridge_width;
    s.ridge_sagitta = c.ridge_sagitta;
    s.ridge_saturated = c.ridge_saturated;
    s.ridge_extent = c.ridge_extent;
    if (c.side_step > 0.0f || c.ridge_level != 0.0f) {
      // Against the sky beside the streak when it is quieter than the tiles the streak crosses.
      const float noise = c.side_noise > 0.0f ? std::fmin(sgp, c.side_noise) : sgp;
      s.ridge_snr = c.ridge_level / std::fmax(noise, 1e-9f);
      s.side_contrast = c.ridge_level > 0.0f ? c.side_step / c.ridge_level : 3.4028235e38f;
      if (c.ridge_step >= 0.0f) s.ridge_roughness = c.ridge_step / std::fmax(noise, 1e-9f);
    }
    if (c.neighbour < 3.4028235e38f) {
      s.neighbour_snr = c.neighbour / std::fmax(sgp, 1e-9f);
      const float peak_res = c.peak - bgp;
      s.neighbour_ratio = peak_res > 0.0f ? c.neighbour / peak_res : 3.4028235e38f;
    }
    const float a = (c.vxx + c.vyy) * 0.5f;
    const float b = (c.vxx - c.vyy) * 0.5f;
    const float cc = std::sqrt(c.vxy * c.vxy + b * b);
    const float s1 = std::sqrt(std::fmax(a + cc, kMinVar));
    const float s2 = std::sqrt(std::fmax(a - cc, kMinVar));
    s.fwhm = std::fmax(std::sqrt(s1 * s2), 0.3f) * 2.3548f;
    const float e = s1 / s2;
    s.elongation = e >= 1.0f ? e : 1.0f;
    s.theta_deg = ((std::atan2(2.0f * c.vxy, c.vxx - c.vyy) * 0.5f) * 180.0f) / 3.1415927f;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pipeline
