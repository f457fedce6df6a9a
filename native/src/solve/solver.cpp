// The plate-solving driver: source selection, the passes of field-of-view guesses, the final
// fit and the sky anchor's record; the debug switches HC_SOLVE_DEBUG / HC_SOLVE_TRACE.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "astro/astro.hpp"
#include "platform/numbers.hpp"
#include "solve/debug.hpp"
#include "solve/solver.hpp"

namespace solve {

namespace {

using astro::kDeg;
double wrap360(double x) { return std::fmod(std::fmod(x, 360.0) + 360.0, 360.0); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (len == 3) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F)) return false;
    } else if (len == 4) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      if ((b == 0xF0 && c < 0x90) || (b == 0xF4 && c > 0x8F)) return false;
    }
    i += len;
  }
  return true;
}

struct SolvePass {
  std::vector<double> factors;
  std::uint64_t image_stars;
  std::size_t max_image_triangles;
  std::uint64_t stars_per_field;
  double deadline_fraction;  // of the work budget, where the pass ends
  double reach;  // the longest triangle side, as a fraction of min(0.6 fov, 80)
};

// The last pass indexes four times deeper per field, on neighbourhoods half as wide: when the
// brightest stars of a frame are lost (saturated and bloated, or left out of a listing ranked by
// a signal-to-noise that their own halo drags down), the brightest sources handed over are the
// next few dozen stars of the field, and triangles of the few brightest never meet them. It
// comes last and shares the budget's end with the third: it runs when the shallower passes have
// spent their triangles before the budget, which is what such frames do.
const SolvePass kPasses[] = {
    {{0.97, 1.13, 0.84, 0.72, 1.31}, 24, 800, 40, 0.55, 1.0},
    {{1.45, 0.58, 1.62}, 24, 800, 40, 0.72, 1.0},
    {{0.97, 1.13, 0.84, 0.72, 1.31, 1.45, 0.58, 1.62}, 32, 1600, 56, 1.0, 1.0},
    {{0.97, 1.13, 0.84, 0.72, 1.31, 1.45, 0.58, 1.62}, 32, 1600, 160, 1.0, 0.5},
};

// A frame whose sky circle was found has its scale from the circle up to the lens's law, which
// moves the stars near the circle's edge by ten percent and more (equidistant against equisolid
// at 90 degrees off the axis: 1.571 against 1.414 focal lengths); the triangles of its bright
// edge stars match within a few percent of their scale only, so the same range is searched on a
// grid twice as fine, the nearest factors first.
const SolvePass kCirclePasses[] = {
    {{0.97, 0.90, 1.05, 0.84, 1.13, 0.78, 0.72}, 24, 800, 40, 0.55, 1.0},
    {{1.22, 0.67, 1.31}, 24, 800, 40, 0.72, 1.0},
    {{0.97, 0.90, 1.05, 0.84, 1.13, 0.78, 0.72, 1.22, 0.67, 1.31}, 32, 1600, 56, 1.0, 1.0},
    {{0.97, 0.90, 1.05, 0.84, 1.13, 0.78, 0.72, 1.22, 0.67, 1.31}, 32, 1600, 160, 1.0, 0.5},
};

std::uint64_t to_count(double v) { return hc::saturate_cast<std::uint64_t>(v); }

// Index candidates per millisecond of budget, and the wall clock's last stop: ten budgets, and
// no less than a minute (a cold start builds its pattern indexes first, slowly on a busy machine).
constexpr double kProbesPerMs = 2500.0;
constexpr std::uint64_t kLastStopFactor = 10;
constexpr std::uint64_t kLastStopMinMs = 60000;
// Where the search gives up: the work its trials did (kTrialWork, counted block by block),
// kSearchWorkPerMs per millisecond of the budget. The real frames solve within 0.6 million of
// the 7.5 million of a 1500 ms budget, in their first or second guess; synthetic frames whose
// brightest stars are lost, which need the deep last pass, within half of what a 6000 ms budget
// allows. A frame that cannot solve thus ends in about the budget's time on this class of
// machine instead of after every guess of every pass.

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void add_center_azel(SolveResult& out, const SolveParams& p) {
  if (!p.lat || !p.lon || !p.obs_unix_ms) return;
  // The centre is J2000; the sidereal angle counts from the equinox of the date.
  const auto c = astro::j2000_to_mean_of_date(out.ra_center, out.dec_center, *p.obs_unix_ms);
  out.center_azel = astro::equatorial_to_horizontal(c.ra, c.dec, *p.lat, *p.lon, *p.obs_unix_ms);
}

}  // namespace

