// The shadow watch: the report's shapes on crafted histories, the star choice of the
// calibration, the aperture, and a dark disk crossing a row of stars on real frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/video_json.hpp"
#include "shadowmath/shadowmath.hpp"

namespace {

using nlohmann::json;
using shadowmath::ShadowWatch;

// Checks the shadow watch at three depths: reports on hand-built histories, star choice and
// apertures on tiny images, and one complete run on drawn frames. The crafted cases fill the
// watch's stars and history directly, so they skip calibration and isolate the decision rules. The
// others go through push_frame, where 24 frames settle the stars and later frames append lit or
// dark samples. Reports are read through their JSON form, so a key's absence is checked as well as
// its value. The French texts are compared exactly and tell which rule ended a report.
constexpr const char* kTooFewStars =
    "moins de 6 étoiles fixes exploitables — champ trop pauvre pour surveiller les occultations";
constexpr const char* kTooShort = "vidéo trop courte après calibration";
constexpr const char* kNoSequence = "aucune séquence d'extinctions multiples — pas d'ombre mobile détectée";
constexpr const char* kDisparate = "durées d'extinction trop disparates — voile irrégulier plutôt qu'objet compact";
constexpr const char* kSimultaneous = "extinctions simultanées sans progression — pas un front mobile";
constexpr const char* kNoFront =
    "extinctions présentes mais sans front linéaire cohérent — scintillement, voile ou hasard";

// A run in which one star is dark. The star is an index into the list given to watch_with and is
// not range-checked there; equal first and last darken a single entry.
struct Dark {
  std::size_t star;
  std::size_t first, last;  // history entries, inclusive
};

// A calibrated watch with `stars` (x, y) and `entries` history entries `step_ms` apart, every
// star lit except in the given runs.
ShadowWatch watch_with(const std::vector<std::pair<double, double>>& stars, std::size_t entries,
                       const std::vector<Dark>& dark, double step_ms = 20.0) {
  ShadowWatch w = ShadowWatch::create(400, 200);
  // Matches the count that push_frame reaches when it settles the stars, so this watch looks like
  // one whose calibration is over.
  w.frames_seen = 24;
  for (auto [x, y] : stars) w.stars.push_back({x, y, 1000.0});
  for (std::size_t k = 0; k < entries; ++k) {
    shadowmath::WatchSample s;
    s.t_ms = double(k) * step_ms;
    // Starts with every star lit, then the runs clear their own entries; overlapping runs of one
    // star simply merge.
    s.lit.assign(stars.size(), true);
    for (const Dark& d : dark)
      if (k >= d.first && k <= d.last) s.lit[d.star] = false;
    w.history.push_back(std::move(s));
  }
  return w;
}

// Ten stars to a row, 30 px apart, with rows 40 px apart: index 13 lands at (110, 60). With at
// most 20 stars, all of them fit the 400 by 200 watch.
std::vector<std::pair<double, double>> grid_stars(std::size_t n) {
  std::vector<std::pair<double, double>> s;
  for (std::size_t i = 0; i < n; ++i) s.push_back({20.0 + 30.0 * double(i % 10), 20.0 + 40.0 * double(i / 10)});
  return s;
}

// Three stars of one row, 100 px apart, dark for 0.2 s one after another, 1 s apart.
std::vector<std::pair<double, double>> row_then_others() {
  std::vector<std::pair<double, double>> s = {{100, 50}, {200, 50}, {300, 50}};
  // Five stars that stay lit bring the total to eight, enough to be watched, while only the first
  // three can form the front.
  for (int i = 0; i < 5; ++i) s.push_back({50.0 + 60.0 * i, 150});
  return s;
}

TEST(ShadowReport, ShapesOnCraftedHistories) {
  struct Case {
    const char* name;
    ShadowWatch watch;
    json expect;  // the keys that must hold these values
    // Keys the report must leave out altogether; a null value would fail too.
    std::vector<std::string> absent;
  };
  const auto six = grid_stars(6), twenty = grid_stars(20);
  // 0.2 s runs (entries 45..55 at 20 ms) centred on 1000, 2000 and 3000 ms.
  const std::vector<Dark> front = {{0, 45, 55}, {1, 95, 105}, {2, 145, 155}};
  std::vector<Case> cases;
  cases.push_back({"never calibrated", ShadowWatch::create(64, 64), {{"checked", false}, {"reason", kTooFewStars}}, {}});
  // One star under the minimum of six. Its 50 entries are plenty, so the length cannot be what
  // stops it.
  cases.push_back({"five stars", watch_with(grid_stars(5), 50, {}), {{"checked", false}, {"reason", kTooFewStars}}, {}});
  // With the next case this pins the shortest usable history: nine entries are refused and ten are
  // judged.
  cases.push_back({"nine entries", watch_with(six, 9, {}), {{"checked", false}, {"reason", kTooShort}}, {}});
  cases.push_back({"ten entries", watch_with(six, 10, {}),
                   {{"checked", true}, {"shadow", false}, {"n_stars_watched", 6}, {"detail", kNoSequence}}, {"schema"}});
  // A run lasts from its first to its last dark entry, so one dark entry lasts 0 s and is dropped,
  // however many stars have one.
  cases.push_back({"single dark entries make no extinction",
                   watch_with(six, 30, {{0, 3, 3}, {1, 8, 8}, {2, 12, 12}, {3, 20, 20}}), {{"detail", kNoSequence}}, {}});
  // The veil limit falls between 7 of 20 (35 %) and 8 of 20 (40 %). Here all seven runs are
  // centred on 110 ms, so the report gets past the veil rule and stops at the lack of progression.
  cases.push_back({"seven of twenty dark at once is no veil",
                   watch_with(twenty, 20, {{0, 5, 6}, {1, 5, 6}, {2, 5, 6}, {3, 5, 6}, {4, 5, 6}, {5, 5, 6}, {6, 5, 6}}),
                   {{"checked", true}, {"shadow", false}, {"detail", kSimultaneous}}, {"n_stars_watched"}});
  cases.push_back({"eight of twenty dark at once is a veil",
                   watch_with(twenty, 20,
                              {{0, 5, 6}, {1, 5, 6}, {2, 5, 6}, {3, 5, 6}, {4, 5, 6}, {5, 5, 6}, {6, 5, 6}, {7, 5, 6}}),
                   {{"checked", true},
                    {"shadow", false},
                    {"n_stars_watched", 20},
                    {"max_simultaneous_dark", 8},
                    {"detail", "8 étoiles éteintes en même temps sur 20 — voile large (nuage, buée, obstacle) et non "
                               "ombre compacte"}},
                   {}});
  // 40 ms entries: runs of 2 (0.04 s), 4 (0.12 s) and 8 (0.28 s) or 6 (0.20 s) entries.
  cases.push_back({"0.04 s to 0.28 s is disparate",
                   watch_with(six, 100, {{0, 10, 11}, {1, 30, 33}, {2, 50, 57}}, 40.0), {{"detail", kDisparate}}, {}});
  // The longest run is 5 times the shortest here and 7 times in the case before, so the spread
  // limit lies between. Only the disparate case names its reason; this one just has to be judged
  // without the veil's count.
  cases.push_back({"0.04 s to 0.20 s is not",
                   watch_with(six, 100, {{0, 10, 11}, {1, 30, 33}, {2, 50, 55}}, 40.0), {{"checked", true}},
                   {"max_simultaneous_dark"}});
  // Centres 1000 ms apart on stars 100 px apart give 100 px/s, and the width is speed times median
  // duration: 100 * 0.2 = 20 px.
  cases.push_back({"a moving front", watch_with(row_then_others(), 200, front),
                   {{"checked", true},
                    {"shadow", true},
                    {"schema", "halvorn-corvada/shadow@1"},
                    {"n_stars_watched", 8},
                    {"n_stars_occulted", 3},
                    {"t_start_ms", 1000.0},
                    {"t_end_ms", 3000.0},
                    {"speed_px_s", 100.0},
                    {"direction_deg", 0.0},
                    {"width_px_estimate", 20.0},
                    {"occultation_s_median", 0.2},
                    {"front_resid_px", 0.0}},
                   {"detail"}});
  // The last entry is 155, where the third star is still dark. Its run has no lit entry to close
  // it, yet must count with its centre at 3000 ms.
  cases.push_back({"a run still open at the end counts",
                   watch_with(row_then_others(), 156, front),
                   {{"shadow", true}, {"t_end_ms", 3000.0}, {"n_stars_occulted", 3}}, {}});
  // In order of time the dark stars sit at x = 100, 390 and 10, so no single direction and speed
  // fits the three.
  cases.push_back({"out of line extinctions give no front",
                   watch_with({{100, 50}, {200, 50}, {300, 50}, {10, 190}, {390, 10}, {200, 190}}, 200,
                              {{0, 45, 55}, {4, 95, 105}, {3, 145, 155}}),
                   {{"shadow", false}, {"n_extinctions", 3}, {"detail", kNoFront}}, {"schema"}});
  // The fit is exact, but 0.5 px per second is below the speed accepted for a front. The report
  // still gives the measured speed.
  cases.push_back({"too slow is no front",
                   watch_with({{100, 50}, {100.5, 50}, {101, 50}, {10, 190}, {390, 10}, {200, 190}}, 200, front),
                   {{"shadow", false}, {"speed_px_s", 0.5}, {"detail", kNoFront}}, {}});

  for (const Case& c : cases) {
    const json r = lib::shadow_report_json(shadowmath::shadow_report(c.watch));
    for (const auto& [k, v] : c.expect.items()) {
      // Must stop the test here: reading a missing key of a const json object with [] is
      // undefined.
      ASSERT_TRUE(r.contains(k)) << c.name << ": " << k << " in " << r.dump();
      // Only expectations written as floating point get a tolerance; counts, flags and texts must
      // be equal.
      if (v.is_number_float())
        EXPECT_NEAR(r[k].get<double>(), v.get<double>(), 1e-9) << c.name << ": " << k;
      else
        EXPECT_EQ(r[k], v) << c.name << ": " << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(r.contains(k)) << c.name << ": " << k << " in " << r.dump();
  }
}

// Guards against counting entries instead of time: two entries at 40 ms span 0.04 s, not 0.08 s.
TEST(ShadowReport, CandidateDurationIsTheRunSpan) {
  // Dark in two consecutive entries 40 ms apart: one extinction of 0.04 s per star.
  auto w = watch_with(row_then_others(), 100, {{0, 25, 26}, {1, 50, 51}, {2, 75, 76}}, 40.0);
  const json r = lib::shadow_report_json(shadowmath::shadow_report(w));
  ASSERT_TRUE(r.at("shadow").get<bool>()) << r.dump();
  EXPECT_NEAR(r.at("occultation_s_median").get<double>(), 0.04, 1e-12);
  // The runs are centred on 1020, 2020 and 3020 ms, so 100 px are still crossed in each second,
  // and the width follows as 100 * 0.04 = 4 px.
  EXPECT_NEAR(r.at("speed_px_s").get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(r.at("width_px_estimate").get<double>(), 4.0, 1e-9);
}

std::vector<std::uint8_t> flat(std::size_t w, std::size_t h, std::uint8_t v) { return std::vector<std::uint8_t>(w * h, v); }

TEST(ShadowCalibration, PeaksCloserThanSixPixelsKeepTheBrighter) {
  // With dy 0 the peaks are exactly 6 px apart and one star remains; with dy 1 they are √37, about
  // 6.08 px apart, and both stay.
  for (auto [dy, expect] : {std::pair{0, 1u}, std::pair{1, 2u}}) {
    auto f = flat(100, 100, 10);
    f[50 * 100 + 50] = 220;
    f[(50 + dy) * 100 + 56] = 200;
    ShadowWatch w = ShadowWatch::create(100, 100);
    for (int i = 0; i < 23; ++i) w.push_frame(f, i * 40.0);
    EXPECT_TRUE(w.stars.empty());
    // The 24th frame settles the stars. It adds no sample itself: the 25th frame below makes the
    // first history entry.
    w.push_frame(f, 23 * 40.0);
    ASSERT_EQ(w.stars.size(), expect) << "dy " << dy;
    EXPECT_EQ(w.stars[0].x, 50.0);
    EXPECT_EQ(w.stars[0].y, 50.0);
    EXPECT_EQ(w.stars[0].ref_flux, 210.0);  // core 220 + 24 * 10 less 25 * 10
    EXPECT_EQ(w.frames_seen, 24u);
    w.push_frame(f, 24 * 40.0);
    ASSERT_EQ(w.history.size(), 1u);
    EXPECT_EQ(w.history[0].lit, std::vector<bool>(expect, true));
  }
}

TEST(ShadowAperture, CoreLessRingMedianClippedAtZero) {
  std::vector<float> img(20 * 20, 5.0f);
  // On a flat image the 25 core pixels sum to 125 and the background takes away 25 * 5, leaving 0.
  EXPECT_EQ(shadowmath::star_aperture_flux(img, 20, 20, 10, 10), 0.0);
  img[10 * 20 + 10] = 105.0f;
  // 10.4 and 9.5 both round to 10, so the peak is central: 105 + 24 * 5 - 125 = 100.
  EXPECT_EQ(shadowmath::star_aperture_flux(img, 20, 20, 10.4, 9.5), 100.0);
  // Centres round halves away from zero: 7.5 -> 8 keeps the peak in the core, 7.4 -> 7 does not.
  EXPECT_EQ(shadowmath::star_aperture_flux(img, 20, 20, 7.5, 10.0), 100.0);
  // Around column 7 the core covers columns 5 to 9 and misses the peak in column 10.
  EXPECT_EQ(shadowmath::star_aperture_flux(img, 20, 20, 7.4, 10.0), 0.0);
  img[10 * 20 + 14] = 255.0f;  // on the ring: one ring value does not move the median
  EXPECT_EQ(shadowmath::star_aperture_flux(img, 20, 20, 10, 10), 100.0);
  // Corner: only the image part of the block counts, the factor stays 25.
  std::vector<float> corner(20 * 20, 1.0f);
  // 9 - 25 = -16, which is clipped to 0.
  EXPECT_EQ(shadowmath::star_aperture_flux(corner, 20, 20, 0, 0), 0.0);  // 9 core pixels - 25
  std::vector<std::uint8_t> bytes(20 * 20, 5);
  bytes[10 * 20 + 10] = 105;
  EXPECT_EQ(shadowmath::star_aperture_flux(bytes, 20, 20, 10, 10), 100.0);
}

// Eight Gaussian stars; a dark disk of radius 6 crosses the row y = 50 at 100 px/s from left to
// right after the calibration, one frame every 40 ms.
TEST(ShadowWatch, DarkDiskCrossingARowOfStarsIsACandidate) {
  const std::size_t W = 260, H = 100;
  const int row[][2] = {{40, 50}, {80, 50}, {120, 50}, {160, 50}, {200, 50}, {60, 20}, {140, 20}, {220, 80}};
  std::vector<float> sky(W * H, 20.0f);
  for (const auto& s : row)
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx)
        sky[(s[1] + dy) * W + (s[0] + dx)] += 180.0f * std::exp(-0.5f * float(dx * dx + dy * dy) / 1.44f);
  auto frame_at = [&](double t_ms) {
    std::vector<std::uint8_t> f(W * H);
    // 960 ms is the first frame after the 24 calibration frames. The centre starts at x = -20,
    // fully outside, and moves 4 px per frame; in the last frame, at 3760 ms, it is at x = 260,
    // past every star.
    const double cx = -20.0 + (t_ms - 960.0) * 0.1;
    for (std::size_t y = 0; y < H; ++y)
      for (std::size_t x = 0; x < W; ++x) {
        const bool hidden = t_ms >= 960.0 && std::hypot(double(x) - cx, double(y) - 50.0) < 6.0;
        f[y * W + x] = hidden ? 0 : static_cast<std::uint8_t>(std::lround(sky[y * W + x]));
      }
    return f;
  };
  ShadowWatch w = ShadowWatch::create(W, H);
  for (int k = 0; k < 95; ++k) w.push_frame(frame_at(k * 40.0), k * 40.0);
  ASSERT_EQ(w.stars.size(), 8u);
  const json r = lib::shadow_report_json(shadowmath::shadow_report(w));
  ASSERT_TRUE(r.at("shadow").get<bool>()) << r.dump();
  // The disk covers only rows between 44 and 56, so the three stars at y = 20 and y = 80 never go
  // dark.
  EXPECT_EQ(r.at("n_stars_occulted"), 5);
  // Stars 40 px apart are crossed exactly ten frames apart, so each run has the same shape and
  // sampling adds no error to the speed.
  EXPECT_NEAR(r.at("speed_px_s").get<double>(), 100.0, 1e-6);
  EXPECT_NEAR(r.at("direction_deg").get<double>(), 0.0, 1e-9);
  EXPECT_NEAR(r.at("front_resid_px").get<double>(), 0.0, 1e-6);
}

}  // namespace
