// Classification of the measured sources (class keys and the rule that classed each), the
// reference star size in pixels, class counts, the frame verdict and the verdict notes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pipeline/pipeline.hpp"

namespace pipeline {

namespace {

// A peak that stands alone: its brightest neighbour holds less than this share of it, where
// a star of the smallest credible size (FWHM 3 px... 1.5 px: 0.74... 0.29) holds more, or it
// stays below the noise.
bool lone_peak(const Source& s) { return s.neighbour_snr < kLonePeakSigma || s.neighbour_ratio < 0.25f; }

// A long, thin, straight streak well above the noise and clear of its surroundings, in the
// frame's own units (m, the reference star size): at least ten reference sizes long, at least
// half a reference size wide (a line thinner than the stars is drawn, or a sensor's column, not
// light through the optics), at most two reference sizes wide (or a twenty-fifth of its length)
// and at most a tenth of its length (a short streak as wide as a pair of stars is a blend, or a
// line of drawn text), its ridge present along seven
// tenths of its length or more and at least 4 sigma high at the median, its two sides level to
// within 6 % of the ridge, and straight: the ridge departs from its chord by at most
// kStraightWidths of its own width (or kStraightLength of its length, the bow a trail takes
// far from the centre of an all-sky lens). A bright streak is wider than a faint one of the same
// light (its wings rise above the sky, it blooms): the width allowed grows as the square root of
// its ridge's height over 10 sigma, raised by its saturated share (a saturated ridge is brighter
// than its height says), up to three times, but never past a tenth of its length, so a bright
// streak stays ten times as long as wide. A pair or chain of stars is too short or dips between
// the stars; a horizon, tree line, roof or the rim of an all-sky circle has a bright side or
// bends.
constexpr float kStraightWidths = 1.5f;
constexpr float kStraightLength = 0.04f;
// A ridge whose height steps from pixel to pixel by less than this share of the noise (the
// median step where it is not saturated) holds one value along its length: a line drawn over the
// sky in one colour (an arrow, a ruler, a frame's edge), however wide resampling made it. Light
// through the optics carries the sky's noise: the real trails step by 0.6 noise or more, also
// where resampling smoothed them; drawn lines by 0.06 or less.
constexpr float kDrawnStep = 0.15f;
// A ridge wider at half its height than this many times the detected streak's own width (its
// moments across) is the crest of broader light cut out by the threshold: a streak in a lit
// cloud's texture. A streak of light through the optics holds its ridge within its footprint:
// the real trails measure 0.3-2.0 at every size and re-encoding, the crests in lit clouds 3.2-4.
constexpr float kCrestWidths = 2.5f;

bool trail_shaped(const Source& s, float m) {
  const float g = s.fwhm / 2.3548f, root = std::sqrt(s.elongation);
  const float length = 3.4641016f * g * root, width = 2.3548f * g / root;
  // The length the ridge was followed along: a streak that tapers to its ends is longer than
  // its moments say. It sets how wide the streak may be, never how long it must be.
  const float followed = std::fmax(length, s.ridge_extent);
  const float sat = std::clamp(s.ridge_saturated, 0.0f, 1.0f);
  const float glare = std::sqrt(std::fmax(s.ridge_snr, 0.0f) / 10.0f) + 2.0f * sat;
  const float bloom = std::clamp(glare, 1.0f, 3.0f);
  const float base = std::fmax(2.0f * m, 0.04f * followed);
  // A clipped ridge's width is glare about a core whose height is lost: any width can be. A
  // streak saturated along most of its length need only be five times as long as wide where it
  // is saturated all along (ten where it is clipped along half of it or less).
  const float clipped = std::clamp(2.0f * sat - 1.0f, 0.0f, 1.0f);
  const float aspect = 10.0f - 5.0f * clipped;
  const float allowed =
      std::fmin(std::fmax(bloom * base, clipped * followed / 5.0f), followed / aspect);
  const bool straight = s.ridge_sagitta <= std::fmax(kStraightWidths * s.ridge_width, kStraightLength * length);
  const bool drawn = s.ridge_roughness >= 0.0f && s.ridge_roughness < kDrawnStep;
  const bool crest = s.ridge_width > kCrestWidths * width;
  return length >= 10.0f * m && width >= 0.5f * m && width <= allowed && s.ridge_fill >= 0.7f && s.ridge_snr >= 4.0f &&
         s.side_contrast <= 0.06f && straight && !drawn && !crest;
}

}  // namespace

namespace {

struct Axis {
  float ux, uy, half;  // unit major axis and half length (a uniform line of length L has s1 = L / sqrt(12))
};

Axis trail_axis(const Source& s) {
  const float a = (s.vxx + s.vyy) * 0.5f, b = (s.vxx - s.vyy) * 0.5f;
  const float s1 = std::sqrt(std::fmax(a + std::sqrt(s.vxy * s.vxy + b * b), 1.0f / 12.0f));
  const float th = 0.5f * std::atan2(2.0f * s.vxy, s.vxx - s.vyy);
  return {std::cos(th), std::sin(th), 0.5f * 3.4641016f * s1};
}

// Two trail pieces on one line: directions within 5 degrees, each centre within 3 px (plus a
// twentieth of the distance) of the other's line, and the gap between their ends at most half
// the longer piece.
bool collinear(const Source& p, const Source& q) {
  const Axis a = trail_axis(p), b = trail_axis(q);
  const float cosd = std::fabs(a.ux * b.ux + a.uy * b.uy);
  if (cosd < 0.9961947f) return false;  // cos 5 degrees
  const float dx = q.cx - p.cx, dy = q.cy - p.cy;
  const float along = std::fabs(dx * a.ux + dy * a.uy);
  const float off_a = std::fabs(-dx * a.uy + dy * a.ux), off_b = std::fabs(-dx * b.uy + dy * b.ux);
  const float tol = 3.0f + 0.05f * along;
  if (off_a > tol || off_b > tol) return false;
  const float gap = along - a.half - b.half;
  return gap <= 0.5f * std::fmax(2.0f * a.half, 2.0f * b.half);
}

// A trail piece's minor-axis FWHM from its moments, in pixels.
float piece_width(const Source& s) {
  const float a = (s.vxx + s.vyy) * 0.5f, b = (s.vxx - s.vyy) * 0.5f;
  return 2.3548f * std::sqrt(std::fmax(a - std::sqrt(s.vxy * s.vxy + b * b), 1.0f / 12.0f));
}

}  // namespace

bool on_one_path(const std::vector<Source>& sources, const std::vector<char>& gone, std::size_t i, std::size_t j,
                 std::vector<std::size_t>* dashes) {
  const Source &p = sources[i], &q = sources[j];
  const float dx = q.cx - p.cx, dy = q.cy - p.cy, along = std::sqrt(dx * dx + dy * dy);
  if (!(along > 0.0f)) return false;
  Axis a = trail_axis(p), b = trail_axis(q);
  // Both axes pointed from p toward q.
  if (a.ux * dx + a.uy * dy < 0.0f) a.ux = -a.ux, a.uy = -a.uy;
  if (b.ux * dx + b.uy * dy < 0.0f) b.ux = -b.ux, b.uy = -b.uy;
  const float turn = std::atan2(a.ux * b.uy - a.uy * b.ux, a.ux * b.ux + a.uy * b.uy);
  if (std::fabs(turn) > kPathTurnDashed) return false;
  const float wp = piece_width(p), wq = piece_width(q);
  const float gap = along - a.half - b.half;
  if (gap > 0.5f * std::fmax(2.0f * a.half, 2.0f * b.half)) return false;
  // On one path the line through the centres halves the turn: each centre lies off the other's
  // axis by the arc's own bow, along * tan(turn / 2), to within the pieces' mean width and what
  // their directions are known to over that distance (width over length each).
  const float bow = along * std::tan(0.5f * turn);
  const float known = 0.5f * (wp / (2.0f * a.half) + wq / (2.0f * b.half));
  const float tol = 0.5f * (wp + wq) + along * known;
  const float off_p = a.ux * dy - a.uy * dx, off_q = b.ux * dy - b.uy * dx;
  if (std::fabs(off_p - bow) > tol || std::fabs(off_q + bow) > tol) return false;
  // The detections between the facing ends, near the line through the centres (widened by the
  // arc's sagitta over the distance).
  const float ux = dx / along, uy = dy / along, corridor = tol + 0.125f * along * std::fabs(turn);
  std::vector<std::size_t> between;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (k == i || k == j || gone[k] || sources[k].kind == SourceKind::hot_pixel) continue;
    const float rx = sources[k].cx - p.cx, ry = sources[k].cy - p.cy;
    const float t = rx * ux + ry * uy;
    if (t <= a.half || t >= along - b.half || std::fabs(ux * ry - uy * rx) > corridor) continue;
    between.push_back(k);
  }
  // A larger turn is a path's bow only where a dash in the gap shows the path going on.
  if (std::fabs(turn) <= kPathTurn) return true;
  if (between.empty()) return false;
  if (dashes) *dashes = std::move(between);
  return true;
}

