// Meteors injected into real skies: how many the video session finds, and as what. The
// backgrounds are the shared meteor-camera clip's own frames without a moving light (before its
// fireball and after it), decoded as the tests decode it and scaled to the cell's width by the
// player; they are played back and forth to last as long as a cell needs. Into them goes a
// synthetic meteor: a straight streak as long as one frame's motion (the exposure is the frame),
// a Gaussian cross-section, a one-hump light curve; its peak is the streak's highest pixel above
// the sky at the top of its light, in units of the background's own temporal noise. The rate in
// the sky becomes pixels per frame through the cell's field and width, and the media clock is
// the cell's frame rate.
//
// A cell is speed (deg/s) x field (deg across the width) x width (px) x frame rate x peak
// (sigma); each runs `reps` meteors (lengths 8 and 16 degrees in turn, places and directions
// from a seeded generator), one per session, pushed as the page pushes them, finalised, and
// the events compared with the injected line. A found meteor is an event over its time lying
// along its line; every other event is one on nothing. The backgrounds alone are run too, for
// the events they give on their own.
//
//   meteor_injection_bench [--full] [--reps N] [--width W] [--csv] [--clips] [--cell deg/s fov width fps sigma]
//                          [--seed s] [--rep r]
// By default a subsample of the grid (every speed and peak at 1280 px, 70 deg, 25 frames/s; every
// speed against each width, field and frame rate at 8 and 30 sigma); --full runs every cell,
// --width W only the cells (and backgrounds) of that width, so a long run can be split.
// --clips instead runs the shared real clips, whole and altered (knocked, creeping, dithered,
// sped up), and prints their events and time scale; HC_CLIP=<part of a clip's name> runs only
// the clips so named, HC_DUMP=1 prints each clip's field places and its events' points too.
// HC_LOST=1 prints each lost meteor's cell, seed and rep (--cell with --seed s --rep r runs it
// alone) and the tracks along its line. HC_INJECT_VERBOSE=1 prints every frame's rule and
// counts, the blobs on the meteor's line and the tracks along it, each with its core and the moving-light tests it meets (with --cell, to
// see where a meteor is lost).
// Needs gst-launch-1.0; says so and stops when the clips or the player are absent.
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video/video.hpp"

namespace {

const std::string kDir = HC_TESTDATA_DIR "/realvideo/";
const std::string kVid01 = kDir + "vid01_rms_cz0003_meteor_20210307.mp4";
const std::string kVid04 = kDir + "vid04_allsky_fireball_20190227.m4v";
const std::string kVid05 = kDir + "vid05_allsky_twilight_clouds.m4v";

using Frame = std::vector<std::uint8_t>;

bool have_player() {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen("command -v gst-launch-1.0 2>/dev/null", "r"), pclose);
  char buf[256];
  return p && std::fgets(buf, sizeof buf, p.get()) != nullptr;
}

// Every frame of a clip as luma ((77 R + 150 G + 29 B) >> 8), scaled by the player to w x h.
std::vector<Frame> decode(const std::string& path, std::size_t w, std::size_t h) {
  const std::string cmd = "gst-launch-1.0 -q filesrc location='" + path +
                          "' ! decodebin ! videoconvert ! videoscale ! video/x-raw,format=RGB,width=" +
                          std::to_string(w) + ",height=" + std::to_string(h) + " ! fdsink fd=1";
  std::unique_ptr<FILE, int (*)(FILE*)> in(popen(cmd.c_str(), "r"), pclose);
  std::vector<Frame> out;
  if (!in) return out;
  std::vector<std::uint8_t> rgb(3 * w * h);
  while (std::fread(rgb.data(), 1, rgb.size(), in.get()) == rgb.size()) {
    Frame l(w * h);
    for (std::size_t i = 0; i < l.size(); ++i)
      l[i] = static_cast<std::uint8_t>((77 * rgb[3 * i] + 150 * rgb[3 * i + 1] + 29 * rgb[3 * i + 2]) >> 8);
    out.push_back(std::move(l));
  }
  return out;
}

struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  double uniform() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  }
};

// A meteor-free stretch of a clip at one width, with its temporal noise.
struct Background {
  std::string name;
  std::size_t w = 0, h = 0;
  std::vector<Frame> frames;
  double sigma = 1;  // grey levels, frame to frame
  // Frame i of the back-and-forth playback.
  const Frame& at(std::size_t i) const {
    const std::size_t n = frames.size(), period = 2 * (n - 1);
    const std::size_t k = i % period;
    return frames[k < n ? k : period - k];
  }
};

// The background's temporal noise: the median over pixels of each pixel's deviation over the
// stretch's frames (the overlay's digits and the stars' twinkle are outvoted).
double temporal_sigma(const std::vector<Frame>& f) {
  std::vector<double> sd;
  const double n = double(f.size());
  for (std::size_t i = 0; i < f[0].size(); i += 13) {
    double s = 0, s2 = 0;
    for (const Frame& g : f) s += g[i], s2 += double(g[i]) * g[i];
    sd.push_back(std::sqrt(std::max(s2 / n - (s / n) * (s / n), 0.0)));
  }
  std::nth_element(sd.begin(), sd.begin() + sd.size() / 2, sd.end());
  return sd[sd.size() / 2];
}

struct Meteor {
  double x0, y0, ux, uy;  // start (px) and direction
  double px_per_s, t0, t1;  // media seconds
  double peak, psf;
  bool flat = false;  // a steady light (a satellite) instead of the hump
};

// The one-hump light: 0 at both ends, 1 at the middle.
double hump(double u) { return u <= 0 || u >= 1 ? 0.0 : std::sqrt(std::sin(M_PI * u)); }

// Adds the meteor's exposure [t, t + dt] to the frame.
void paint(Frame& f, std::size_t w, std::size_t h, const Meteor& m, double t, double dt) {
  const double a = std::max(t, m.t0), b = std::min(t + dt, m.t1);
  if (!(b > a)) return;
  const double level = m.flat ? m.peak : m.peak * hump(((a + b) / 2 - m.t0) / (m.t1 - m.t0));
  const double sx = m.x0 + m.ux * m.px_per_s * (a - m.t0), sy = m.y0 + m.uy * m.px_per_s * (a - m.t0);
  const double len = m.px_per_s * (b - a);
  const double r = 3.5 * m.psf;
  const int x_lo = int(std::floor(std::min(sx, sx + m.ux * len) - r)), x_hi = int(std::ceil(std::max(sx, sx + m.ux * len) + r));
  const int y_lo = int(std::floor(std::min(sy, sy + m.uy * len) - r)), y_hi = int(std::ceil(std::max(sy, sy + m.uy * len) + r));
  for (int y = std::max(y_lo, 0); y <= std::min(y_hi, int(h) - 1); ++y)
    for (int x = std::max(x_lo, 0); x <= std::min(x_hi, int(w) - 1); ++x) {
      const double dx = x - sx, dy = y - sy;
      const double along = std::clamp(dx * m.ux + dy * m.uy, 0.0, len);
      const double ex = dx - along * m.ux, ey = dy - along * m.uy;
      const double v = level * std::exp(-(ex * ex + ey * ey) / (2 * m.psf * m.psf));
      if (v < 0.05) continue;
      std::uint8_t& p = f[std::size_t(y) * w + std::size_t(x)];
      p = static_cast<std::uint8_t>(std::clamp(std::lround(p + v), 0L, 255L));
    }
}

struct Outcome {
  int found = 0;
  std::string cls = "-";
  int on_nothing = 0;
  double scale = 1;
  bool accelerated = false;
};

// The distance of (x, y) from the meteor's line, px.
double off_line(const Meteor& m, double x, double y) {
  const double dx = x - m.x0, dy = y - m.y0;
  return std::fabs(dx * m.uy - dy * m.ux);
}