DebugCounters& debug_counters() {
  static DebugCounters c;
  return c;
}

bool solve_debug_flag() {
  static const bool flag = [] {
    const char* v = std::getenv("HC_SOLVE_DEBUG");
    return v != nullptr && valid_utf8(v);
  }();
  return flag;
}

std::optional<TraceKey> parse_trace_key(std::string_view value) {
  std::vector<std::uint64_t> got;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view digits = piece;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      std::uint64_t v = 0;
      for (char c : digits) {
        const std::uint64_t d = std::uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + d;
      }
      if (ok) got.push_back(v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (got.size() != 3) return std::nullopt;
  std::sort(got.begin(), got.end());
  return TraceKey{got[0], got[1], got[2]};
}

const std::optional<TraceKey>& solve_trace_key() {
  static const std::optional<TraceKey> key = []() -> std::optional<TraceKey> {
    const char* v = std::getenv("HC_SOLVE_TRACE");
    if (!v || !valid_utf8(v)) return std::nullopt;
    return parse_trace_key(v);
  }();
  return key;
}

std::vector<const SourceIn*> usable_sources(const std::vector<SourceIn>& sources) {
  std::vector<const SourceIn*> out;
  for (const auto& s : sources)
    if (!s.class_key || *s.class_key == "a_revoir" || *s.class_key == "ponctuelle") out.push_back(&s);
  return out;
}

std::vector<const SourceIn*> spread_over_frame(std::vector<const SourceIn*> refs, std::uint64_t width,
                                               std::uint64_t height) {
  std::stable_sort(refs.begin(), refs.end(), [](const SourceIn* a, const SourceIn* b) { return a->flux > b->flux; });
  if (width == 0 || height == 0) return refs;
  // About 16 cells of nearly square shape.
  const double aspect = double(width) / double(height);
  const int nx = std::max(1, int(std::lround(std::sqrt(16.0 * aspect))));
  const int ny = std::max(1, int(std::lround(16.0 / nx)));
  std::vector<int> cell(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const int cx = std::clamp(int(refs[i]->x / double(width) * nx), 0, nx - 1);
    const int cy = std::clamp(int(refs[i]->y / double(height) * ny), 0, ny - 1);
    cell[i] = cy * nx + cx;
  }
  // Round r takes the r-th brightest source of every cell; each round in flux order.
  std::vector<int> seen(std::size_t(nx * ny), 0);
  std::vector<std::pair<int, std::size_t>> order;  // (round, flux rank)
  for (std::size_t i = 0; i < refs.size(); ++i) order.push_back({seen[std::size_t(cell[i])]++, i});
  std::stable_sort(order.begin(), order.end());
  std::vector<const SourceIn*> out;
  for (const auto& o : order) out.push_back(refs[o.second]);
  return out;
}

FieldGuess field_guess(double hint_deg, double factor, std::uint64_t stars_per_field, bool fisheye, std::uint64_t width,
                       std::uint64_t height, double reach, double circle_r) {
  const double w = double(width), h = double(height);
  FieldGuess g;
  g.factor = factor;
  // The hint is raised to no less than the smallest tangent-plane guess (15), so a 15-20 degree
  // frame has its nearest guesses first instead of after the pass deadline.
  const double hint = std::clamp(hint_deg, 15.0, 190.0);
  // The sky's extent in the frame, pixels across and down: the frame, or as much of it as the
  // sky circle covers.
  double sky_w = w, sky_h = h;
  if (!fisheye) {
    g.fov_deg = std::clamp(hint * factor, 15.0, 120.0);
    g.f_px = (w / 2) / std::tan(g.fov_deg / 2 * kDeg);
  } else if (circle_r > 0) {
    // An all-sky frame with its sky circle found: the hint is the circle's field across its
    // diameter, whatever part of it the sensor holds and whichever way the frame stands.
    const double across = std::clamp(hint * factor, 90.0, 190.0);
    g.f_px = circle_r / (across / 2 * kDeg);
    g.fov_deg = (w / g.f_px) / kDeg;
    sky_w = std::min(w, 2 * circle_r), sky_h = std::min(h, 2 * circle_r);
  } else {
    // The hint is across the width, and no lens shows more than 190 degrees across the frame's
    // long side: a portrait frame's guesses stay on the scale a landscape one of the same
    // camera gets.
    const double span = std::max(w, h) / w;
    g.fov_deg = std::clamp(hint * factor, 90.0 / span, 190.0 / span);
    g.f_px = (w / 2) / (g.fov_deg / 2 * kDeg);
  }
  // The field the sky spans across, degrees (equidistant for the fisheye).
  const double fov = fisheye ? (sky_w / g.f_px) / kDeg : g.fov_deg;
  const double aspect = sky_h / sky_w;
  g.diag_fov_deg = fov * std::sqrt(1 + aspect * aspect);
  g.side_tol_deg = 2 * g.fov_deg / w;
  const double three = 3 * g.side_tol_deg;
  g.match_tol_deg = std::isnan(three) ? fov / 400 : std::max(fov / 400, three);
  g.min_sep_deg = 0.05 * fov;
  const double area = fov * fov * aspect;
  g.n_cat = std::clamp<std::uint64_t>(to_count(double(stars_per_field) * 41253.0 / area), 200, 3200);
  // A shorter reach only down to the radius whose cap holds as many indexed stars as a
  // neighbour list takes: shorter still, the lists would not fill, and the index would lose
  // triangles without reaching deeper.
  const double full = std::min(0.6 * fov, 80.0);
  const double fill_deg = std::acos(std::max(-1.0, 1.0 - 2.0 * double(kMaxNeighbours) / double(g.n_cat))) / kDeg;
  g.max_side_deg = std::min(full, std::max(reach * full, fill_deg));
  const auto& cat = astro::star_catalogue();
  g.n_grid = std::min<std::uint64_t>(to_count(270.0 * 41253.0 / area), cat.stars.size());
  return g;
}

bool fisheye_solid(double residual_arcmin, std::size_t pairs, double inlier_ratio, double pixel_limit_arcmin) {
  return pairs >= 12 && residual_arcmin <= pixel_limit_arcmin &&
         (residual_arcmin <= kFisheyeSolidArcmin ||
          (pairs >= 24 && inlier_ratio >= 0.5 && residual_arcmin <= 2 * kFisheyeSolidArcmin));
}

SolveResult sky_anchor_fit(const std::vector<SourceIn>& sources, std::uint64_t width, std::uint64_t height,
                           const SolveParams& params, bool fisheye) {
  const auto solve_start = Clock::now();
  SolveResult out;
  out.n_detected = sources.size();
  std::vector<const SourceIn*> refs = usable_sources(sources);
  refs = spread_over_frame(std::move(refs), width, height);
  if (refs.size() > 120) refs.resize(120);
  out.n_usable = refs.size();
  if (refs.size() < 8) {
    out.outcome = SolveOutcome::too_few_sources;
    return out;
  }
  std::vector<SourceIn> usable;
  usable.reserve(refs.size());
  for (const auto* r : refs) usable.push_back(*r);

  const auto& cat = astro::star_catalogue();
  const double cx = double(width) / 2, cy = double(height) / 2;
  std::vector<PixelXY> positions;
  for (const auto& s : usable) positions.push_back({s.x, s.y});
  // The budget is work: index candidates of the image triangles tried (trial_cost),
  // kProbesPerMs per millisecond of the budget (what this class of machine checks when idle),
  // a pass ending at its share of the budget and a guess taking at most a third of it. The same frame thus gets the same answer on any load
  // and with any number of workers. The wall clock only stops a run that lasts ten times the
  // budget (kLastStopMinMs at least), and the answer says so ("time_limit_hit"). The search
  // gives up earlier by the work its trials actually did (give_up), which follows time where
  // the triangles' candidates alone do not (a wide tolerance sends many to the costly steps).
  const std::uint64_t work = to_count(double(params.budget_ms) * kProbesPerMs);
  const std::chrono::milliseconds last_stop(std::max<std::uint64_t>(params.budget_ms * kLastStopFactor, kLastStopMinMs));
  std::atomic<bool> stop{false}, clock_hit{false};
  std::uint64_t spent = 0;
  const std::uint64_t give_up = to_count(double(params.budget_ms) * kSearchWorkPerMs);
  std::uint64_t done = 0;

  std::optional<TrialMatch> found;
  FieldGuess won;
  const bool circle = fisheye && params.sky_circle;
  for (const auto& pass : circle ? std::span<const SolvePass>(kCirclePasses) : std::span<const SolvePass>(kPasses)) {
    if (found) break;
    const std::uint64_t pass_end = to_count(double(work) * pass.deadline_fraction);
    const std::uint64_t pass_give_up = to_count(double(give_up) * pass.deadline_fraction);
    // Each factor's even part of the pass's share of the trials' work as the pass begins: a guess
    // stops only between blocks of trials and may overrun its part by one block (most at a small
    // field, where a triangle meets many index candidates), which must not starve the pass's
    // last factors (the widest fields of pass 1 and 2, which a hint 30-60 % short of the field
    // needs).
    const std::uint64_t pass_part = pass_give_up > done ? (pass_give_up - done) / pass.factors.size() : 0;
    for (std::size_t fi = 0; fi < pass.factors.size(); ++fi) {
      const double factor = pass.factors[fi];
      if (spent >= pass_end || done >= give_up || clock_hit.load()) break;
      TrialContext ctx;
      ctx.solve_start = solve_start;
      ctx.budget = last_stop;
      ctx.guess_start = Clock::now();
      ctx.guess_limit = last_stop;
      ctx.stop = &stop;
      ctx.clock_hit = &clock_hit;
      ctx.guess = field_guess(params.fov_hint_deg, factor, pass.stars_per_field, fisheye, width, height, pass.reach,
                              circle ? params.sky_circle->r : 0.0);
      ctx.image_vectors = project_all(positions, {cx, cy}, ctx.guess.f_px, fisheye, 1);
      ctx.positions = positions;
      ctx.index = pattern_index_for(ctx.guess.n_cat, ctx.guess.max_side_deg, ctx.guess.min_sep_deg);
      ctx.guess.n_grid = std::max<std::uint64_t>(ctx.index->star_count, ctx.guess.n_grid);
      const SkyGrid grid = build_sky_grid(cat, ctx.guess.n_grid);
      ctx.grid = &grid;
      ctx.n_verify = grid.n_stars;
      const VerifyHash vhash = build_verify_hash(cat, ctx.n_verify, ctx.guess.match_tol_deg);
      ctx.verify_hash = &vhash;
      const VerifyHash phash = build_verify_hash(cat, ctx.n_verify, 2.0 * ctx.guess.match_tol_deg);
      ctx.pyramid_hash = &phash;
      ctx.cat = &cat;
      ctx.sources = &usable;
      ctx.cx = cx;
      ctx.cy = cy;
      ctx.fisheye = fisheye;
      // The guess's triangles while their cost fits a third of the budget and its even part of
      // what is left of the pass's share: every factor of a pass is tried, so a hint 30 % off
      // still meets its guess before the pass's first guesses spend the whole share.
      auto tris = list_image_triangles(std::min<std::uint64_t>(pass.image_stars, usable.size()), pass.max_image_triangles);
      const std::uint64_t allowed = std::min(work / 3, (pass_end - spent) / (pass.factors.size() - fi));
      std::uint64_t cost = 0;
      std::size_t kept = 0;
      while (kept < tris.size()) {
        const std::uint64_t c = trial_cost(ctx, tris[kept]);
        if (cost + c > allowed) break;
        cost += c;
        ++kept;
      }
      tris.resize(kept);
      spent += cost;
      // The trials' work too: a guess whose wrong scale sends many candidates to the costly steps
      // may take its even part of what is left of the pass's share of the give-up point, not all
      // of it, so that the pass's later factors are still tried.
      const std::uint64_t left_part = pass_give_up > done ? (pass_give_up - done) / (pass.factors.size() - fi) : 0;
      const std::uint64_t work_share = std::max(pass_part, left_part);
      const BlockSearch r = search_triangles_within(ctx, tris, std::min(give_up - done, work_share));
      done += r.work;
      auto m = r.match;
      if (m) {
        found = std::move(m);
        won = ctx.guess;
        break;
      }
    }
  }
  if (solve_debug_flag()) {
    auto& d = debug_counters();
    const std::string line = "DEBUG probed=" + std::to_string(d.probed.exchange(0)) +
                             " scale_ok=" + std::to_string(d.scale_ok.exchange(0)) +
                             " chir_ok=" + std::to_string(d.chir_ok.exchange(0)) +
                             " align_ok=" + std::to_string(d.align_ok.exchange(0)) +
                             " pyr_ok=" + std::to_string(d.pyr_ok.exchange(0)) +
                             " verif_ok=" + std::to_string(d.verif_ok.exchange(0)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  out.search_work = done;
  if (!found) {
    out.outcome = SolveOutcome::no_match;
    out.solve_ms = elapsed_ms(solve_start);
    out.time_limit_hit = clock_hit.load();
    return out;
  }
  const bool clock_stopped = clock_hit.load();
  const double n_usable = double(usable.size());
  if (!fisheye) {
    auto fit = fit_wcs_tan(*found, usable, cx, cy);
    if (!fit) {
      out.outcome = SolveOutcome::tan_fit_unstable;
      out.solve_ms = elapsed_ms(solve_start);
      return out;
    }
    const auto& w = fit->wcs;
    const double det = w.cd[0][0] * w.cd[1][1] - w.cd[0][1] * w.cd[1][0];
    const double s = std::sqrt(std::fabs(det));
    const double fov_x = 2 * std::atan((double(width) / 2) * s) / kDeg;
    const double residual_arcmin = fit->residual_deg * 60;
    const std::size_t n = fit->matches.size();
    const double inlier = double(n) / n_usable;
    double q = 6 * fov_x / double(width);
    const double sq = std::isnan(q) ? fov_x / 400 : std::max(fov_x / 400, q);
    const bool solid = n >= 12 && (residual_arcmin <= std::max(36 * sq, 4.0) ||
                                   (n >= 24 && inlier >= 0.5 && residual_arcmin < 54 * sq));
    // The frame's centre: the tangent point, unless the lens's optical centre was measured apart.
    const RaDec centre = w.crpix[0] == cx && w.crpix[1] == cy ? RaDec{w.crval[0], w.crval[1]}
                                                              : wcs_pixel_to_radec(w, cx, cy);
    out.ra_center = centre.ra;
    out.dec_center = centre.dec;
    out.fov_x_deg = fov_x;
    out.pixel_scale_arcsec = s / kDeg * 3600;
    out.rotation_deg = std::atan2(-w.cd[0][1] / det, -w.cd[0][0] / det) / kDeg;
    out.parity = det < 0 ? -1 : 1;
    out.n_matched = n;
    out.inlier_ratio = inlier;
    out.residual_arcmin = residual_arcmin;
    out.solid = solid;
    out.wcs = w;
    out.distortion_unmeasured = fit->distortion_unmeasured;
    out.matched = matched_star_list(fit->matches, usable, cat);
  } else {
    auto fit = fit_fisheye(*found, usable, cx, cy, won.f_px);
    if (!fit) {
      out.outcome = SolveOutcome::fisheye_fit_unstable;
      out.solve_ms = elapsed_ms(solve_start);
      return out;
    }
    const Vec3 a{fit->rot[0][2], fit->rot[1][2], fit->rot[2][2]};
    const double fov_x = 2 * fisheye_theta(double(width) / 2, fit->f_px, fit->k) / kDeg;
    const double residual_arcmin = fit->residual_deg * 60;
    const std::size_t n = fit->matches.size();
    double q = 6 * fov_x / double(width);
    const double sq = std::isnan(q) ? fov_x / 400 : std::max(fov_x / 400, q);
    // In pixels as the tangent plane, and in angle: an all-sky camera's few pixels are a degree.
    // Twice the angle is allowed when most usable sources are matched, as the tangent plane
    // allows more on many pairs: the noise of its centroids, not a loose identification.
    const double inlier = double(n) / n_usable;
    const bool solid = fisheye_solid(residual_arcmin, n, inlier, std::max(36 * sq, 5.0));
    FisheyeLite fl;
    fl.rot = fit->rot;
    fl.f_px = fit->f_px;
    fl.cx = fit->cx;
    fl.cy = fit->cy;
    fl.parity = fit->parity;
    fl.k = fit->k;
    fl.asym = fit->asym;
    // The frame's centre: the optical axis, unless the lens's own axis was measured apart.
    if (fl.cx == cx && fl.cy == cy && std::all_of(fl.asym.begin(), fl.asym.end(), [](double v) { return v == 0; })) {
      out.ra_center = wrap360(std::atan2(a[1], a[0]) / kDeg);
      out.dec_center = std::asin(std::clamp(a[2], -1.0, 1.0)) / kDeg;
    } else {
      const RaDec c = fisheye_pixel_to_radec(fl, cx, cy);
      out.ra_center = c.ra;
      out.dec_center = c.dec;
    }
    out.fov_x_deg = fov_x;
    out.pixel_scale_arcsec = 1.0 / fit->f_px / kDeg * 3600;
    out.parity = int(fit->parity);
    out.n_matched = n;
    out.inlier_ratio = inlier;
    out.residual_arcmin = residual_arcmin;
    out.solid = solid;
    out.fisheye = fl;
    out.matched = fisheye_matched_list(fit->matches, usable, cat);
  }
  out.outcome = SolveOutcome::solved;
  out.fov_bin_used = won.factor;
  add_center_azel(out, params);
  out.solve_ms = elapsed_ms(solve_start);
  out.time_limit_hit = clock_stopped;
  return out;
}

SolveResult solve_field_blocking(const std::vector<SourceIn>& sources, std::uint64_t width, std::uint64_t height,
                                 const SolveParams& params) {
  const double hint = params.fov_hint_deg;
  if (hint > 250) {
    SolveResult refused;
    refused.outcome = SolveOutcome::unrealistic_field;
    refused.n_detected = sources.size();
    return refused;
  }
  // The model follows the field across the frame's long side at the width's scale, so that a
  // portrait all-sky frame is one as its landscape twin is. A sky circle found in a frame of 95
  // degrees or more across makes it an all-sky one; in a narrower field the edge of a dark
  // foreground (a roof, the ground) is no sky circle, and it is left out.
  const double long_side = hint * double(std::max(width, height)) / double(std::max<std::uint64_t>(width, 1));
  const bool circle = params.sky_circle.has_value() && long_side >= 95;
  const bool fisheye = circle || long_side > 118;
  const bool both = !circle && long_side >= 95 && long_side <= 145;
  SolveParams own = params;
  if (!circle) own.sky_circle.reset();
  // Where either model may hold, the two share one budget, so that a frame that solves under
  // neither is answered within the budget as any other: the first model has two thirds of it,
  // the other the last third.
  SolveParams first_params = own;
  if (both) first_params.budget_ms = params.budget_ms * 2 / 3;
  SolveResult first = sky_anchor_fit(sources, width, height, first_params, fisheye);
  if (first.outcome != SolveOutcome::solved && both) {
    SolveParams second_params = own;
    second_params.budget_ms = params.budget_ms - first_params.budget_ms;
    SolveResult second = sky_anchor_fit(sources, width, height, second_params, !fisheye);
    if (second.outcome == SolveOutcome::solved) return second;
  }
  return first;
}

}  // namespace solve
