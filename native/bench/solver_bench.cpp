// Plate-solver benchmarks: the index build of the largest catalogue subset, warm solves, and
// (with --evaluate) the evaluation over synthetic fields: solve rate, correctness, quality,
// residuals and solve_ms percentiles, cold and warm, with 2 workers and with all cores; (with
// --photos) rendered sky photos through detection, then the solver, with --diagnose telling for
// each unsolved one what detection handed over and which stage failed under the truth.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "lib/report_json.hpp"
#include "lib/solve_json.hpp"
#include "pipeline/pipeline.hpp"
#include "solve/solver.hpp"
#include "support/synth_field.hpp"

namespace {

// Radians per degree: multiply to enter the trigonometric functions, divide to come back to
// degrees.
constexpr double kDeg = 0.017453292519943295;

// The catalogue is asked for once before the loop, so whatever its first use costs stays out of
// the measured build time.
void BM_IndexBuildLargestSubset(benchmark::State& st) {
  astro::star_catalogue();
  // n_cat 3200 is the cap, reached by every guess of 19 degrees or less (max side 0.6 x 15).
  for (auto _ : st) benchmark::DoNotOptimize(solve::build_pattern_index(3200, 9.0, 0.75));
}
BENCHMARK(BM_IndexBuildLargestSubset)->Unit(benchmark::kMillisecond);

// One solve runs untimed before the loop, so the patterns it needs are already cached and the loop
// measures the search itself. The hint of 44 is 10% wider than the true 40 degree field, so the
// solver is not handed the exact scale.
void BM_WarmSolve40(benchmark::State& st) {
  hc_test::SynthOptions o;
  o.ra_deg = 200, o.dec_deg = -30, o.fov_deg = 40, o.max_stars = 200, o.drop_fraction = 0.15, o.spurious = 30;
  const auto f = hc_test::make_synth_field(o);
  solve::SolveParams p;
  p.fov_hint_deg = 44;
  (void)solve::solve_field_blocking(f.sources, 1920, 1080, p);
  for (auto _ : st) benchmark::DoNotOptimize(solve::solve_field_blocking(f.sources, 1920, 1080, p));
}
BENCHMARK(BM_WarmSolve40)->Unit(benchmark::kMillisecond);

// ---- evaluation ----

struct Case {
  std::string config;
  hc_test::SynthOptions opt;
  // Field of view in degrees told to the solver; mostly off from opt.fov_deg on purpose.
  double hint;
  // Set for fields of random points: any solution of such a field counts as wrong.
  bool must_not_solve;
};

// Builds per_config cases for each of six configurations, in a fixed order: with 50, cases 0-199
// are the four tangent fields, 200-249 the fisheyes, 250-299 the random points. Everything is
// drawn from one generator with a fixed seed, so an added, removed or reordered draw changes every
// case after it.
std::vector<Case> make_cases(std::size_t per_config) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> u(0, 1);
  // One hint in twenty is far too narrow, one in twenty far too wide, the rest within 20% of the
  // truth. A 40 degree field gets 24, 60, or something from 32 to 48.
  auto hint_factor = [&] {
    const double r = u(rng);
    if (r < 0.05) return 0.6;
    if (r < 0.10) return 1.5;
    return 0.8 + 0.4 * u(rng);
  };
  // Draws what the configurations have in common. The callers set the field of view, and where
  // needed the distortion, projection and frame size, after this call.
  auto common = [&](hc_test::SynthOptions& o) {
    o.ra_deg = 360 * u(rng);
    // The arcsine of a uniform value in -1..1 spreads the centres evenly over the sphere; a
    // uniform declination would crowd them at the poles.
    o.dec_deg = std::asin(2 * u(rng) - 1) / kDeg;
    o.roll_deg = 360 * u(rng) - 180;
    o.parity = u(rng) < 0.3 ? -1 : 1;
    o.max_stars = 100 + std::size_t(200 * u(rng));
    o.drop_fraction = 0.10 + 0.10 * u(rng);
    o.spurious = 10 + std::size_t(40 * u(rng));
    o.hot_pixels = std::size_t(5 * u(rng));
    o.pos_noise_px = 0.3;
    o.flux_scatter = 0.15;
    o.seed = rng();
  };
  std::vector<Case> out;
  // The distortions are taken in turn by i % 5, so fewer than five cases per configuration leave
  // some out: with 3, the negative and positive 0.05 are never tried.
  const double k1s[] = {0, 0.02, -0.02, 0.05, -0.05};
  for (double fov : {20.0, 40.0, 60.0, 90.0})
    for (std::size_t i = 0; i < per_config; ++i) {
      Case c;
      c.config = "tan" + std::to_string(int(fov));
      common(c.opt);
      c.opt.fov_deg = fov;
      c.opt.k1 = k1s[i % 5];
      c.hint = fov * hint_factor();
      c.must_not_solve = false;
      out.push_back(c);
    }
  for (std::size_t i = 0; i < per_config; ++i) {
    Case c;
    c.config = "fisheye";
    common(c.opt);
    c.opt.fisheye = true;
    c.opt.fov_deg = 180 + 10 * u(rng);
    c.opt.width = 1600, c.opt.height = 1200;
    // The hint is within 10% of the truth but capped at 200: a 190 degree field with factor 1.1
    // would give 209 and gets 200.
    c.hint = std::min(c.opt.fov_deg * (0.9 + 0.2 * u(rng)), 200.0);
    c.must_not_solve = false;
    out.push_back(c);
  }
  for (std::size_t i = 0; i < per_config; ++i) {
    Case c;
    c.config = "random";
    common(c.opt);
    c.opt.random_points = true;
    c.opt.fov_deg = 40;
    // Even cases claim 120 degrees and odd ones 40, so the false-solution test covers both sides
    // of the 118 degree limit that sets the time budget in evaluate.
    c.hint = i % 2 ? 40 : 120;
    c.must_not_solve = true;
    out.push_back(c);
  }
  return out;
}