// `show_tracks`: the tracks along the meteor's line are printed at the end (as HC_INJECT_VERBOSE does).
video::VideoReport run(const Background& bg, std::size_t frames, double fps, double fov, const Meteor* m,
                       bool show_tracks = false) {
  auto s = video::VideoSession::create(bg.w, bg.h, static_cast<float>(fov), true);
  if (!s) {
    std::fprintf(stderr, "session: %s\n", s.error().c_str());
    std::exit(1);
  }
  Frame f;
  for (std::size_t i = 0; i < frames; ++i) {
    f = bg.at(i);
    const double t = i / fps;
    if (m) paint(f, bg.w, bg.h, *m, t, 1.0 / fps);
    auto fr = s->push_frame(f, static_cast<float>(t * 1000.0));
    if (std::getenv("HC_INJECT_VERBOSE") && fr)
      std::fprintf(stderr, "frame %zu t %.3f noise %.2f rule %.2f/%.2f blobs %zu tracks %zu%s\n", i, t, s->noise_sigma,
                   s->rule.var_floor, s->rule.min_delta, fr->blobs, fr->tracks,
                   m && t >= m->t0 - 1 / fps && t <= m->t1 ? " (meteor)" : "");
    if (std::getenv("HC_INJECT_VERBOSE") && fr && m && t >= m->t0 - 1 / fps && t <= m->t1 + 1 / fps) {
      const double hx = m->x0 + m->ux * m->px_per_s * (t - m->t0), hy = m->y0 + m->uy * m->px_per_s * (t - m->t0);
      std::fprintf(stderr, "   head (%.0f,%.0f) level %.1f\n", hx, hy, m->peak * hump((t + 0.5 / fps - m->t0) / (m->t1 - m->t0)));
      for (const auto& b : fr->overlay)
        if (off_line(*m, b[0], b[1]) < 8) std::fprintf(stderr, "   blob (%.1f,%.1f) F %.0f\n", b[0], b[1], b[2]);
    }
  }
  if ((show_tracks || std::getenv("HC_INJECT_VERBOSE")) && m) {
    // The tracks that ran along the meteor's line, still open or finished.
    auto show = [&](const char* what, const video::Track& tr, std::size_t least) {
      std::size_t near = 0;
      for (const auto& p : tr.points) near += off_line(*m, p[1], p[2]) < 8;
      if (2 * near < tr.points.size() || tr.points.size() < least) return;
      std::fprintf(stderr, "  %s track %u: %zu points, streaks %llx:", what, tr.id, tr.points.size(), (unsigned long long)tr.streaks);
      for (const auto& p : tr.points) std::fprintf(stderr, " [%.0f %.1f %.1f %.0f]", p[0], p[1], p[2], p[3]);
      std::fprintf(stderr, "\n");
      // Which of the moving-light tests the track's core meets, its core cut as the report cuts it.
      const std::uint64_t light = video::light_line_points(tr);
      const std::size_t n_streaks = tr.points.size() > 64 ? 0 : std::size_t(std::popcount(light));
      const bool streaked = n_streaks >= 2 && 2 * n_streaks >= tr.points.size();
      const auto [a, b] = video::track_core(tr.points, streaked);
      const std::span<const std::array<float, 4>> core(tr.points.data() + a, b - a);
      const std::uint64_t in_core = b >= 64 ? 0 : (light >> a) & ((std::uint64_t{1} << (b - a)) - 1);
      const std::size_t cs = std::size_t(std::popcount(in_core));
      std::fprintf(stderr, "    light %llx core %zu-%zu: kept %d consistent %d scatter %.2f faint-steady %d straight %.4f steady %d\n",
                   (unsigned long long)light, a, b, video::kept_track(tr), video::consistent_track(core, float(fps), cs, 0, tr.slow_looks),
                   video::track_scatter(core, cs >= 2 && 2 * cs >= core.size()), video::faint_track_steady(core),
                   video::track_straightness(core), video::steady_motion(core));
    };
    for (const auto& tr : s->active) show("active", tr, 3);
    for (const auto& tr : s->finished) show("finished", tr, 1);
  }
  return s->finalize();
}

