// The shared all-sky photos as the page hands them to the solver (the analysis's point-like and
// to-review sources, the field hint from the reference's central scale), framed a few pixels
// larger or smaller on either side: an all-sky camera's few pixels are a degree, and a framing
// must not turn a loose fit into a confident wrong answer. No answer more than a degree from the
// reference at its crop centre may be "solide". Skipped where the shared photos are absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "imageio/imageio.hpp"
#include "lib/report_json.hpp"
#include "lib/solve_json.hpp"
#include "pipeline/pipeline.hpp"
#include "solve/solver.hpp"
#include "support/sky_fixture.hpp"

namespace {

using nlohmann::json;
using test_support::sky_separation_deg;

struct Framing {
  double left, top;      // pixels cut (positive) or added (negative) before the first column, row
  double right, bottom;  // and after the last
};

TEST(RealFisheyeFraming, NoConfidentWrongAnswerInAnyFraming) {
  const std::filesystem::path dir = std::filesystem::path(HC_TESTDATA_DIR) / "realsky";
  if (!std::filesystem::exists(dir / "truth.json")) GTEST_SKIP() << "no " << (dir / "truth.json").string();
  json truth;
  std::ifstream(dir / "truth.json") >> truth;
  const Framing framings[] = {{0, 0, 0, 0},  {3, 0, 0, 0},  {-4, 0, 0, 0}, {0, 5, 0, 0},  {0, -3, 0, -3},
                              {0, 0, 6, 0},  {0, 0, -5, 4}, {2, 2, 2, 2},  {-6, -6, 0, 0}, {7, -2, -3, 5}};
  int solved = 0, right = 0;
  for (const char* id : {"fe12", "fe10"}) {
    const json* entry = nullptr;
    for (const auto& e : truth["entries"])
      if (e["id"] == id) entry = &e;
    ASSERT_NE(entry, nullptr) << id;
    const auto& a = (*entry)["answer"];
    auto img = imageio::decode_image_file((dir / (*entry)["file"].get<std::string>()).string(), "jpg");
    ASSERT_TRUE(img) << img.error();
    pipeline::AnalysisParams ap;  // the page's defaults for a photo
    ap.tile = 64, ap.max_sources = 400, ap.max_crops = 0, ap.k_sigma = 5, ap.psf_fwhm = 3, ap.force_cpu = true;
    auto report = pipeline::analyze_frame(img->pixels, img->width, img->height, id, nullptr, ap);
    ASSERT_TRUE(report) << report.error();
    const json rep = lib::report_to_json(*report);
    std::vector<solve::SourceIn> sources;
    for (const auto& s : rep["sources"]) {
      const std::string cls = s.value("class", "");
      if (cls != "ponctuelle" && cls != "a_revoir") continue;
      solve::SourceIn in;
      in.x = s.value("x", 0.0), in.y = s.value("y", 0.0), in.flux = s.value("flux", 0.0), in.id = s.value("id", 0u);
      in.class_key = cls;
      sources.push_back(in);
    }
    // The reference's pixel: the crop centre, half a pixel short of its centre_x (first pixel centre 0).
    const double ref_x = a["crop_box_px"]["centre_x"].get<double>() - 0.5;
    const double ref_y = a["crop_box_px"]["centre_y"].get<double>() - 0.5;
    for (const auto& f : framings) {
      std::vector<solve::SourceIn> framed;
      const double w = double(img->width) - f.left - f.right, h = double(img->height) - f.top - f.bottom;
      for (auto s : sources) {
        s.x -= f.left, s.y -= f.top;
        if (s.x >= 0 && s.y >= 0 && s.x < w && s.y < h) framed.push_back(s);
      }
      solve::SolveParams p;
      p.fov_hint_deg = w * a["pixscale_arcsec"].get<double>() / 3600;
      p.budget_ms = 1500;
      const auto res = solve::solve_field_blocking(framed, std::uint64_t(w), std::uint64_t(h), p);
      const json out = lib::solve_result_json(res);
      if (!out.value("solved", false)) {
        std::printf("%s %+g %+g %+g %+g: unsolved\n", id, f.left, f.top, f.right, f.bottom);
        continue;
      }
      ++solved;
      const auto at = res.fisheye ? solve::fisheye_pixel_to_radec(*res.fisheye, ref_x - f.left, ref_y - f.top)
                                  : solve::wcs_pixel_to_radec(*res.wcs, ref_x - f.left, ref_y - f.top);
      const double err = sky_separation_deg(at.ra, at.dec, a["ra_deg"].get<double>(), a["dec_deg"].get<double>());
      right += err < 1.0;
      std::printf("%s %+g %+g %+g %+g: %.3f deg off, %s, residual %.1f', %zu pairs\n", id, f.left, f.top, f.right,
                  f.bottom, err, out["quality"].get<std::string>().c_str(), res.residual_arcmin, res.n_matched);
      if (out["quality"] == "solide") EXPECT_LT(err, 1.0) << id << " framed " << f.left << "," << f.top << "," << f.right << "," << f.bottom;
    }
  }
  // The framings change nothing that matters to a sound solution: most solve, and right.
  EXPECT_GE(right, solved * 9 / 10);
  EXPECT_GE(solved, 16);
}

}  // namespace