namespace {

// Removes the sources marked gone (joined into another), keeping the order of the rest.
void drop_gone(std::vector<Source>& sources, const std::vector<char>& gone) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (!gone[i]) {
      if (k != i) sources[k] = std::move(sources[i]);
      ++k;
    }
  sources.resize(k);
}

// One source of two: pixels, flux and moments added (parallel-axis theorem), box and peak
// joined, shape measured again.
Source joined(const Source& p, const Source& q) {
  Source r = p.peak_snr >= q.peak_snr ? p : q;  // the brighter piece keeps its peak
  const double fp = p.flux, fq = q.flux, f = std::fmax(fp + fq, 1e-12);
  const double cx = (fp * p.cx + fq * q.cx) / f, cy = (fp * p.cy + fq * q.cy) / f;
  auto second = [&](double vp, double vq, double ap, double bp, double aq, double bq) {
    return (fp * (vp + (ap - cx) * (bp - cy)) + fq * (vq + (aq - cx) * (bq - cy))) / f;
  };
  const double vxx = (fp * (p.vxx + (p.cx - cx) * (p.cx - cx)) + fq * (q.vxx + (q.cx - cx) * (q.cx - cx))) / f;
  const double vyy = (fp * (p.vyy + (p.cy - cy) * (p.cy - cy)) + fq * (q.vyy + (q.cy - cy) * (q.cy - cy))) / f;
  const double vxy = second(p.vxy, q.vxy, p.cx, p.cy, q.cx, q.cy);
  r.npix = p.npix + q.npix;
  r.flux = static_cast<float>(f);
  r.cx = static_cast<float>(cx);
  r.cy = static_cast<float>(cy);
  r.vxx = static_cast<float>(vxx);
  r.vyy = static_cast<float>(vyy);
  r.vxy = static_cast<float>(vxy);
  r.x0 = std::min(p.x0, q.x0);
  r.y0 = std::min(p.y0, q.y0);
  r.x1 = std::max(p.x1, q.x1);
  r.y1 = std::max(p.y1, q.y1);
  r.on_border = p.on_border || q.on_border;
  const float a = (r.vxx + r.vyy) * 0.5f, b = (r.vxx - r.vyy) * 0.5f;
  const float cc = std::sqrt(r.vxy * r.vxy + b * b);
  const float s1 = std::sqrt(std::fmax(a + cc, 1.0f / 12.0f)), s2 = std::sqrt(std::fmax(a - cc, 1.0f / 12.0f));
  r.fwhm = std::fmax(std::sqrt(s1 * s2), 0.3f) * 2.3548f;
  r.elongation = std::fmax(s1 / s2, 1.0f);
  r.theta_deg = ((std::atan2(2.0f * r.vxy, r.vxx - r.vyy) * 0.5f) * 180.0f) / 3.1415927f;
  return r;
}

}  // namespace