Outcome judge(const video::VideoReport& r, const Meteor* m) {
  Outcome o;
  o.scale = r.time_scale.factor;
  o.accelerated = r.time_scale.accelerated;
  std::size_t best = 0;
  for (const auto& e : r.events) {
    bool along = false;
    if (m) {
      const double a = e.start_ms / 1000.0, b = e.end_ms / 1000.0;
      std::size_t near = 0;
      for (const auto& p : e.points) near += off_line(*m, p[1], p[2]) <= std::max(5.0, 3 * m->psf);
      along = b >= m->t0 - 0.1 && a <= m->t1 + 0.1 && 2 * near >= e.points.size();
    }
    if (m && std::getenv("HC_DUMP")) {
      std::fprintf(stderr, "  event %s%s %zu points %.2f-%.2f s %.2f deg/s cv %.2f straight %.4f flux:", along ? "" : "(on nothing) ",
                   e.cls.c_str(), e.n_points, e.start_ms / 1000, e.end_ms / 1000, e.deg_per_s_estimate, e.flux_cv, e.straightness);
      for (const auto& p : e.points) std::fprintf(stderr, " %.0f", p[3]);
      std::fprintf(stderr, "\n");
    }
    if (along) {
      if (e.n_points > best) best = e.n_points, o.cls = e.cls;
      o.found = 1;
    } else {
      ++o.on_nothing;
    }
  }
  return o;
}

struct Cell {
  double speed, fov;
  std::size_t width;
  double fps, peak;
  std::size_t order = 0;  // its place in the whole grid's order, which seeds its meteors
};

struct Tally {
  int n = 0, found = 0, meteore = 0, on_nothing = 0, frames_min = 1 << 30, frames_max = 0;
  std::map<std::string, int> classes;
};

}  // namespace

int run_clips();

