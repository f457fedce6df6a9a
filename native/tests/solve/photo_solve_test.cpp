// Rendered sky photos (stars to magnitude 8 in camera colours, saturated and blooming bright
// stars, vignetting, gradient, hot pixels, foreground lights, JPEG) go through the detection
// pipeline with the still-image defaults and the point-like sources the page sends, then the
// solver with a generous budget: the frame is placed right, or, for random dots, not at all.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/report_json.hpp"
#include "lib/solve_json.hpp"
#include "pipeline/pipeline.hpp"
#include "solve/solver.hpp"
#include "support/sky_fixture.hpp"
#include "support/synth_field.hpp"

namespace photo_solve_test {

namespace {

using test_support::sky_separation_deg;

struct PhotoCase {
  const char* name;
  double ra, dec, roll, fov, k1, hint;
  int parity;
  bool fisheye, random;
  double foreground, saturation_mag, colour;
  int jpeg;
  std::uint32_t width, height;
};

nlohmann::json analyse_and_solve(const PhotoCase& c) {
  hc_test::PhotoOptions o;
  o.camera.ra_deg = c.ra, o.camera.dec_deg = c.dec, o.camera.roll_deg = c.roll, o.camera.parity = c.parity;
  o.camera.fov_deg = c.fov, o.camera.k1 = c.k1, o.camera.fisheye = c.fisheye, o.camera.random_points = c.random;
  o.camera.width = c.width, o.camera.height = c.height;
  o.foreground = c.foreground, o.saturation_mag = c.saturation_mag, o.colour_coeff = c.colour, o.jpeg_quality = c.jpeg;
  o.hot_pixels = 100, o.lights = 10, o.seed = 11;
  const auto photo = hc_test::render_sky_photo(o);
  pipeline::AnalysisParams ap;
  ap.tile = 64, ap.max_sources = 400, ap.max_crops = 0, ap.k_sigma = 5, ap.psf_fwhm = 3, ap.force_cpu = true;
  auto rep = pipeline::analyze_frame(photo.pixels, photo.width, photo.height, c.name, nullptr, ap);
  EXPECT_TRUE(bool(rep));
  if (!rep) return nlohmann::json{{"solved", false}};
  std::vector<solve::SourceIn> src;
  for (const auto& s : lib::report_to_json(*rep).value("sources", nlohmann::json::array())) {
    const std::string cls = s.value("class", "");
    if (cls != "ponctuelle" && cls != "a_revoir") continue;  // as the page sends them
    solve::SourceIn in;
    in.x = s.value("x", 0.0), in.y = s.value("y", 0.0), in.flux = s.value("flux", 0.0), in.id = s.value("id", 0u);
    in.class_key = cls;
    src.push_back(in);
  }
  solve::SolveParams p;
  p.fov_hint_deg = c.hint;
  // Generous for fields that must solve (the machine running the tests may be loaded); random
  // dots use the whole budget, so theirs is that of the command.
  p.budget_ms = c.random ? 1500 : 10000;
  return lib::solve_result_json(solve::solve_field_blocking(src, photo.width, photo.height, p));
}

}  // namespace

TEST(PhotoSolve, RenderedPhotosArePlacedRightAndRandomDotsNever) {
  const PhotoCase cases[] = {
      // name          ra     dec   roll   fov   k1     hint  par  fisheye random fg    sat  colour jpeg  w     h
      {"tan 22 fg", 187.0, 8.0, 81.0, 22, 0.0, 21, -1, false, false, 0.2, 4.0, 0.4, 80, 1920, 1080},
      {"tan 45", 60.0, 35.0, -20.0, 45, 0.02, 48, 1, false, false, 0.0, 4.5, 0.3, 85, 1920, 1080},
      {"tan 70 barrel", 250.0, -5.0, 160.0, 70, -0.05, 66, -1, false, false, 0.15, 3.5, 0.5, 75, 1280, 720},
      {"tan 70 strong barrel", 300.0, 40.0, -30.0, 70, -0.13, 72, -1, false, false, 0.15, 3.5, 0.4, 80, 1280, 720},
      {"fisheye 180", 35.0, 70.0, 10.0, 185, 0.0, 180, -1, true, false, 0.0, 3.5, 0.4, 85, 1600, 1200},
      {"random dots", 100.0, 0.0, 0.0, 40, 0.0, 40, 1, false, true, 0.1, 4.0, 0.4, 85, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = analyse_and_solve(c);
    if (c.random) {
      EXPECT_FALSE(out.value("solved", false));
      continue;
    }
    ASSERT_TRUE(out.value("solved", false)) << out.dump();
    const double err = sky_separation_deg(out["ra_center"], out["dec_center"], c.ra, c.dec);
    EXPECT_LE(err, c.fisheye ? 3.0 : 0.5);
    EXPECT_EQ(out["parity"].get<int>(), c.parity);
    // A strong barrel is measured, not left to the linear plate.
    if (std::fabs(c.k1) >= 0.1) {
      EXPECT_NEAR(out.value("distortion_k1", 0.0), c.k1, 0.02);
    }
  }
}

// Wide photos whose brightest stars the analysis leaves out of its listing (their own halos
// raise the noise of their tiles, so their signal-to-noise ranks them below fainter stars):
// the solver gets the next stars of the field and still places the frame. Two of the rendered
// photos of the solver benchmark (--photos 20, cases 70 and 92), each made in full here.
TEST(PhotoSolve, WidePhotosWhoseBrightestStarsAreNotListed) {
  struct Row {
    const char* name;
    double ra, dec, roll;
    int parity;
    double fov, hint;
    bool fisheye;
    double colour, saturation, psf, sky, gradient, vignetting;
    std::size_t hot, lights;
    int jpeg;
    std::uint64_t seed;
  };
  const Row rows[] = {
      {"tan 90", 259.9157, -29.8550, -19.5936, 1, 90, 98.7075, false, 0.3384, 5.2375, 1.0809, 0.1105, 0.2150, 0.1115, 143, 8,
       75, 5252167746540144921ULL},
      {"fisheye 187", 76.2805, 19.4103, -12.0462, -1, 187.1465, 178.2555, true, 0.5655, 4.5642, 1.2419, 0.1017, 0.1059, 0.3229,
       97, 14, 88, 11300518251518077580ULL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    hc_test::PhotoOptions o;
    o.camera.ra_deg = r.ra, o.camera.dec_deg = r.dec, o.camera.roll_deg = r.roll, o.camera.parity = r.parity;
    o.camera.fov_deg = r.fov, o.camera.fisheye = r.fisheye;
    if (r.fisheye) o.camera.width = 1600, o.camera.height = 1200;
    o.colour_coeff = r.colour, o.saturation_mag = r.saturation, o.psf_sigma_px = r.psf, o.sky_level = r.sky;
    o.gradient = r.gradient, o.vignetting = r.vignetting, o.hot_pixels = r.hot, o.foreground = 0, o.lights = r.lights;
    o.jpeg_quality = r.jpeg, o.seed = r.seed;
    const auto photo = hc_test::render_sky_photo(o);
    pipeline::AnalysisParams ap;
    ap.tile = 64, ap.max_sources = 400, ap.max_crops = 0, ap.k_sigma = 5, ap.psf_fwhm = 3, ap.force_cpu = true;
    const auto rep = pipeline::analyze_frame(photo.pixels, photo.width, photo.height, r.name, nullptr, ap);
    ASSERT_TRUE(bool(rep));
    std::vector<solve::SourceIn> src;
    for (const auto& s : lib::report_to_json(*rep).value("sources", nlohmann::json::array())) {
      const std::string cls = s.value("class", "");
      if (cls != "ponctuelle" && cls != "a_revoir") continue;
      src.push_back({s.value("x", 0.0), s.value("y", 0.0), s.value("flux", 0.0), s.value("id", 0u), cls});
    }
    solve::SolveParams p;
    p.fov_hint_deg = r.hint;
    p.budget_ms = 10000;
    const auto out = lib::solve_result_json(solve::solve_field_blocking(src, photo.width, photo.height, p));
    ASSERT_TRUE(out.value("solved", false)) << out.dump();
    EXPECT_LE(sky_separation_deg(out["ra_center"], out["dec_center"], r.ra, r.dec), r.fisheye ? 3.0 : 0.5);
    EXPECT_EQ(out["parity"].get<int>(), r.parity);
  }
}

}  // namespace photo_solve_test