namespace {

// A streak chopped into dashes (a shutter that opens and closes through the exposure): two
// trail pieces in directions within 12 degrees, each centre within 3 px plus a tenth of the
// distance of the other's line (the bow of a long path through an all-sky lens), with the gap
// between their facing ends bridged by dashes: the sources (other than hot pixels) whose centres
// lie in the corridor between the two ends, at most 3 px plus a twentieth of the gap from it,
// at least two of them, spaced steadily (no step between neighbours along the corridor, the ends
// included, longer than five times the median step: a dash or two too faint to be detected) and closely (no step longer than the
// longer piece). Returns the indices of the dashes, or nothing.
std::vector<std::size_t> dash_bridge(const std::vector<Source>& sources, const std::vector<char>& gone, std::size_t i,
                                     std::size_t j) {
  const Source &p = sources[i], &q = sources[j];
  const Axis a = trail_axis(p), b = trail_axis(q);
  if (std::fabs(a.ux * b.ux + a.uy * b.uy) < 0.9781476f) return {};  // cos 12 degrees
  const float dx = q.cx - p.cx, dy = q.cy - p.cy;
  const float along = std::fabs(dx * a.ux + dy * a.uy);
  const float tol = 3.0f + 0.1f * along;
  if (std::fabs(-dx * a.uy + dy * a.ux) > tol || std::fabs(-dx * b.uy + dy * b.ux) > tol) return {};
  // The facing ends: each piece's end toward the other.
  const float sa = dx * a.ux + dy * a.uy >= 0.0f ? 1.0f : -1.0f, sb = dx * b.ux + dy * b.uy >= 0.0f ? -1.0f : 1.0f;
  const float ax = p.cx + sa * a.half * a.ux, ay = p.cy + sa * a.half * a.uy;
  const float bx = q.cx + sb * b.half * b.ux, by = q.cy + sb * b.half * b.uy;
  const float gx = bx - ax, gy = by - ay, gap = std::sqrt(gx * gx + gy * gy);
  const float longer = 2.0f * std::fmax(a.half, b.half);
  if (!(gap > 0.0f)) return {};
  const float ux = gx / gap, uy = gy / gap, corridor = 3.0f + 0.05f * gap;
  std::vector<std::size_t> members;
  std::vector<float> at = {0.0f, gap};
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (k == i || k == j || gone[k] || sources[k].kind == SourceKind::hot_pixel) continue;
    const float rx = sources[k].cx - ax, ry = sources[k].cy - ay;
    const float t = rx * ux + ry * uy;
    if (t <= 0.0f || t >= gap || std::fabs(-rx * uy + ry * ux) > corridor) continue;
    members.push_back(k);
    at.push_back(t);
  }
  if (members.size() < 2) return {};
  std::sort(at.begin(), at.end());
  std::vector<float> steps;
  for (std::size_t k = 1; k < at.size(); ++k) steps.push_back(at[k] - at[k - 1]);
  const float widest = *std::max_element(steps.begin(), steps.end());
  if (widest > 5.0f * median_f32(steps) || widest > longer) return {};
  return members;
}