int main(int argc, char** argv) {
  bool full = false, csv = false, clips = false;
  int reps = 3;
  int only_rep = -1;  // --rep r: only the r-th meteor of each cell (its seed and background as in the whole run)
  std::size_t only_width = 0;  // --width w: the cells of that width alone (a run split by width)
  std::optional<Cell> one;  // --cell speed fov width fps sigma: that cell alone
  std::uint64_t first_seed = 1;  // --seed s: the first meteor's seed (a lost one's, as HC_LOST prints it)
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--full")) full = true;
    else if (!std::strcmp(argv[i], "--csv")) csv = true;
    else if (!std::strcmp(argv[i], "--clips")) clips = true;
    else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--rep") && i + 1 < argc) only_rep = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) first_seed = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--width") && i + 1 < argc) only_width = std::size_t(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--cell") && i + 5 < argc) {
      one = {std::atof(argv[i + 1]), std::atof(argv[i + 2]), std::size_t(std::atoi(argv[i + 3])), std::atof(argv[i + 4]),
             std::atof(argv[i + 5])};
      i += 5;
    }
  }
  if (!std::filesystem::exists(kVid01)) {
    std::printf("skipped: no %s\n", kVid01.c_str());
    return 0;
  }
  if (!have_player()) {
    std::printf("skipped: no gst-launch-1.0 to decode the clips\n");
    return 0;
  }
  // Four workers: the machine is shared, and the answer does not depend on them.
  tbb::global_control workers(tbb::global_control::max_allowed_parallelism, 4);
  if (clips) return run_clips();

  const std::vector<double> speeds{3, 5, 10, 20, 30, 45, 60, 70}, fovs{40, 70, 120}, fpss{15, 25, 30},
      peaks{5, 8, 15, 30, 100};
  const std::vector<std::size_t> widths{640, 1280, 1920};
  std::vector<Cell> cells;
  if (one) {
    cells.push_back(*one);
  } else if (full) {
    std::size_t skipped = 0;
    for (double v : speeds)
      for (double fov : fovs)
        for (std::size_t w : widths)
          for (double fps : fpss)
            for (double p : peaks) {
              // A run split by width draws the same meteors as the whole run.
              const std::size_t order = cells.size() + skipped;
              if (!only_width || w == only_width) cells.push_back({v, fov, w, fps, p, order});
              else ++skipped;
            }
  } else {
    for (double v : speeds)
      for (double p : peaks) cells.push_back({v, 70, 1280, 25, p});
    for (double p : {8.0, 30.0})
      for (double v : speeds) {
        for (std::size_t w : {640ul, 1920ul}) cells.push_back({v, 70, w, 25, p});
        for (double fov : {40.0, 120.0}) cells.push_back({v, fov, 1280, 25, p});
        for (double fps : {15.0, 30.0}) cells.push_back({v, 70, 1280, fps, p});
      }
  }
  // The backgrounds per width: the clip before its fireball (frames 0 to 38) and after it (150 on).
  std::map<std::size_t, std::array<Background, 2>> bgs;
  for (std::size_t w : widths) {
    if ((one && one->width != w) || (only_width && w != only_width)) continue;
    const std::size_t h = (720 * w / 1280) & ~std::size_t(1);
    std::vector<Frame> all = decode(kVid01, w, h);
    if (all.size() < 200) {
      std::fprintf(stderr, "decoded %zu frames of %s\n", all.size(), kVid01.c_str());
      return 1;
    }
    Background before{"before", w, h, std::vector<Frame>(all.begin(), all.begin() + 39)};
    Background after{"after", w, h, std::vector<Frame>(all.begin() + 150, all.end())};
    before.sigma = temporal_sigma(before.frames);
    after.sigma = temporal_sigma(after.frames);
    std::fprintf(stderr, "width %zu: temporal noise %.2f (before), %.2f (after) grey levels\n", w, before.sigma,
                 after.sigma);
    bgs[w] = {std::move(before), std::move(after)};
  }
  const auto start = std::chrono::steady_clock::now();
  // The backgrounds alone.
  int nothing_runs = 0, nothing_events = 0;
  for (std::size_t w : widths)
    for (double fps : fpss)
      for (const Background& bg : bgs[w]) {
        if (one || (only_width && w != only_width)) break;
        const Outcome o = judge(run(bg, 120, fps, 70, nullptr), nullptr);
        ++nothing_runs;
        nothing_events += o.on_nothing;
        if (o.on_nothing) std::printf("background %s %zu px %g fps: %d events\n", bg.name.c_str(), w, fps, o.on_nothing);
      }
  if (csv) std::printf("speed,fov,width,fps,peak_sigma,frames,n,found,meteore,on_nothing,classes\n");
  else
    std::printf("%6s %5s %5s %4s %6s %7s %3s %5s %7s %7s  %s\n", "deg/s", "fov", "width", "fps", "sigma", "frames",
                "n", "found", "meteore", "nothing", "classes");
  Tally aim, all;
  std::uint64_t seed = first_seed;
  for (const Cell& c : cells) {
    Tally t;
    if (only_width) seed = c.order * std::uint64_t(reps) + 1;
    for (int r = 0; r < reps; ++r, ++seed) {
      if (only_rep >= 0 && r != only_rep) continue;
      const Background& bg = bgs[c.width][r % 2];
      Rng rng(seed);
      const double len_deg = r % 2 ? 16.0 : 8.0;
      const double dur = std::clamp(len_deg / c.speed, 0.2, 2.5);
      const double px_s = c.speed / c.fov * double(c.width);
      const double path = px_s * dur;
      const double ang = 2 * M_PI * rng.uniform();
      const double ux = std::cos(ang), uy = std::sin(ang);
      // A start that keeps the whole path 20 px inside the frame (where the path allows).
      const double xa = std::min(0.0, ux * path), xb = std::max(0.0, ux * path);
      const double ya = std::min(0.0, uy * path), yb = std::max(0.0, uy * path);
      const double x_room = bg.w - 40.0 - (xb - xa), y_room = bg.h - 40.0 - (yb - ya);
      const double x0 = 20 - xa + std::max(x_room, 0.0) * rng.uniform();
      const double y0 = 20 - ya + std::max(y_room, 0.0) * rng.uniform();
      const double t0 = (20 + rng.uniform()) / c.fps;
      Meteor m{x0, y0, ux, uy, px_s, t0, t0 + dur, c.peak * bg.sigma, std::max(0.8, 1.2 * double(c.width) / 1280)};
      const int n_frames = int(std::floor(dur * c.fps));
      const std::size_t frames = std::size_t(std::ceil((t0 + dur) * c.fps)) + 20;
      const Outcome o = judge(run(bg, frames, c.fps, c.fov, &m), &m);
      if (!o.found && std::getenv("HC_LOST")) {
        // A lost meteor: its cell, seed and rep (to run it alone again), its motion
        // per frame, and the tracks along its line.
        std::fprintf(stderr, "lost: --cell %g %g %zu %g %g --seed %llu --rep %d (%s): %d frames, %.1f px/frame, %s\n", c.speed,
                     c.fov, c.width, c.fps, c.peak, (unsigned long long)(seed - std::uint64_t(r)), r, bg.name.c_str(), n_frames, px_s / c.fps,
                     n_frames >= 4 && c.peak >= 8 ? "aimed" : "not aimed");
        (void)run(bg, frames, c.fps, c.fov, &m, true);
      }
      ++t.n;
      t.found += o.found;
      t.meteore += o.found && o.cls == "meteore";
      t.on_nothing += o.on_nothing;
      if (o.found) ++t.classes[o.cls];
      else ++t.classes["none"];
      t.frames_min = std::min(t.frames_min, n_frames);
      t.frames_max = std::max(t.frames_max, n_frames);
      for (Tally* T : {&all, (n_frames >= 4 && c.peak >= 8) ? &aim : nullptr}) {
        if (!T) continue;
        ++T->n;
        T->found += o.found;
        T->meteore += o.found && o.cls == "meteore";
        T->on_nothing += o.on_nothing;
      }
    }
    std::string cls;
    for (const auto& [k, v] : t.classes) cls += (cls.empty() ? "" : " ") + k + ":" + std::to_string(v);
    const std::string fr = std::to_string(t.frames_min) + (t.frames_max != t.frames_min ? "-" + std::to_string(t.frames_max) : "");
    if (csv)
      std::printf("%g,%g,%zu,%g,%g,%s,%d,%d,%d,%d,%s\n", c.speed, c.fov, c.width, c.fps, c.peak, fr.c_str(), t.n, t.found,
                  t.meteore, t.on_nothing, cls.c_str());
    else
      std::printf("%6g %5g %5zu %4g %6g %7s %3d %5d %7d %7d  %s\n", c.speed, c.fov, c.width, c.fps, c.peak, fr.c_str(),
                  t.n, t.found, t.meteore, t.on_nothing, cls.c_str());
    std::fflush(stdout);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto pct = [](int a, int b) { return b ? 100.0 * a / b : 0.0; };
  std::printf("\nall meteors: %d, found %d (%.1f %%), meteore %d (%.1f %% of found), events on nothing %d\n", all.n,
              all.found, pct(all.found, all.n), all.meteore, pct(all.meteore, all.found), all.on_nothing);
  std::printf("lasting >= 4 frames, peak >= 8 sigma: %d, found %d (%.1f %%), meteore %d (%.1f %% of found), "
              "events on nothing %d\n",
              aim.n, aim.found, pct(aim.found, aim.n), aim.meteore, pct(aim.meteore, aim.found), aim.on_nothing);
  std::printf("backgrounds alone: %d runs, %d events\n", nothing_runs, nothing_events);
  std::printf("%.0f s\n", secs);
  return 0;
}