// Angle in degrees between two sky positions. Going through unit vectors spares any special case
// at the poles or where right ascension wraps: 359.9 and 0.1 on the equator are 0.2 apart.
double sep(double ra1, double dec1, double ra2, double dec2) {
  const solve::Vec3 a{std::cos(dec1 * kDeg) * std::cos(ra1 * kDeg), std::cos(dec1 * kDeg) * std::sin(ra1 * kDeg), std::sin(dec1 * kDeg)};
  const solve::Vec3 b{std::cos(dec2 * kDeg) * std::cos(ra2 * kDeg), std::cos(dec2 * kDeg) * std::sin(ra2 * kDeg), std::sin(dec2 * kDeg)};
  return solve::angle_deg(a, b);
}

// Counts of one configuration. solved equals correct + wrong and also solide + incertaine;
// wrong_solide is the part of wrong that the solver rated solid. ms has an entry for every counted
// run, solved or not, residual only for the solved ones.
struct Tally {
  std::size_t n = 0, solved = 0, correct = 0, wrong = 0, wrong_solide = 0, solide = 0, incertaine = 0;
  std::vector<double> ms, residual;
};

// The value at rank floor(q * n) of the sorted list, without interpolation; v is a copy because it
// gets sorted. With 50 values, q = 0.5 takes index 25 and q = 0.95 index 47. An empty list gives
// NAN, as for the residuals of a configuration where nothing was solved.
double pct(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * v.size()))];
}