// Joins trail pieces bridged by dashes (dash_bridge), with the dashes, into the first piece.
void join_dashes(std::vector<Source>& sources) {
  std::vector<char> gone(sources.size(), 0);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < sources.size() && !grew; ++i) {
      if (gone[i] || sources[i].cls != "trainee") continue;
      for (std::size_t j = 0; j < sources.size() && !grew; ++j) {
        if (j == i || gone[j] || sources[j].cls != "trainee") continue;
        const std::vector<std::size_t> dashes = dash_bridge(sources, gone, i, j);
        if (dashes.empty()) continue;
        for (std::size_t k : dashes) {
          sources[i] = joined(sources[i], sources[k]);
          gone[k] = 1;
        }
        sources[i] = joined(sources[i], sources[j]);
        gone[j] = 1;
        // A dash brighter than the pieces lends its peak, not its class.
        sources[i].cls = "trainee";
        sources[i].kind = SourceKind::trail;
        grew = true;
      }
    }
  }
  drop_gone(sources, gone);
}

}  // namespace

void join_trail_pieces(std::vector<Source>& sources) {
  std::vector<std::size_t> trails;
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i].cls == "trainee") trails.push_back(i);
  std::vector<char> gone(sources.size(), 0);
  for (std::size_t a = 0; a < trails.size(); ++a) {
    const std::size_t i = trails[a];
    if (gone[i]) continue;
    // Grown pieces may reach further ones: scan again after every join.
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t b = a + 1; b < trails.size(); ++b) {
        const std::size_t j = trails[b];
        if (gone[j]) continue;
        std::vector<std::size_t> dashes;
        if (!collinear(sources[i], sources[j]) && !on_one_path(sources, gone, i, j, &dashes)) continue;
        for (std::size_t k : dashes) {
          sources[i] = joined(sources[i], sources[k]);
          gone[k] = 1;
        }
        sources[i] = joined(sources[i], sources[j]);
        sources[i].cls = "trainee";
        sources[i].kind = SourceKind::trail;
        gone[j] = 1;
        grew = true;
      }
    }
  }
  drop_gone(sources, gone);
}

float psf_neighbour_ratio(float fwhm) {
  const float sg = std::fmax(fwhm, 0.5f) / 2.3548f;
  return std::exp(-0.5f / (sg * sg));
}