// ---- the real clips, whole and altered ----

namespace {

void print_report(const char* name, const video::VideoReport& r) {
  std::printf("%-28s %zux%zu %u frames  time scale %s x%.1f (field %.4f deg/s)  %zu events", name, r.width, r.height,
              r.frames, r.time_scale.accelerated ? "ACCELERATED" : "real time", r.time_scale.factor,
              r.time_scale.field_deg_per_s, r.events.size());
  std::map<std::string, int> counts(r.counts.begin(), r.counts.end());
  for (const auto& [k, v] : counts) std::printf(" %s:%d", k.c_str(), v);
  std::printf("\n");
  std::size_t shown = 0;
  for (const auto& e : r.events) {
    if (++shown > 6) {
      std::printf("    ...\n");
      break;
    }
    std::printf("    %-9s %6.2f-%6.2f s  %4zu points  (%4.0f,%4.0f)->(%4.0f,%4.0f)  %5.2f deg/s\n", e.cls.c_str(),
                e.start_ms / 1000, e.end_ms / 1000, e.n_points, e.points.front()[1], e.points.front()[2],
                e.points.back()[1], e.points.back()[2], e.deg_per_s_estimate);
  }
}

video::VideoReport push_all(const std::vector<Frame>& frames, std::size_t w, std::size_t h, double fps, double fov) {
  auto s = video::VideoSession::create(w, h, static_cast<float>(fov), true);
  if (!s) std::exit(1);
  for (std::size_t i = 0; i < frames.size(); ++i) (void)s->push_frame(frames[i], static_cast<float>(i * 1000.0 / fps));
  video::VideoReport r = s->finalize();
  if (std::getenv("HC_DUMP")) {
    std::printf("  field shifts %u, drift samples %zu\n", s->field_shifts, s->drift.samples.size());
    for (std::size_t i = 0; i < s->drift.samples.size(); i += 8)
      std::printf("   drift %.0f %.2f %.2f\n", s->drift.samples[i][0], s->drift.samples[i][1], s->drift.samples[i][2]);
    for (const auto& e : r.events) {
      std::printf("  EVENT %u %s n=%zu straight=%.4f cv=%.2f\n", e.id, e.cls.c_str(), e.n_points, e.straightness, e.flux_cv);
      for (const auto& q : e.points) std::printf("    %.0f %.1f %.1f %.0f\n", q[0], q[1], q[2], q[3]);
    }
  }
  return r;
}

// The frame moved by (dx, dy) px (bilinear; uncovered pixels take the nearest edge).
Frame shifted(const Frame& f, std::size_t w, std::size_t h, double dx, double dy) {
  Frame o(f.size());
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const double sx = std::clamp(x - dx, 0.0, w - 1.001), sy = std::clamp(y - dy, 0.0, h - 1.001);
      const std::size_t ix = std::size_t(sx), iy = std::size_t(sy);
      const double fx = sx - ix, fy = sy - iy;
      const double v = (1 - fy) * ((1 - fx) * f[iy * w + ix] + fx * f[iy * w + ix + 1]) +
                       fy * ((1 - fx) * f[(iy + 1) * w + ix] + fx * f[(iy + 1) * w + ix + 1]);
      o[y * w + x] = static_cast<std::uint8_t>(std::lround(v));
    }
  return o;
}