// Solves the same synthetic fields under each worker limit, first with an empty cache and then
// again, and checks every solution against the field's true pointing. The fields are made up
// front, so their rendering is in none of the times.
void evaluate(std::size_t per_config) {
  const auto cases = make_cases(per_config);
  std::vector<hc_test::SynthField> fields;
  for (const auto& c : cases) fields.push_back(hc_test::make_synth_field(c.opt));
  const int all = tbb::info::default_concurrency();
  for (int workers : {2, all}) {
    // The limit holds while gc lives, that is for this pass of the loop; the next pass sets its
    // own.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, workers);
    std::map<std::string, Tally> tallies[2];  // [0] cold, [1] warm
    double worst_unsolvable[2] = {0, 0};
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const auto& f = fields[i];
      // Flushed for every case, since an index left by an earlier case with a similar field would
      // make the cold time a warm one.
      solve::pattern_cache_clear();
      for (int warm = 0; warm < 2; ++warm) {
        // The first solve after a flush builds its indexes (cold); the same solve again finds them.
        solve::SolveParams p;
        p.fov_hint_deg = c.hint;
        // The longer budget follows the hint, not the projection: the fisheyes get it, but so does
        // a 90 degree tangent field whose hint was drawn at 1.5 times, 135.
        p.budget_ms = c.hint > 118 ? 2500 : 1500;
        const auto t0 = std::chrono::steady_clock::now();
        // The conversion of the result to JSON is inside the timed span, so wall is slightly more
        // than the solve alone.
        const auto out = lib::solve_result_json(solve::solve_field_blocking(f.sources, c.opt.width, c.opt.height, p));
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        auto& ty = tallies[warm][c.config];
        ++ty.n;
        ty.ms.push_back(wall);
        if (c.must_not_solve) worst_unsolvable[warm] = std::max(worst_unsolvable[warm], wall);
        // An unsolved field stays in n and in the times but is not counted as wrong.
        if (!out.value("solved", false)) continue;
        ++ty.solved;
        ty.residual.push_back(out["residual_arcmin"].get<double>());
        const bool solide = out["quality"] == "solide";
        (solide ? ty.solide : ty.incertaine)++;
        // Starts false for random points, so no later check can make a solution of them correct.
        bool ok = !c.must_not_solve;
        const double scale = out["pixel_scale_arcsec"].get<double>() / 3600;
        // The centre may be off by three pixels, or 0.05 degrees if that is more. At 90 arcsec per
        // pixel the limit is 0.075 degrees; at 60 or finer it is the 0.05 floor.
        ok = ok && sep(out["ra_center"], out["dec_center"], c.opt.ra_deg, c.opt.dec_deg) <= std::max(3 * scale, 0.05);
        ok = ok && out["parity"].get<int>() == c.opt.parity;
        // The remainder folds the difference into -180..180, so 179.9 against -179.9 is 0.2
        // degrees off and passes, not 359.8.
        if (ok && out.contains("rotation_deg"))
          ok = std::fabs(std::remainder(out["rotation_deg"].get<double>() - f.rotation_deg, 360.0)) <= 0.5;
        if (ok && out.contains("fisheye")) {
          double tr = 0;  // trace of R_true^T R_fit
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) tr += f.fisheye.rot[b][a] * out["fisheye"]["rot"][b][a].get<double>();
          // The trace of a rotation by angle a is 1 + 2 cos a, so this recovers the angle between
          // the true and fitted orientation. The clamp keeps rounding from pushing the argument
          // past 1, where acos gives NAN and a perfect fit would fail.
          ok = std::acos(std::clamp((tr - 1) / 2, -1.0, 1.0)) / kDeg <= 0.5;
        }
        if (ok) ++ty.correct;
        else {
          ++ty.wrong;
          if (solide) ++ty.wrong_solide;
          // Reported on the warm solve alone, so a case that goes wrong both times is printed once
          // per worker limit; the tallies count both.
          if (warm)
            std::printf("wrong %s case %zu: centre off %.3f deg, %s, %zu pairs, residual %.2f'\n", c.config.c_str(), i,
                        sep(out["ra_center"], out["dec_center"], c.opt.ra_deg, c.opt.dec_deg),
                        out["quality"].get<std::string>().c_str(), out["n_matched"].get<std::size_t>(),
                        out["residual_arcmin"].get<double>());
        }
      }
    }
    for (int warm = 0; warm < 2; ++warm) {
      const bool cold = warm == 0;
      auto& t = tallies[warm];
      std::printf("\n== %d workers, %s cache ==\n", workers, cold ? "cold" : "warm");
      std::printf("%-8s %4s %6s %7s %5s %11s %6s %10s %9s %9s %9s\n", "config", "n", "solved", "correct", "wrong",
                  "wrong_solid", "solide", "incertaine", "res_med'", "ms_med", "ms_p95");
      for (auto& [name, ty] : t)
        std::printf("%-8s %4zu %6zu %7zu %5zu %11zu %6zu %10zu %9.3f %9.1f %9.1f\n", name.c_str(), ty.n, ty.solved,
                    ty.correct, ty.wrong, ty.wrong_solide, ty.solide, ty.incertaine, pct(ty.residual, 0.5),
                    pct(ty.ms, 0.5), pct(ty.ms, 0.95));
      std::printf("worst time on unsolvable input: %.1f ms\n", worst_unsolvable[warm]);
      std::fflush(stdout);
    }
  }
  // Distinct index keys one solve may touch (one model; the retry doubles it).
  for (double hint : {20.0, 40.0, 60.0, 90.0, 120.0, 185.0}) {
    // The set merges guesses that share an index. The four passes make 5 + 3 + 8 + 8 = 24 guesses
    // per model, so 48 is the most a hint can show for both.
    std::set<std::pair<std::uint64_t, std::uint32_t>> keys;
    // Per pass: the factors applied to the hint, the stars per field, and the reach handed to
    // field_guess.
    const std::tuple<std::vector<double>, std::uint64_t, double> passes[] = {
        {{0.97, 1.13, 0.84, 0.72, 1.31}, 40, 1.0},
        {{1.45, 0.58, 1.62}, 40, 1.0},
        {{0.97, 1.13, 0.84, 0.72, 1.31, 1.45, 0.58, 1.62}, 56, 1.0},
        {{0.97, 1.13, 0.84, 0.72, 1.31, 1.45, 0.58, 1.62}, 160, 0.5}};
    for (bool fisheye : {false, true})
      for (const auto& [factors, spf, reach] : passes)
        for (double fct : factors) {
          const auto g = solve::field_guess(hint, fct, spf, fisheye, 1920, 1080, reach);
          keys.insert({g.n_cat, solve::side_key(g.max_side_deg)});
        }
    std::printf("hint %.0f: %zu distinct index keys over both models\n", hint, keys.size());
  }
}

// ---- rendered photos: detection first, as the page does ----

struct PhotoCase {
  std::string config;
  hc_test::PhotoOptions opt;
  double hint;
  bool must_not_solve;
};