float reference_fwhm(const std::vector<Source>& sources) {
  std::vector<float> f;
  for (const Source& s : sources) {
    if (lone_peak(s)) continue;  // hot pixels are no measure of the stars
    if (s.elongation < 1.8f && s.npix >= 3 && s.peak_snr >= 5.0f) f.push_back(s.fwhm);
  }
  if (f.size() < 3) return 3.0f;
  return median_f32(f);
}

namespace {

// The star's width from its peak and the pixels k to either side in rows and columns: for a
// Gaussian 2 ln p(0) - ln p(-k) - ln p(k) = k^2 / sigma^2 wherever its centre lies in the peak's
// pixel. k follows the moments' width, so that the steps stay clear of the noise; the pixel's own
// extent (a variance of 1/12) is taken off. 0 when a side does not fall off.
float peak_curvature_fwhm(const Source& s, std::span<const float> frame, std::uint64_t width,
                          std::uint64_t height, float background) {
  const auto k = static_cast<std::uint64_t>(std::clamp(std::round(s.fwhm / 2.3548f), 1.0f, 8.0f));
  const std::uint64_t x = s.peak_x, y = s.peak_y;
  if (x < k || y < k || x + k >= width || y + k >= height) return 0.0f;
  const float p0 = frame[y * width + x] - background;
  const float side[4] = {frame[y * width + x - k] - background, frame[y * width + x + k] - background,
                         frame[(y - k) * width + x] - background, frame[(y + k) * width + x] - background};
  for (float v : side)
    if (!(v > 0.0f) || !(v < p0)) return 0.0f;
  const float l0 = 2.0f * std::log(p0);
  const float qx = l0 - std::log(side[0]) - std::log(side[1]);
  const float qy = l0 - std::log(side[2]) - std::log(side[3]);
  const float kk = static_cast<float>(k * k);
  const float var = std::sqrt((kk / qx) * (kk / qy)) - 1.0f / 12.0f;
  return 2.3548f * std::sqrt(std::fmax(var, 0.01f));
}

}  // namespace

float frame_star_fwhm(const std::vector<Source>& sources, std::span<const float> frame, std::uint64_t width,
                      std::uint64_t height, const StageOutput& st, std::uint64_t tile) {
  const float saturation = st.data_lo + 0.9f * (st.data_hi - st.data_lo);
  // Round, whole, clear of the noise and of the clipped top: hot pixels and trails fail the
  // shape tests.
  std::vector<const Source*> c;
  for (const Source& s : sources) {
    if (lone_peak(s) || s.on_border || s.npix < 5 || s.elongation >= 1.4f) continue;
    if (s.peak_snr < 15.0f || !(s.peak < saturation)) continue;
    c.push_back(&s);
  }
  // The brightest first; a star with a detected neighbour closer than four of its widths may
  // carry the neighbour's light in its own pixels and is left out.
  std::sort(c.begin(), c.end(), [](const Source* a, const Source* b) { return a->peak_snr > b->peak_snr; });
  if (c.size() > 400) c.resize(400);
  std::vector<float> f;
  for (const Source* s : c) {
    const float reach = 4.0f * s->fwhm;
    bool alone = true;
    for (const Source& o : sources) {
      if (&o == s || lone_peak(o)) continue;
      if (std::fabs(o.cx - s->cx) < reach && std::fabs(o.cy - s->cy) < reach) {
        alone = false;
        break;
      }
    }
    if (!alone) continue;
    const std::uint64_t tx = std::min<std::uint64_t>(s->peak_x / tile, st.tiles_x - 1);
    const std::uint64_t ty = std::min<std::uint64_t>(s->peak_y / tile, st.tiles_y - 1);
    const float w = peak_curvature_fwhm(*s, frame, width, height, st.tile_mean[ty * st.tiles_x + tx]);
    if (w > 0.0f) f.push_back(w);
    if (f.size() == 100) break;
  }
  if (f.size() < kMinWidthStars) return 0.0f;
  return median_f32(f);
}

float followed_psf_fwhm(float given, float measured) {
  if (!(measured > 0.0f) || std::fabs(measured - given) <= 0.2f * given) return given;
  return std::clamp(measured, 1.5f, 8.0f);
}