// A GIF's 64 grey levels with error diffusion: the dither pattern changes with every frame.
Frame dithered(const Frame& f, std::size_t w, std::size_t h) {
  std::vector<float> e(f.begin(), f.end());
  Frame o(f.size());
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float v = e[y * w + x];
      const float q = std::clamp(std::round(v / 4.0f) * 4.0f, 0.0f, 252.0f);
      o[y * w + x] = static_cast<std::uint8_t>(q);
      const float err = v - q;
      if (x + 1 < w) e[y * w + x + 1] += err * 7 / 16;
      if (y + 1 < h) {
        if (x > 0) e[(y + 1) * w + x - 1] += err * 3 / 16;
        e[(y + 1) * w + x] += err * 5 / 16;
        if (x + 1 < w) e[(y + 1) * w + x + 1] += err * 1 / 16;
      }
    }
  return o;
}

}  // namespace

int run_clips() {
  const char* only = std::getenv("HC_CLIP");
  auto want = [&](const char* name) { return !only || std::strstr(name, only) != nullptr; };
  const std::vector<Frame> v1 = !only || std::strncmp(only, "vid01", 5) == 0 || !std::strstr(only, "vid0") ? decode(kVid01, 1280, 720) : std::vector<Frame>{};
  if (want("vid01 whole")) print_report("vid01", push_all(v1, 1280, 720, 25, 70));
  if (want("vid01 knocked 5 px at 6 s")) {
    std::vector<Frame> k = v1;
    for (std::size_t i = 150; i < k.size(); ++i) k[i] = shifted(k[i], 1280, 720, 5, 0);
    print_report("vid01 knocked 5 px at 6 s", push_all(k, 1280, 720, 25, 70));
  }
  if (want("vid01 creeping 6 px")) {
    std::vector<Frame> k = v1;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = shifted(k[i], 1280, 720, 6.0 * i / (k.size() - 1), 0);
    print_report("vid01 creeping 6 px", push_all(k, 1280, 720, 25, 70));
  }
  if (want("vid01 dithered (GIF)")) {
    std::vector<Frame> k = v1;
    for (auto& f : k) f = dithered(f, 1280, 720);
    print_report("vid01 dithered (GIF)", push_all(k, 1280, 720, 25, 70));
  }
  if (want("vid01 reversed")) {
    std::vector<Frame> k = v1;
    std::reverse(k.begin(), k.end());
    print_report("vid01 reversed", push_all(k, 1280, 720, 25, 70));
  }
  if (want("vid01 cut at 4 s")) {
    // Cut to end at 4 s, in the middle of the fireball.
    std::vector<Frame> k(v1.begin(), v1.begin() + 100);
    print_report("vid01 cut at 4 s", push_all(k, 1280, 720, 25, 70));
  }
  if (want("vid01 from 3 s")) {
    // Begun in the middle of the fireball.
    std::vector<Frame> k(v1.begin() + 75, v1.end());
    print_report("vid01 from 3 s", push_all(k, 1280, 720, 25, 70));
  }
  if (want("vid01 leaving the frame")) {
    // The frame's lower 120 rows cut off: the fireball leaves the frame at about 4.3 s.
    std::vector<Frame> k;
    for (const Frame& f : v1) k.emplace_back(f.begin(), f.begin() + 1280 * 600);
    print_report("vid01 leaving the frame", push_all(k, 1280, 600, 25, 70));
  }
  if (want("vid01 at 640x360")) {
    auto s = video::VideoSession::create(640, 360, 70.0f, true);
    const std::vector<Frame> k = decode(kVid01, 640, 360);
    for (std::size_t i = 0; i < k.size(); ++i) (void)s->push_frame(k[i], static_cast<float>(i * 40.0));
    const video::VideoReport r = s->finalize();
    print_report("vid01 at 640x360", r);
    std::printf("    noise %.2f, same frames %u of %u\n", s->noise_sigma, s->auth.same_frames, s->auth.compared_frames);
  }
  if (want("vid01 sky sped up x30")) {
    // A timelapse of the camera's sky (every 30th frame of a 25 frames/s sequence): the field
    // turns 30 times faster than the sky, 0.076 px per sky second at this scale, over the
    // after-fireball frames; a satellite crosses at 0.5 deg/s of sky (15 deg/s of media time).
    std::vector<Frame> k;
    const double px_per_media_s = 30 * 0.0041780746 * 1280 / 70;
    Meteor sat{300, 200, 0.8, 0.6, 30 * 0.5 * 1280 / 70, 1.0, 4.0, 40, 1.2, true};
    for (std::size_t i = 0; i < 200; ++i) {
      const Frame& b = v1[150 + (i / 50 % 2 ? 50 - i % 50 : i % 50)];
      k.push_back(shifted(b, 1280, 720, px_per_media_s * i / 25.0, 0));
      paint(k.back(), 1280, 720, sat, i / 25.0, 1 / 25.0);
    }
    print_report("vid01 sky sped up x30", push_all(k, 1280, 720, 25, 70));
  }
  if (want("vid04") && std::filesystem::exists(kVid04)) print_report("vid04 all-sky fireball", push_all(decode(kVid04, 884, 904), 884, 904, 30, 150));
  if (want("vid05") && std::filesystem::exists(kVid05))
    print_report("vid05 twilight clouds", push_all(decode(kVid05, 1140, 960), 1140, 960, 30, 150));
  return 0;
}