// The photo counterpart of make_cases, in the same order of configurations. The index in this list
// is the number that --case takes, and it depends on per_config: with 20, the fisheyes are cases
// 80-99. A case number therefore means the same photo only with the same count.
std::vector<PhotoCase> make_photo_cases(std::size_t per_config, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  auto common = [&](hc_test::PhotoOptions& o) {
    auto& c = o.camera;
    c.ra_deg = 360 * u(rng);
    c.dec_deg = std::asin(2 * u(rng) - 1) / kDeg;
    c.roll_deg = 360 * u(rng) - 180;
    c.parity = u(rng) < 0.3 ? -1 : 1;
    o.colour_coeff = 0.2 + 0.4 * u(rng);
    o.saturation_mag = 3.0 + 2.5 * u(rng);
    o.psf_sigma_px = 0.9 + 0.9 * u(rng);
    o.sky_level = 0.03 + 0.09 * u(rng);
    o.gradient = 0.8 * u(rng);
    o.vignetting = 0.5 * u(rng);
    o.hot_pixels = std::size_t(150 * u(rng));
    // Half of the photos have no foreground, the others up to a quarter. The second draw happens
    // only in that other half, so changing the 0.5 also shifts the random values of everything
    // that follows.
    o.foreground = u(rng) < 0.5 ? 0.0 : 0.25 * u(rng);
    o.lights = std::size_t(20 * u(rng));
    o.jpeg_quality = 75 + int(15 * u(rng));
    o.seed = rng();
  };
  std::vector<PhotoCase> out;
  const double k1s[] = {0, 0.02, -0.02, 0.05, -0.05};
  for (double fov : {20.0, 40.0, 60.0, 90.0})
    for (std::size_t i = 0; i < per_config; ++i) {
      PhotoCase c;
      c.config = "tan" + std::to_string(int(fov));
      common(c.opt);
      c.opt.camera.fov_deg = fov;
      c.opt.camera.k1 = k1s[i % 5];
      // Within 10% of the truth, so at most 99 degrees here. That keeps the tangent photos under
      // the 118 degree limit by which diagnose_photo picks the model.
      c.hint = fov * (0.9 + 0.2 * u(rng));
      c.must_not_solve = false;
      out.push_back(c);
    }
  for (std::size_t i = 0; i < per_config; ++i) {
    PhotoCase c;
    c.config = "fisheye";
    common(c.opt);
    c.opt.camera.fisheye = true;
    c.opt.camera.fov_deg = 150 + 40 * u(rng);
    c.opt.camera.width = 1600, c.opt.camera.height = 1200;
    // Has to come after common, which draws a foreground of its own.
    c.opt.foreground = 0;
    // From 142.5 to 199.5 degrees, well above the 118 degree limit and under 200 without a cap.
    c.hint = c.opt.camera.fov_deg * (0.95 + 0.1 * u(rng));
    c.must_not_solve = false;
    out.push_back(c);
  }
  for (std::size_t i = 0; i < per_config; ++i) {
    PhotoCase c;
    c.config = "random";
    common(c.opt);
    c.opt.camera.random_points = true;
    c.opt.camera.fov_deg = 40;
    c.hint = i % 2 ? 40 : 120;
    c.must_not_solve = true;
    out.push_back(c);
  }
  return out;
}

// Turns the sources of a report into solver input in the report's order, keeping just the two
// classes tested below. A source without a class is dropped; a missing number becomes 0.
std::vector<solve::SourceIn> page_sources(const nlohmann::json& report) {
  std::vector<solve::SourceIn> out;
  for (const auto& s : report.value("sources", nlohmann::json::array())) {
    const std::string cls = s.value("class", "");
    if (cls != "ponctuelle" && cls != "a_revoir") continue;
    solve::SourceIn in;
    in.x = s.value("x", 0.0), in.y = s.value("y", 0.0), in.flux = s.value("flux", 0.0), in.id = s.value("id", 0u);
    in.class_key = cls;
    out.push_back(in);
  }
  return out;
}


// ---- diagnosis of a rendered photo against the generator's truth (--diagnose) ----