void classify_sources(std::vector<Source>& sources) {
  const float m = reference_fwhm(sources);
  const float compact_limit = 1.8f * m;
  const float blend_limit = 3.5f * m;
  // A peak is a hot pixel when its neighbours are far below what the frame's own point-spread
  // puts one pixel from a star's centre (half of it), whatever its height. A source of one or two
  // pixels is one too, unless a neighbour of its peak stands clear of the noise: then it is the
  // tip of a faint or undersampled star, the only part above the threshold (neighbours never
  // measured tell nothing, and keep it a hot pixel).
  const float hot_ratio = 0.5f * psf_neighbour_ratio(m);
  for (Source& s : sources) {
    const bool star_neighbour = s.neighbour_snr < 3.4028235e38f && s.neighbour_snr >= kLonePeakSigma;
    if ((s.npix < 3 && s.fwhm < 1.2f && !star_neighbour) || s.neighbour_ratio < hot_ratio) {
      s.cls = "pixel_chaud";
      s.kind = SourceKind::hot_pixel;
    } else if (s.elongation >= 3.0f && s.npix > 9 && !s.along_rim && trail_shaped(s, m)) {
      s.cls = "trainee";
      s.kind = SourceKind::trail;
    } else if (s.elongation >= 3.0f && s.npix > 9 && (s.fwhm > blend_limit || s.along_rim)) {
      // Elongated but no streak: the edge of a bright region, a band of the Milky Way, a glint
      // along the rim of an all-sky frame.
      s.cls = "etendue";
      s.kind = SourceKind::extended;
    } else if (s.elongation < 3.0f && s.npix > 799) {
      s.cls = "etendue";
      s.kind = SourceKind::extended;
    } else if (s.peaks > 1 && s.elongation >= 2.0f && s.fwhm > blend_limit) {
      // Several peaks in one elongated blob too large for a blend: foliage, a lit cloud edge,
      // the letters of a text overlay.
      s.cls = "etendue";
      s.kind = SourceKind::extended;
    } else if (s.peaks == 1 && s.elongation < 3.0f && s.npix >= 120 && s.elongation >= 2.0f && s.peak_snr >= 8.0f &&
               s.fwhm >= compact_limit) {
      s.cls = "a_revoir";
      s.kind = SourceKind::compact_unusual;
    } else if (s.elongation < 2.2f) {
      s.cls = "ponctuelle";
      s.kind = SourceKind::point;
    } else if (s.fwhm <= blend_limit || s.peaks > 1) {
      // A blend by its size, or a group of stars (several peaks) that rule 4 would call unusual.
      s.cls = "ponctuelle";
      s.kind = SourceKind::blend;
    } else {
      s.cls = "a_revoir";
      s.kind = SourceKind::unusual;
    }
  }
  join_trail_pieces(sources);
  join_dashes(sources);
  // Brightest first, as a star catalogue ranks: by flux, then by peak SNR, then in the scan
  // order of the segmentation. Peak SNR alone ranks a saturated star low, its tile's noise being
  // measured high on its halo, and the listing would leave the brightest stars out.
  std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
    if (a.flux != b.flux) return a.flux > b.flux;
    return a.peak_snr > b.peak_snr;
  });
}

ReportCounts count_classes(const std::vector<Source>& sources, bool truncated) {
  ReportCounts c;
  c.total = sources.size();
  c.truncated = truncated;
  for (const Source& s : sources) {
    if (s.cls == "ponctuelle") ++c.ponctuelle;
    else if (s.cls == "trainee") ++c.trainee;
    else if (s.cls == "pixel_chaud") ++c.pixel_chaud;
    else if (s.cls == "etendue") ++c.etendue;
    else if (s.cls == "a_revoir") ++c.a_revoir;
  }
  return c;
}

Verdict frame_verdict(const ReportCounts& c, float k_sigma) {
  if (c.total == 0) return {"aucun_signal", VerdictKind::no_signal, 0, k_sigma};
  if (c.a_revoir >= 1) return {"candidat", VerdictKind::review, c.a_revoir};
  if (c.trainee >= 1) return {"objet_connu", VerdictKind::known_object, c.trainee};
  if (c.ponctuelle >= 1) return {"champ_stellaire", VerdictKind::star_field, c.ponctuelle};
  return {"bruit", VerdictKind::noise};
}

std::vector<VerdictNote> verdict_notes(const std::string& gpu_error, bool truncated,
                                       double clipped_pct) {
  std::vector<VerdictNote> notes;
  if (!gpu_error.empty()) notes.push_back({NoteKind::gpu_fallback, gpu_error});
  if (truncated) notes.push_back({NoteKind::truncated, ""});
  if (clipped_pct > 1.0) notes.push_back({NoteKind::saturated, "", clipped_pct});
  return notes;
}

}  // namespace pipeline
