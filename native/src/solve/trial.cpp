// One triangle trial: index lookup of an image triangle's shape, then the chain scale window,
// brightness order, handedness, 3-point rotation, pyramid, verification and fit test; and the
// parallel search over a guess's image triangles, whose answer is the success of lowest list
// position whatever the number of workers. Degrees; focal lengths in pixels.
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "solve/debug.hpp"
#include "solve/solver.hpp"

namespace solve {

namespace {

// The newline is joined on before the write so that workers tracing at the same time do not split
// each other's lines.
void trace_line(const std::string& s) {
  const std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);  // one write per line
}

std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Relaxed order is enough: the counters are plain tallies and no other data is read on the
// strength of them.
void bump(std::atomic<std::uint64_t>& c) {
  if (solve_debug_flag()) c.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// With k outermost, a cut at max_count keeps the triangles of the leading ranks. For n = 4 the
// order is (0,1,2), (0,1,3), (0,2,3), (1,2,3); n below 3 gives an empty list.
std::vector<ImageTriangle> list_image_triangles(std::uint64_t n, std::size_t max_count) {
  std::vector<ImageTriangle> out;
  for (std::uint64_t k = 2; k < n; ++k)
    for (std::uint64_t j = 1; j < k; ++j)
      for (std::uint64_t i = 0; i < j; ++i) {
        if (out.size() >= max_count) return out;
        out.push_back({i, j, k});
      }
  return out;
}

namespace {

// The side-ratio tolerance of a triangle's shape, and the key bins it spans on either side.
double relative_side_tolerance(const FieldGuess& g, const CanonicalTriangle& c) {
  // The floor is one key bin, so an exact side measurement still reaches the adjacent bins. With
  // side_tol_deg 0.05 and a long side of 10 the ratio is 0.0212, which key_span turns into 3 bins.
  return std::max(4.242640687119286 * g.side_tol_deg / c.long_deg, 0.008);
}

// NaN passes through min and max unchanged, and converting it to an integer is undefined, hence
// the test before the cast. The cap of 3 bounds the window at 7 x 7 x 3 = 147 keys however small
// the triangle.
std::int64_t key_span(double rt) {
  const double span_d = std::ceil(rt / 0.008);
  return std::isnan(span_d) ? 1 : static_cast<std::int64_t>(std::min(std::max(span_d, 1.0), 3.0));
}

}  // namespace

// Repeats the rejections and the key window of triangle_trial without touching the candidates, so
// the two must change together for the count to stay true. A triangle rejected by shape or size
// costs 1.
std::uint64_t trial_cost(const TrialContext& ctx, const ImageTriangle& tri) {
  const auto& iv = ctx.image_vectors;
  auto c = canonical_triangle(iv[tri.i], iv[tri.j], iv[tri.k],
                              {static_cast<std::uint32_t>(tri.i), static_cast<std::uint32_t>(tri.j),
                               static_cast<std::uint32_t>(tri.k)});
  if (!c || c->long_deg > ctx.guess.max_side_deg) return 1;
  const WideKey wk = triangle_key_wide(c->long_deg, c->mid_deg, c->short_deg);
  const std::int64_t span = key_span(relative_side_tolerance(ctx.guess, *c));
  std::uint64_t n = 1;
  // A span of 1 visits 3 x 3 x 3 = 27 keys. Offsets are added in the wide type, so a bin pushed
  // below zero is dropped by narrow_key instead of wrapping to an unrelated key.
  for (std::int64_t a = -span; a <= span; ++a)
    for (std::int64_t b = -span; b <= span; ++b)
      for (std::int64_t sc = -1; sc <= 1; ++sc)
        if (auto k = narrow_key(WideKey{wk.mid_bin + a, wk.short_bin + b, wk.scale_bin + sc}))
          if (const auto* ids = ctx.index->find(*k)) n += ids->size();
  return n;
}

namespace {

// The trial itself, whatever the clock and the stop flag say: the same triangle gives the same
// answer on every call. `work` receives what it did, in index candidates (kTrialWork).
std::optional<TrialMatch> triangle_trial(const TrialContext& ctx, const ImageTriangle& tri, std::uint64_t& work) {
  work = kTrialWork.triangle;
  const auto& key = solve_trace_key();
  const bool traced = key && (*key)[0] == tri.i && (*key)[1] == tri.j && (*key)[2] == tri.k;
  const FieldGuess& g = ctx.guess;
  const std::string bin = traced ? "TRACE bin=" + fmt(g.fov_deg, 1) : std::string();
  auto& dc = debug_counters();
  const auto& iv = ctx.image_vectors;
  auto c = canonical_triangle(iv[tri.i], iv[tri.j], iv[tri.k],
                              {static_cast<std::uint32_t>(tri.i), static_cast<std::uint32_t>(tri.j),
                               static_cast<std::uint32_t>(tri.k)});
  if (!c) {
    if (traced) trace_line(bin + " : rejeté par canonical (dégénéré/isocèle)");
    return std::nullopt;
  }
  if (c->long_deg > g.max_side_deg) {
    if (traced) trace_line(bin + " : a=" + fmt(c->long_deg, 2) + " > side_max=" + fmt(g.max_side_deg, 2));
    return std::nullopt;
  }
  const WideKey wk = triangle_key_wide(c->long_deg, c->mid_deg, c->short_deg);
  if (traced)
    trace_line(bin + " : a=" + fmt(c->long_deg, 2) + " b=" + fmt(c->mid_deg, 2) + " c=" + fmt(c->short_deg, 2) +
               " key=(" + std::to_string(wk.mid_bin) + "," + std::to_string(wk.short_bin) + "," +
               std::to_string(wk.scale_bin) + ") ch=" + std::to_string(int(c->handedness)) + " — sonde…");

  const double rt = relative_side_tolerance(g, *c);
  const std::int64_t span = key_span(rt);
  // The alignment tolerance grows with the triangle: rt 0.02 on a long side of 10 gives 0.1, and a
  // match radius of 0.1 adds 0.2, so each vertex must land within 0.3 degrees.
  const double t_align = 0.5 * rt * c->long_deg + 2.0 * g.match_tol_deg;

  const auto& stars = ctx.cat->stars;
  const auto& src = *ctx.sources;
  const PixelXY centre{ctx.cx, ctx.cy};
  // Source ranks in canonical order, as T.ids is: vr[n] is paired with T.ids[n] in the brightness
  // test and in the rotation. Using tri.i, tri.j, tri.k here would pair the wrong vertices.
  const std::array<std::uint64_t, 3> vr{c->ids[0], c->ids[1], c->ids[2]};

  for (std::int64_t a = -span; a <= span; ++a)
    for (std::int64_t b = -span; b <= span; ++b)
      for (std::int64_t sc = -1; sc <= 1; ++sc) {
        auto k = narrow_key(WideKey{wk.mid_bin + a, wk.short_bin + b, wk.scale_bin + sc});
        if (!k) continue;
        const auto* ids = ctx.index->find(*k);
        if (!ids) continue;
        for (std::uint32_t tid : *ids) {
          const PatternTriangle& T = ctx.index->triangles[tid];
          bump(dc.probed);
          work += kTrialWork.candidate;
          if (std::fabs(c->long_deg / T.long_deg - 1.0) > 0.25) continue;
          bump(dc.scale_ok);
          bool bad = false;
          // Both orders of each pair are tested. A candidate falls when a star fainter by more
          // than 0.6 magnitude sits on the source of greater flux: magnitudes 2.0 and 3.0 on
          // fluxes 500 and 800 are rejected, while 2.0 and 2.5 are too close to judge.
          for (int p = 0; p < 3 && !bad; ++p)
            for (int q = 0; q < 3; ++q) {
              if (p == q) continue;
              if (stars[T.ids[q]].mag - stars[T.ids[p]].mag > 0.6f && src[vr[q]].flux > src[vr[p]].flux) {
                bad = true;
                break;
              }
            }
          if (bad) continue;
          const std::string cat_ids = traced ? "[" + std::to_string(T.ids[0]) + "," + std::to_string(T.ids[1]) + "," +
                                                   std::to_string(T.ids[2]) + "]"
                                             : std::string();
          if (traced)
            trace_line("TRACE : cat " + cat_ids + " a_cat=" + fmt(T.long_deg, 2) + " PASSE mag — chir cat=" +
                       std::to_string(int(T.handedness)) + " img=" + std::to_string(int(c->handedness)));
          // The candidate's true size corrects the guessed focal length: a side measured as 10
          // degrees at 1000 px but 8 in the catalogue gives 1250 px, as a longer focal length
          // narrows the image angles.
          const double f_t = g.f_px * c->long_deg / T.long_deg;
          for (std::int8_t par : {std::int8_t(1), std::int8_t(-1)}) {
            // The image triangle was measured with parity +1, and mirroring x flips its
            // handedness. As handedness is +1 or -1, exactly one parity passes and a candidate is
            // aligned at most once.
            if (T.handedness * par != c->handedness) continue;
            bump(dc.chir_ok);
            work += kTrialWork.alignment;
            const auto cam = project_sources(ctx.positions, vr, centre, f_t, ctx.fisheye, par);
            const std::array<Vec3, 3> sky{star_vec(stars[T.ids[0]]), star_vec(stars[T.ids[1]]), star_vec(stars[T.ids[2]])};
            const Mat3 R = fit_rotation(cam, sky);
            bool aligned = true;
            for (int v = 0; v < 3; ++v)
              if (!(angle_deg(mat_mul(R, cam[v]), sky[v]) < t_align)) aligned = false;
            if (!aligned) {
              if (traced) {
                std::string errs;
                for (const auto& e : trace_residuals(cam, sky, R)) errs += (errs.empty() ? "" : ",") + e;
                trace_line("TRACE : cat " + cat_ids + " parity=" + std::to_string(int(par)) + " ALIGN FAIL errs=[" +
                           errs + "] seuil=" + fmt(t_align, 3));
              }
              continue;
            }
            bump(dc.align_ok);
            work += kTrialWork.pyramid;
            if (traced) trace_line("TRACE : cat " + cat_ids + " parity=" + std::to_string(int(par)) + " ALIGN OK");
            // The first ranks outside the triangle are projected with its rotation until two fall
            // near a star or eight have been tried: six misses then two hits still pass. At least
            // five sources are therefore needed, the three vertices and two confirmations.
            int confirmed = 0, tried = 0;
            for (std::uint64_t r = 0; r < src.size() && tried < 8 && confirmed < 2; ++r) {
              if (r == tri.i || r == tri.j || r == tri.k) continue;
              ++tried;
              const Vec3 w = mat_mul(R, project_one(ctx.positions[r], centre, f_t, ctx.fisheye, par));
              const bool near = ctx.pyramid_hash ? star_within(*ctx.pyramid_hash, *ctx.cat, w, 2.0 * g.match_tol_deg)
                                                 : catalogue_star_near(*ctx.grid, w, 2.0 * g.match_tol_deg);
              if (near) ++confirmed;
            }
            if (confirmed < 2) {
              if (traced) trace_line("TRACE : PYRAMIDE FAIL (" + std::to_string(confirmed) + " confirmation)");
              continue;
            }
            bump(dc.pyr_ok);
            work += kTrialWork.verification;
            if (traced) trace_line("TRACE : PYRAMIDE OK");
            // Every source is projected again because f_t differs from the guess focal length
            // behind ctx.image_vectors. Parity stays +1 here since verify_matches receives par as
            // its own argument.
            const auto all = project_all(ctx.positions, centre, f_t, ctx.fisheye, 1);
            auto tm = verify_matches(R, par, all, *ctx.cat, ctx.n_verify, g.diag_fov_deg, g.match_tol_deg, ctx.verify_hash);
            if (traced) trace_line(std::string("TRACE : VERIFY -> ") + (tm ? "OK" : "FAIL (need voir verify)"));
            if (!tm) continue;
            bump(dc.verif_ok);
            work += kTrialWork.fit;
            // Only the success of the fit counts here; its result is dropped and the verified
            // match is what the trial returns. The lightest lens level keeps this test short.
            const bool fit_ok = ctx.fisheye ? fit_fisheye(*tm, src, ctx.cx, ctx.cy, g.f_px, FisheyeLens::plain).has_value()
                                            : fit_wcs_tan(*tm, src, ctx.cx, ctx.cy, LensModel::radial).has_value();
            if (!fit_ok) {
              if (traced) trace_line("TRACE : FIT REJETÉ (ajustement instable)");
              continue;
            }
            return tm;
          }
        }
      }
  return std::nullopt;
}

// Both comparisons include equality, so a zero budget or guess limit stops before the first
// triangle. The steady clock keeps the limits unaffected by changes to the system time.
bool past_last_stop(const TrialContext& ctx) {
  const auto now = Clock::now();
  return now - ctx.solve_start >= ctx.budget || now - ctx.guess_start >= ctx.guess_limit;
}

// The search's shared state: the lowest list position that succeeded so far (a later triangle
// can no longer win, so it is not tried), and whether the clock's last stop was met.
struct Search {
  const TrialContext& ctx;
  // The starting value is the largest position, so any first success is lower and replaces it.
  std::atomic<std::size_t> best{~std::size_t(0)};
  std::atomic<bool> clock_hit{false};
  std::atomic<std::uint64_t> work{0};  // of the trials run to their end
};

// `first` is the list position of tris[0], which makes positions comparable between workers. They
// rise within a range, so its first success is also its lowest, and once one exceeds `best` the
// rest can be dropped.
std::optional<TrialMatch> run_range(Search& s, std::span<const ImageTriangle> tris, std::size_t first) {
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const std::size_t at = first + i;
    if (at > s.best.load(std::memory_order_relaxed) || s.clock_hit.load(std::memory_order_relaxed)) break;
    if (past_last_stop(s.ctx)) {
      s.clock_hit.store(true, std::memory_order_relaxed);
      break;
    }
    std::uint64_t w = 0;
    auto m = triangle_trial(s.ctx, tris[i], w);
    s.work.fetch_add(w, std::memory_order_relaxed);
    if (m) {
      std::size_t seen = s.best.load(std::memory_order_relaxed);
      // Lowers `best` to this position unless a lower one is already there; a failed exchange
      // reloads `seen` and tests again. With 12 stored, a success at 40 changes nothing. The match
      // is returned all the same, and search_split discards it in favour of the earlier one.
      while (at < seen && !s.best.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
      }
      return m;
    }
  }
  return std::nullopt;
}

// Recursive halving. A success in the second half never stops the first, whose triangles come
// earlier in the list: the result is the success of lowest list position, as one worker finds it.
std::optional<TrialMatch> search_split(Search& s, std::span<const ImageTriangle> tris, std::size_t first) {
  constexpr std::size_t kGrain = 8;
  if (tris.size() <= kGrain) return run_range(s, tris, first);
  const std::size_t half = tris.size() / 2;
  std::optional<TrialMatch> left, right;
  // Each branch writes its own result, and parallel_invoke returns after both have ended, so
  // reading them below needs no lock.
  tbb::parallel_invoke([&] { left = search_split(s, tris.first(half), first); },
                       [&] {
                         if (first + half <= s.best.load(std::memory_order_relaxed))
                           right = search_split(s, tris.subspan(half), first + half);
                       });
  return left ? std::move(left) : std::move(right);
}

}  // namespace

// ctx.stop must be set, as it is read without a null test; ctx.clock_hit is left untouched here
// even when the clock is what prevents the trial.
std::optional<TrialMatch> solve_triangle_trial(const TrialContext& ctx, const ImageTriangle& tri) {
  if (past_last_stop(ctx) || ctx.stop->load(std::memory_order_relaxed)) {
    const auto& key = solve_trace_key();
    if (key && (*key)[0] == tri.i && (*key)[1] == tri.j && (*key)[2] == tri.k)
      trace_line("TRACE bin=" + fmt(ctx.guess.fov_deg, 1) + " : deadline/budget avant essai");
    return std::nullopt;
  }
  std::uint64_t work = 0;
  auto m = triangle_trial(ctx, tri, work);
  if (m) ctx.stop->store(true, std::memory_order_relaxed);
  return m;
}

namespace {

// An arena with one worker takes the plain loop, which gives the same answer without spawning
// tasks. The caller's flags are only ever raised here, so clearing them before a new search is the
// caller's part.
std::optional<TrialMatch> search_all(Search& s, std::span<const ImageTriangle> triangles) {
  const TrialContext& ctx = s.ctx;
  std::optional<TrialMatch> m = tbb::this_task_arena::max_concurrency() <= 1 ? run_range(s, triangles, 0)
                                                                            : search_split(s, triangles, 0);
  if (s.clock_hit.load(std::memory_order_relaxed) && ctx.clock_hit) ctx.clock_hit->store(true, std::memory_order_relaxed);
  if (m) ctx.stop->store(true, std::memory_order_relaxed);
  return m;
}

}  // namespace

std::optional<TrialMatch> search_triangles(const TrialContext& ctx, std::span<const ImageTriangle> triangles) {
  // The flag is consulted only before the search starts. Obeying it midway would let timing decide
  // which success is returned; `best` ends the work instead.
  if (ctx.stop->load(std::memory_order_relaxed)) return std::nullopt;
  Search s{ctx};
  return search_all(s, triangles);
}

// The limit can be passed by up to one block's work: with a limit of 1000 and 900 done, another
// whole block still runs. A limit of 0 tries nothing.
BlockSearch search_triangles_within(const TrialContext& ctx, std::span<const ImageTriangle> triangles,
                                    std::uint64_t work_limit) {
  BlockSearch out;
  for (std::size_t first = 0; first < triangles.size() && out.work < work_limit; first += kSearchBlock) {
    if (ctx.stop->load(std::memory_order_relaxed) || (ctx.clock_hit && ctx.clock_hit->load())) break;
    // Each block has its own state with positions counted from 0. That keeps list order because
    // blocks run one after another and the first success ends the loop.
    Search s{ctx};
    // The last block may be short: 200 triangles give blocks of 96, 96 and 8.
    out.match = search_all(s, triangles.subspan(first, std::min(kSearchBlock, triangles.size() - first)));
    // A block without a success ran every trial to its end (unless the last stop cut it): its
    // work does not depend on the workers.
    out.work += s.work.load();
    ++out.blocks;
    if (out.match) break;
  }
  return out;
}

}  // namespace solve