// For each source, the catalogue star whose true position lies within tol_px of it, or -1.
std::vector<std::int64_t> true_stars(const hc_test::SkyPhoto& photo, bool fisheye, const std::vector<solve::SourceIn>& src,
                                     double tol_px) {
  const auto& cat = astro::star_catalogue();
  const auto& t = photo.truth;
  // Pixels over the focal length in pixels give radians, the scale at the frame's centre. With
  // f_px 1000, 2.5 px become 0.143 degrees. A tangent projection stretches towards the edges, so
  // there the same angle spans more pixels.
  const double tol_deg = tol_px / t.f_px / kDeg;
  std::vector<std::int64_t> out;
  for (const auto& s : src) {
    const auto rd = fisheye ? solve::fisheye_pixel_to_radec(t.fisheye, s.x, s.y) : solve::wcs_pixel_to_radec(t.wcs, s.x, s.y);
    const solve::Vec3 v{std::cos(rd.dec * kDeg) * std::cos(rd.ra * kDeg), std::cos(rd.dec * kDeg) * std::sin(rd.ra * kDeg),
                        std::sin(rd.dec * kDeg)};
    std::int64_t best = -1;
    // Starting at the tolerance makes the search for the nearest star also the distance test.
    // Matches are not exclusive: two sources close together can get the same star.
    double bd = tol_deg;
    for (std::uint32_t i = 0; i < cat.stars.size(); ++i) {
      const auto& c = cat.stars[i];
      // A cheap dot product drops stars more than about 2.56 degrees away before the exact angle
      // is computed. It loses nothing as long as tol_deg is smaller than that, which for 4 px
      // means f_px above about 90.
      if (v[0] * c.x + v[1] * c.y + v[2] * c.z < 0.999) continue;
      const double a = solve::angle_deg(v, solve::star_vec(c));
      if (a < bd) bd = a, best = i;
    }
    out.push_back(best);
  }
  return out;
}

// True pixel of a catalogue star, when it lies in the frame.
std::optional<solve::PixelXY> true_pixel(const PhotoCase& c, const hc_test::SkyPhoto& photo, const astro::CatalogueStar& st) {
  std::optional<solve::PixelXY> px;
  if (c.opt.camera.fisheye) {
    const auto& R = photo.truth.fisheye.rot;
    solve::Vec3 v{0, 0, 0};
    // Multiplies by the transpose of the rotation, which takes the star from sky axes to camera
    // axes; the z component is then the cosine of its angle to the optical axis.
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) v[b] += R[a][b] * solve::star_vec(st)[a];
    // Parity -1 mirrors the image left to right.
    v[0] *= c.opt.camera.parity;
    // The fisheye puts a star at a distance from the centre proportional to its angle off axis:
    // 0.5 rad with f_px 400 lands 200 px out, in the direction of (v[0], v[1]).
    const double th = std::acos(std::clamp(v[2], -1.0, 1.0)), rr = std::hypot(v[0], v[1]);
    // Stars 88 degrees or more off axis get no pixel, and the test on rr avoids a division by zero
    // on the axis itself.
    if (th < 88 * kDeg && rr > 1e-12)
      px = solve::PixelXY{photo.width / 2.0 + photo.truth.f_px * th * v[0] / rr, photo.height / 2.0 + photo.truth.f_px * th * v[1] / rr};
  } else {
    px = solve::wcs_radec_to_pixel(photo.truth.wcs, st.ra_deg, st.dec_deg);
  }
  // Pixel 0 is inside and pixel width or height is outside, so a star just past the edge is not
  // counted as one that detection missed.
  if (px && !(px->x >= 0 && px->x < photo.width && px->y >= 0 && px->y < photo.height)) px.reset();
  return px;
}

// The options that make a rendered photo, to rebuild it elsewhere (a test's fixture).
void describe_photo(const PhotoCase& c) {
  const auto& o = c.opt;
  std::printf("  photo: ra %.4f dec %.4f roll %.4f parity %d fov %.4f k1 %.2f %ux%u hint %.4f; colour %.4f saturation %.4f "
              "psf %.4f sky %.4f gradient %.4f vignetting %.4f hot %zu foreground %.4f lights %zu jpeg %d seed %llu\n",
              o.camera.ra_deg, o.camera.dec_deg, o.camera.roll_deg, o.camera.parity, o.camera.fov_deg, o.camera.k1,
              o.camera.width, o.camera.height, c.hint, o.colour_coeff, o.saturation_mag, o.psf_sigma_px, o.sky_level,
              o.gradient, o.vignetting, o.hot_pixels, o.foreground, o.lights, o.jpeg_quality, (unsigned long long)o.seed);
}

// What detection handed over (catalogue stars among the solver's ranks; the frame's brightest
// catalogue stars listed, detected but not listed, or not detected), whether the index files the
// image triangles of true stars, and what verification and the fit make of the true rotation.
void diagnose_photo(const PhotoCase& c, const hc_test::SkyPhoto& photo, const std::vector<solve::SourceIn>& src,
                    const nlohmann::json& rep) {
  const auto& cat = astro::star_catalogue();
  // The model follows the hint here, while the lookups of true positions use the camera's own
  // flag. For the aimed photos the two agree: tangent hints stay below 100 and fisheye hints above
  // 142.
  const bool fisheye = c.hint > 118;
  describe_photo(c);
  // The order after spreading is the rank of a source. usable, truth and the triangle indexes
  // below all count in this order, so it must not change once truth is computed.
  std::vector<const solve::SourceIn*> refs = solve::spread_over_frame(solve::usable_sources(src), photo.width, photo.height);
  if (refs.size() > 120) refs.resize(120);
  std::vector<solve::SourceIn> usable;
  for (auto* r : refs) usable.push_back(*r);
  const auto truth = true_stars(photo, c.opt.camera.fisheye, usable, 2.5);
  // How many of the first n ranks are real stars; n may exceed the number of sources.
  auto count = [&](std::size_t n) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < std::min(n, truth.size()); ++i) k += truth[i] >= 0;
    return k;
  };
  std::string ranks;
  for (std::size_t i = 0; i < std::min<std::size_t>(24, truth.size()); ++i)
    ranks += truth[i] >= 0 ? " " + std::to_string(truth[i]) : std::string(" -");
  std::printf("  usable %zu; catalogue stars among ranks <24: %zu, <32: %zu, <120: %zu; catalogue index of ranks 0-23:%s\n",
              usable.size(), count(24), count(32), count(120), ranks.c_str());
  {
    std::vector<solve::SourceIn> all;
    pipeline::AnalysisParams ap;
    // Detection runs again with the settings of evaluate_photos but practically no limit on
    // sources. Comparing both lists separates a star cut from the list from one never detected.
    ap.tile = 64, ap.max_sources = 1000000, ap.max_crops = 0, ap.k_sigma = 5, ap.psf_fwhm = 3, ap.force_cpu = true;
    const auto full = pipeline::analyze_frame(photo.pixels, photo.width, photo.height, c.config, nullptr, ap);
    if (full)
      for (const auto& s : lib::report_to_json(*full).value("sources", nlohmann::json::array())) {
        solve::SourceIn in;
        in.x = s.value("x", 0.0), in.y = s.value("y", 0.0), in.flux = s.value("flux", 0.0);
        all.push_back(in);
      }
    // Takes every class in the report, including those that page_sources keeps from the solver, so
    // listed does not mean sent.
    std::vector<solve::SourceIn> listed;
    for (const auto& s : rep.value("sources", nlohmann::json::array())) {
      solve::SourceIn in;
      in.x = s.value("x", 0.0), in.y = s.value("y", 0.0);
      listed.push_back(in);
    }
    const auto at = true_stars(photo, c.opt.camera.fisheye, all, 4.0);
    const auto lt = true_stars(photo, c.opt.camera.fisheye, listed, 4.0);
    std::size_t n = 0, n_listed = 0, n_detected = 0;
    // Takes the first 40 stars in catalogue order that fall in the frame, which are the brightest
    // only while the catalogue is sorted by brightness.
    for (std::uint32_t i = 0; i < cat.stars.size() && n < 40; ++i) {
      if (!true_pixel(c, photo, cat.stars[i])) continue;
      ++n;
      // The list is tried first, so a star found in both counts once, as listed; what remains of n
      // is the undetected part.
      if (std::find(lt.begin(), lt.end(), std::int64_t(i)) != lt.end()) ++n_listed;
      else if (std::find(at.begin(), at.end(), std::int64_t(i)) != at.end()) ++n_detected;
    }
    std::printf("  the frame's %zu brightest catalogue stars: %zu listed, %zu detected but not listed, %zu not detected (%zu detections)\n",
                n, n_listed, n_detected, n - n_listed - n_detected, all.size());
  }
  const double cx = photo.width / 2.0, cy = photo.height / 2.0;
  // The first passes' index, then the last pass's deeper one.
  for (const auto& [spf, reach] : {std::pair<std::uint64_t, double>{40, 1.0}, {160, 0.5}}) {
    // Uses the true field of view with factor 1, so a failure below cannot be blamed on a poor
    // hint.
    auto g = solve::field_guess(c.opt.camera.fov_deg, 1.0, spf, fisheye, photo.width, photo.height, reach);
    auto idx = solve::pattern_index_for(g.n_cat, g.max_side_deg, g.min_sep_deg);
    // Verification must look at no fewer stars than the index holds, or a triangle could be found
    // whose stars it then ignores.
    g.n_grid = std::max<std::uint64_t>(idx->star_count, g.n_grid);
    // The first index is tried with 24 ranks and 800 triangles, the deeper one with 32 and 1600.
    const auto tris = solve::list_image_triangles(std::min<std::uint64_t>(spf == 40 ? 24 : 32, usable.size()), spf == 40 ? 800 : 1600);
    // These narrow step by step, each a subset of the one before: three real stars, all three in
    // the index, a usable shape, filed under its key. The step with the large drop is the stage
    // that fails.
    std::size_t all_true = 0, indexed = 0, shaped = 0, filed = 0;
    for (const auto& t : tris) {
      std::array<std::uint32_t, 3> y{};
      if (truth[t.i] < 0 || truth[t.j] < 0 || truth[t.k] < 0) continue;
      y = {std::uint32_t(truth[t.i]), std::uint32_t(truth[t.j]), std::uint32_t(truth[t.k])};
      ++all_true;
      // The index covers the first star_count catalogue entries, so the highest of the three
      // numbers decides.
      if (*std::max_element(y.begin(), y.end()) >= idx->star_count) continue;
      ++indexed;
      // The shape comes from the catalogue positions, not from the measured pixels, so this tests
      // how the index files a triangle, free of measurement error.
      const auto ct = solve::canonical_triangle(solve::star_vec(cat.stars[y[0]]), solve::star_vec(cat.stars[y[1]]),
                                                solve::star_vec(cat.stars[y[2]]), y);
      if (!ct || ct->long_deg > g.max_side_deg) continue;
      ++shaped;
      // Both id triples are sorted before they are compared, since the same three stars may be
      // stored in another order. This has to follow canonical_triangle, which takes y in step with
      // its three vectors.
      std::sort(y.begin(), y.end());
      if (const auto* ids = idx->find(solve::triangle_key(ct->long_deg, ct->mid_deg, ct->short_deg)))
        for (auto id : *ids) {
          // A copy, so that sorting leaves the shared index untouched.
          auto x = idx->triangles[id].ids;
          std::sort(x.begin(), x.end());
          if (x == y) {
            if (filed < 3) std::printf("  filed image triangle %llu,%llu,%llu\n", (unsigned long long)t.i, (unsigned long long)t.j, (unsigned long long)t.k);
            ++filed;
            break;
          }
        }
    }
    std::vector<solve::PixelXY> pos;
    for (const auto& s : usable) pos.push_back({s.x, s.y});
    const auto vec = solve::project_all(pos, {cx, cy}, g.f_px, fisheye, 1);
    // Hands the true rotation straight to verification, bypassing the triangle search. A FAIL here
    // points to the sources or the tolerance, not to the index. The rotation is read from
    // truth.fisheye.rot for tangent photos too.
    const auto tm = solve::verify_matches(photo.truth.fisheye.rot, std::int8_t(c.opt.camera.parity), vec, cat, g.n_grid,
                                          g.diag_fov_deg, g.match_tol_deg);
    std::string ver = tm ? "OK, " + std::to_string(tm->matches.size()) + " pairs" : std::string("FAIL");
    // A fit needs the verified pairs, so it is tried and reported only when verification succeeds.
    if (tm)
      ver += (fisheye ? solve::fit_fisheye(*tm, usable, cx, cy, g.f_px).has_value() : solve::fit_wcs_tan(*tm, usable, cx, cy).has_value())
                 ? ", fit OK"
                 : ", fit FAIL";
    std::printf("  true field, %llu stars per field (n_cat %llu, max side %.1f): image triangles %zu, of true stars %zu, of indexed stars %zu, "
                "shape kept %zu, filed %zu; true rotation: verification %s\n",
                (unsigned long long)spf, (unsigned long long)g.n_cat, g.max_side_deg, tris.size(), all_true, indexed, shaped, filed, ver.c_str());
  }
}

struct PhotoRun {
  std::string only;       // one configuration ("tan90"), or all
  std::string cases;      // comma-separated case numbers, or all
  bool diagnose = false;  // each unsolved aimed photo against the generator's truth
  bool by_flux = false;   // the solver gets the 400 brightest detections by flux, not the 400 listed
  bool describe = false;  // the options of every photo run
};

// Renders each photo, runs detection on it, solves twice and judges the second solution. The
// filters skip cases after the whole list is drawn, so choosing a few leaves their numbers and
// contents unchanged.
void evaluate_photos(std::size_t per_config, const PhotoRun& run) {
  const auto cases = make_photo_cases(per_config, 20261216);
  std::map<std::string, Tally> t;
  double worst_unsolvable = 0;
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& c = cases[ci];
    if (!run.only.empty() && c.config != run.only) continue;
    // The commas around both sides keep case 1 from matching 12. A list with spaces, as in "3, 4",
    // would not match its second entry.
    if (!run.cases.empty() && ("," + run.cases + ",").find("," + std::to_string(ci) + ",") == std::string::npos) continue;
    if (run.describe) {
      std::printf("%s case %zu\n", c.config.c_str(), ci);
      describe_photo(c);
    }
    const auto photo = hc_test::render_sky_photo(c.opt);
    if (const char* dir = std::getenv("HC_PHOTO_DUMP")) {  // the first photo of each kind
      const std::string path = std::string(dir) + "/" + c.config + ".jpg";
      // An existing file is left alone, so pictures from an earlier run stay until removed. The
      // directory must already exist.
      if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(photo.jpeg.data()), std::streamsize(photo.jpeg.size()));
    }
    pipeline::AnalysisParams ap;  // analyze_real_image with the page's defaults
    ap.tile = 64, ap.max_sources = 400, ap.max_crops = 24, ap.k_sigma = 5, ap.psf_fwhm = 3, ap.force_cpu = true;
    // The usual limit is lifted so that the sort by flux below sees every detection, not just
    // those that would have been listed.
    if (run.by_flux) ap.max_sources = 1000000;
    const auto analysis = pipeline::analyze_frame(photo.pixels, photo.width, photo.height, c.config, nullptr, ap);
    if (!analysis) continue;
    nlohmann::json rep = lib::report_to_json(*analysis);
    if (run.by_flux) {
      auto& arr = rep["sources"];
      std::vector<nlohmann::json> v(arr.begin(), arr.end());
      // Stable, so sources of equal flux keep the report's order; one without a flux sorts as 0.
      std::stable_sort(v.begin(), v.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.value("flux", 0.0) > b.value("flux", 0.0);
      });
      if (v.size() > 400) v.resize(400);
      // arr refers into rep, so page_sources and diagnose_photo both see the shortened list. The
      // class filter comes after the cut, so fewer than 400 may reach the solver.
      arr = nlohmann::json(v);
    }
    const auto src = page_sources(rep);
    solve::SolveParams p;
    p.fov_hint_deg = c.hint;
    p.budget_ms = 1500;
    (void)solve::solve_field_blocking(src, photo.width, photo.height, p);  // builds the indexes
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = lib::solve_result_json(solve::solve_field_blocking(src, photo.width, photo.height, p));
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto& ty = t[c.config];
    ++ty.n;
    ty.ms.push_back(wall);
    if (c.must_not_solve) worst_unsolvable = std::max(worst_unsolvable, wall);
    if (!out.value("solved", false)) {
      if (!c.must_not_solve) {
        const auto& k = rep["counts"];
        std::printf("unsolved %s case %zu: fov %.1f hint %.1f k1 %.2f, %zu sources sent (%s), %s\n", c.config.c_str(), ci,
                    c.opt.camera.fov_deg, c.hint, c.opt.camera.k1, src.size(), k.dump().c_str(), out.value("reason", "").c_str());
        if (run.diagnose) diagnose_photo(c, photo, src, rep);
      }
      continue;
    }
    ++ty.solved;
    ty.residual.push_back(out["residual_arcmin"].get<double>());
    const bool solide = out["quality"] == "solide";
    (solide ? ty.solide : ty.incertaine)++;
    const double err = sep(out["ra_center"], out["dec_center"], c.opt.camera.ra_deg, c.opt.camera.dec_deg);
    // Looser than evaluate: 0.5 degrees for the centre, 3 for a fisheye, plus the parity. Rotation
    // is not compared.
    const bool ok = !c.must_not_solve && err <= (c.opt.camera.fisheye ? 3.0 : 0.5) &&
                    out["parity"].get<int>() == c.opt.camera.parity;
    if (ok) ++ty.correct;
    else {
      ++ty.wrong;
      if (solide) ++ty.wrong_solide;
    }
  }
  std::printf("\n== rendered photos (detection, then a warm solve), %d workers ==\n", tbb::info::default_concurrency());
  std::printf("%-8s %4s %6s %7s %5s %11s %6s %10s %9s %9s %9s\n", "config", "n", "solved", "correct", "wrong",
              "wrong_solid", "solide", "incertaine", "res_med'", "ms_med", "ms_p95");
  for (auto& [name, ty] : t)
    std::printf("%-8s %4zu %6zu %7zu %5zu %11zu %6zu %10zu %9.3f %9.1f %9.1f\n", name.c_str(), ty.n, ty.solved,
                ty.correct, ty.wrong, ty.wrong_solide, ty.solide, ty.incertaine, pct(ty.residual, 0.5), pct(ty.ms, 0.5),
                pct(ty.ms, 0.95));
  std::printf("worst time on unsolvable input: %.1f ms\n", worst_unsolvable);
}

}  // namespace

int main(int argc, char** argv) {
  // --photos [N] [--only CONFIG] [--case I,J,...] [--diagnose] [--by-flux] [--describe]
  PhotoRun run;
  // Read before the arguments, so --only overrides the environment.
  if (const char* o = std::getenv("HC_PHOTO_ONLY")) run.only = o;
  // A pass of its own before the mode is looked for, so these options work on either side of
  // --photos.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) run.only = argv[++i];
    else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) run.cases = argv[++i];
    else if (std::strcmp(argv[i], "--diagnose") == 0) run.diagnose = true;
    else if (std::strcmp(argv[i], "--by-flux") == 0) run.by_flux = true;
    else if (std::strcmp(argv[i], "--describe") == 0) run.describe = true;
  }
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--photos") == 0) {
      // atoi gives 0 for a word, so in "--photos --diagnose" the next option is taken as no count
      // and the default of 20 applies.
      const std::size_t per = i + 1 < argc ? std::size_t(std::atoi(argv[i + 1])) : 20;
      evaluate_photos(per ? per : 20, run);
      return 0;
    }
  // Reached only without --photos, which wins when both are given.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--evaluate") == 0) {
      const std::size_t per = i + 1 < argc ? std::size_t(std::atoi(argv[i + 1])) : 50;
      evaluate(per ? per : 50);
      return 0;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
