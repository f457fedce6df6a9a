// The shared all-sky photos as the page hands them to the solver (the analysis's point-like and
// to-review sources, the field hint from the reference's central scale). Each solves within a
// fifth of a degree of the reference at its crop centre; and framed a few pixels larger or
// smaller on either side (an all-sky camera's few pixels are a degree), no framing may turn a
// loose fit into a confident wrong answer: no answer more than a degree from the reference may
// be "solide". Skipped where the shared photos are absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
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

// One shared photo's page sources, its size, and the reference's pixel (the crop centre, half a
// pixel short of its centre_x: first pixel centre 0; rows counted from the top).
struct Photo {
  std::vector<solve::SourceIn> sources;
  double width = 0, height = 0, ref_x = 0, ref_y = 0;
};

// A frame's pixels as the page hands them over: the analysis's point-like and to-review sources.
std::vector<solve::SourceIn> page_sources(const std::vector<float>& pixels, std::size_t w, std::size_t h,
                                          const std::string& id) {
  std::vector<solve::SourceIn> out;
  pipeline::AnalysisParams ap;  // the page's defaults for a photo
  ap.tile = 64, ap.max_sources = 400, ap.max_crops = 0, ap.k_sigma = 5, ap.psf_fwhm = 3, ap.force_cpu = true;
  auto report = pipeline::analyze_frame(pixels, w, h, id, nullptr, ap);
  EXPECT_TRUE(report) << report.error();
  if (!report) return out;
  const json rep = lib::report_to_json(*report);
  for (const auto& s : rep["sources"]) {
    const std::string cls = s.value("class", "");
    if (cls != "ponctuelle" && cls != "a_revoir") continue;
    solve::SourceIn in;
    in.x = s.value("x", 0.0), in.y = s.value("y", 0.0), in.flux = s.value("flux", 0.0), in.id = s.value("id", 0u);
    in.class_key = cls;
    out.push_back(in);
  }
  return out;
}

bool load_pixels(const std::filesystem::path& dir, const json& entry, std::vector<float>& pixels, std::size_t& w,
                 std::size_t& h) {
  const std::string file = entry["file"];
  const bool fits = file.size() > 5 && file.substr(file.size() - 5) == ".fits";
  auto take = [&](auto img) {
    EXPECT_TRUE(img) << img.error();
    if (!img) return false;
    pixels = std::move(img->pixels), w = img->width, h = img->height;
    return true;
  };
  return fits ? take(imageio::read_fits((dir / file).string()))
              : take(imageio::decode_image_file((dir / file).string(), file.substr(file.rfind('.') + 1)));
}

Photo page_photo(const std::filesystem::path& dir, const json& entry) {
  Photo out;
  const std::string file = entry["file"];
  const bool fits = file.size() > 5 && file.substr(file.size() - 5) == ".fits";
  std::vector<float> pixels;
  std::size_t w = 0, h = 0;
  if (!load_pixels(dir, entry, pixels, w, h)) return out;
  out.sources = page_sources(pixels, w, h, entry["id"].get<std::string>());
  const auto& crop = entry["answer"]["crop_box_px"];
  out.width = double(w), out.height = double(h);
  out.ref_x = crop["centre_x"].get<double>() - 0.5;
  out.ref_y = crop["centre_y"].get<double>() - 0.5;
  if (fits) out.ref_y = out.height - 1 - out.ref_y;  // the reference counts a FITS file's rows from the bottom
  return out;
}

// One shared photo by its id: its entry in truth.json, its pixels and the page's sources of them.
struct SharedPhoto {
  json entry;
  std::vector<float> pixels;
  std::size_t w = 0, h = 0;
  std::vector<solve::SourceIn> sources;
};
bool load_shared_photo(const std::filesystem::path& dir, const std::string& id, SharedPhoto& out) {
  json truth;
  std::ifstream(dir / "truth.json") >> truth;
  for (const auto& e : truth["entries"])
    if (e["id"] == id) out.entry = e;
  if (out.entry.is_null() || !load_pixels(dir, out.entry, out.pixels, out.w, out.h)) return false;
  out.sources = page_sources(out.pixels, out.w, out.h, id);
  return true;
}

// Degrees from the reference at (x, y), or NaN when unsolved.
double error_at(const solve::SolveResult& res, const json& answer, double x, double y) {
  if (res.outcome != solve::SolveOutcome::solved) return NAN;
  const auto at = res.fisheye ? solve::fisheye_pixel_to_radec(*res.fisheye, x, y) : solve::wcs_pixel_to_radec(*res.wcs, x, y);
  return sky_separation_deg(at.ra, at.dec, answer["ra_deg"].get<double>(), answer["dec_deg"].get<double>());
}

// Every shared fisheye frame within a fifth of a degree of its reference. A frame whose sky
// circle the data's README puts outside the fisheye model's design (fe03: a 180-degree circle
// inside a wide viewer screenshot) need not solve, but may not be wrong either.
TEST(RealFisheyeFraming, SharedFramesSolveWithinAFifthOfADegree) {
  const std::filesystem::path dir = std::filesystem::path(HC_TESTDATA_DIR) / "realsky";
  if (!std::filesystem::exists(dir / "truth.json")) GTEST_SKIP() << "no " << (dir / "truth.json").string();
  json truth;
  std::ifstream(dir / "truth.json") >> truth;
  int frames = 0;
  for (const auto& e : truth["entries"]) {
    if (e["kind"] != "fisheye") continue;
    ++frames;
    const std::string id = e["id"];
    const auto& a = e["answer"];
    const Photo ph = page_photo(dir, e);
    solve::SolveParams p;
    p.fov_hint_deg = ph.width * a["pixscale_arcsec"].get<double>() / 3600;
    p.budget_ms = 1500;
    const auto res = solve::solve_field_blocking(ph.sources, std::uint64_t(ph.width), std::uint64_t(ph.height), p);
    const double err = error_at(res, a, ph.ref_x, ph.ref_y);
    std::printf("%s: %.3f deg off, residual %.1f', %zu pairs\n", id.c_str(), err, res.residual_arcmin, res.n_matched);
    if (id != "fe03") {
      EXPECT_EQ(res.outcome, solve::SolveOutcome::solved) << id;
    }
    if (res.outcome == solve::SolveOutcome::solved) {
      EXPECT_LT(err, 0.2) << id;
    }
  }
  EXPECT_GE(frames, 6);
}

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
    const Photo ph = page_photo(dir, *entry);
    const std::vector<solve::SourceIn>& sources = ph.sources;
    const double ref_x = ph.ref_x, ref_y = ph.ref_y;
    for (const auto& f : framings) {
      std::vector<solve::SourceIn> framed;
      const double w = ph.width - f.left - f.right, h = ph.height - f.top - f.bottom;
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
      const double err = error_at(res, a, ref_x - f.left, ref_y - f.top);
      right += err < 1.0;
      std::printf("%s %+g %+g %+g %+g: %.3f deg off, %s, residual %.1f', %zu pairs\n", id, f.left, f.top, f.right,
                  f.bottom, err, out["quality"].get<std::string>().c_str(), res.residual_arcmin, res.n_matched);
      if (out["quality"] == "solide") {
        EXPECT_LT(err, 1.0) << id << " framed " << f.left << "," << f.top << "," << f.right << "," << f.bottom;
      }
    }
  }
  // The framings change nothing that matters to a sound solution: most solve, and right.
  EXPECT_GE(right, solved * 9 / 10);
  EXPECT_GE(solved, 16);
}

// One sky, however the frame stands: turned a quarter and a half turn, mirrored, and halved (2 x 2
// pixels binned), each all-sky photo solves within a fifth of a degree of where the frame as
// stored solves, and of the reference. A lens whose axis and asymmetric terms trade against each
// other holds two fits of nearly equal rms whose centres lie 0.2 degrees apart; the framing must
// not choose between them. A halved frame whose detection keeps too few sources to measure a lens
// (fewer than 40) may not solve "solide" away from the others.
TEST(RealFisheyeFraming, TurnedMirroredAndHalvedFramesSolveAlike) {
  const std::filesystem::path dir = std::filesystem::path(HC_TESTDATA_DIR) / "realsky";
  if (!std::filesystem::exists(dir / "truth.json")) GTEST_SKIP() << "no " << (dir / "truth.json").string();
  json truth;
  std::ifstream(dir / "truth.json") >> truth;
  for (const char* id : {"fe10", "fe11", "fe12", "fe04"}) {
    const json* entry = nullptr;
    for (const auto& e : truth["entries"])
      if (e["id"] == id) entry = &e;
    ASSERT_NE(entry, nullptr) << id;
    const auto& a = (*entry)["answer"];
    std::vector<float> px;
    std::size_t W = 0, H = 0;
    ASSERT_TRUE(load_pixels(dir, *entry, px, W, H)) << id;
    const double scale = a["pixscale_arcsec"].get<double>() / 3600;  // degrees per pixel
    const double ref_x = a["crop_box_px"]["centre_x"].get<double>() - 0.5;
    const double ref_y = a["crop_box_px"]["centre_y"].get<double>() - 0.5;
    std::optional<solve::RaDec> stored;
    for (const std::string how : {"stored", "rot90", "rot180", "mirror", "half"}) {
      std::vector<float> v;
      std::size_t w = W, h = H;
      double rx = ref_x, ry = ref_y, hint = scale * double(W);
      if (how == "stored") {
        v = px;
      } else if (how == "half") {
        w = W / 2, h = H / 2;
        for (std::size_t y = 0; y < h; ++y)
          for (std::size_t x = 0; x < w; ++x) {
            const float* p0 = &px[(2 * y) * W + 2 * x];
            v.push_back((p0[0] + p0[1] + p0[W] + p0[W + 1]) / 4);
          }
        rx = (ref_x + 0.5) / 2 - 0.5, ry = (ref_y + 0.5) / 2 - 0.5;
      } else if (how == "rot90") {  // clockwise: (x, y) -> (H - 1 - y, x)
        w = H, h = W, v.resize(W * H);
        for (std::size_t y = 0; y < H; ++y)
          for (std::size_t x = 0; x < W; ++x) v[x * H + (H - 1 - y)] = px[y * W + x];
        rx = double(H) - 1 - ref_y, ry = ref_x, hint = scale * double(H);
      } else {
        const bool flip_y = how == "rot180";
        v.resize(W * H);
        for (std::size_t y = 0; y < H; ++y)
          for (std::size_t x = 0; x < W; ++x) v[(flip_y ? H - 1 - y : y) * W + (W - 1 - x)] = px[y * W + x];
        rx = double(W) - 1 - ref_x, ry = flip_y ? double(H) - 1 - ref_y : ref_y;
      }
      const auto sources = page_sources(v, w, h, id);
      solve::SolveParams p;
      p.fov_hint_deg = hint;
      p.budget_ms = 1500;
      const auto res = solve::solve_field_blocking(sources, w, h, p);
      ASSERT_EQ(res.outcome, solve::SolveOutcome::solved) << id << " " << how;
      const auto at = res.fisheye ? solve::fisheye_pixel_to_radec(*res.fisheye, rx, ry)
                                  : solve::wcs_pixel_to_radec(*res.wcs, rx, ry);
      if (!stored) stored = at;
      const double from_stored = sky_separation_deg(at.ra, at.dec, stored->ra, stored->dec);
      const double err = sky_separation_deg(at.ra, at.dec, a["ra_deg"].get<double>(), a["dec_deg"].get<double>());
      std::printf("%s %s: %.3f deg from the stored frame's answer, %.3f from the reference, %s, %zu sources\n", id,
                  how.c_str(), from_stored, err, res.solid ? "solide" : "incertaine", sources.size());
      if (how == "half" && sources.size() < 40) {
        if (res.solid) EXPECT_LT(from_stored, 0.2) << id << " " << how;
        continue;
      }
      EXPECT_LT(from_stored, 0.2) << id << " " << how;
      EXPECT_LT(err, 0.2) << id << " " << how;
    }
  }
}

// The screenshot's 180-degree lens (fe03), its sky circle found in its pixels as the camera
// command finds it (the tree line around the sky: the lens's own rim lies outside the frame), at
// the hints a user gives it: about the lens's field, and the reference's central scale across the
// width. At 170 and 180 degrees the plain law keeps a stray pair whose star lies at the edge of the
// cone the lens maps, and the lens fit must not give up when its step crosses that edge.
// Its reference is a second-order TAN-SIP header fitted to a 50-degree crop, which misfits its own
// catalogue stars by about 1.8 px (tools/realsky_ref_check.py): its centre is no closer than a
// few tenths of a degree. So the answer must hold the stars themselves: the 8 matched stars
// nearest the crop centre within 2.5' at the median, while no answer may be wrong (more than a
// degree from the reference).
TEST(RealFisheyeFraming, TheScreenshotsLensSolvesOnTheStarsAtItsCentre) {
  const std::filesystem::path dir = std::filesystem::path(HC_TESTDATA_DIR) / "realsky";
  if (!std::filesystem::exists(dir / "truth.json")) GTEST_SKIP() << "no " << (dir / "truth.json").string();
  SharedPhoto ph;
  ASSERT_TRUE(load_shared_photo(dir, "fe03", ph));
  const json& a = ph.entry["answer"];
  const std::vector<float>& px = ph.pixels;
  const std::size_t w = ph.w, h = ph.h;
  const auto& sources = ph.sources;
  const auto circle = solve::find_sky_circle(px, w, h);
  ASSERT_TRUE(circle.has_value());
  const double ref_x = a["crop_box_px"]["centre_x"].get<double>() - 0.5;
  const double ref_y = a["crop_box_px"]["centre_y"].get<double>() - 0.5;
  for (double hint : {170.0, 180.0, double(w) * a["pixscale_arcsec"].get<double>() / 3600}) {
    solve::SolveParams p;
    p.fov_hint_deg = hint;
    p.budget_ms = 1500;
    p.sky_circle = circle;
    const auto res = solve::solve_field_blocking(sources, w, h, p);
    EXPECT_EQ(res.outcome, solve::SolveOutcome::solved) << hint;
    if (!res.fisheye) continue;
    auto matched = res.matched;
    const auto dist = [&](const solve::MatchedStar& m) { return std::hypot(m.x - ref_x, m.y - ref_y); };
    std::stable_sort(matched.begin(), matched.end(),
                     [&](const solve::MatchedStar& l, const solve::MatchedStar& r) { return dist(l) < dist(r); });
    if (matched.size() > 8) matched.resize(8);
    std::vector<double> near;
    for (const auto& m : matched) {
      const auto at = solve::fisheye_pixel_to_radec(*res.fisheye, m.x, m.y);
      near.push_back(sky_separation_deg(at.ra, at.dec, m.ra, m.dec) * 60);
    }
    std::sort(near.begin(), near.end());
    const double err = error_at(res, a, ref_x, ref_y);
    std::printf("hint %.1f: %.3f deg from the reference, %.2f' on %zu pairs, the 8 nearest the centre within %.0f px at "
                "%.2f' (median)\n", hint, err, res.residual_arcmin, res.n_matched, matched.empty() ? NAN : dist(matched.back()),
                near.empty() ? NAN : near[near.size() / 2]);
    EXPECT_TRUE(res.solid) << hint;
    EXPECT_LT(err, 1.0) << hint;
    ASSERT_GE(near.size(), 8u) << hint;
    EXPECT_LE(near[near.size() / 2], 2.5) << hint;
  }
}

// The shared meteor camera's still (a 70-degree field, strong barrel) from field hints short of it
// and from the page's choices around it: its guess is then among the last factors of a pass,
// which the earlier guesses' overruns of their part of the search (a guess stops only between
// blocks of trials) must not starve. Each solves within a tenth of a degree of the reference.
TEST(RealFieldGuess, AFieldBetweenThePagesChoicesSolvesFromAHintShortOfIt) {
  const std::filesystem::path dir = std::filesystem::path(HC_TESTDATA_DIR) / "realsky";
  if (!std::filesystem::exists(dir / "truth.json")) GTEST_SKIP() << "no " << (dir / "truth.json").string();
  SharedPhoto ph;
  ASSERT_TRUE(load_shared_photo(dir, "re09", ph));
  const json& a = ph.entry["answer"];
  const std::size_t w = ph.w, h = ph.h;
  const auto& sources = ph.sources;
  const double field = a["field_w_deg"].get<double>();
  for (double hint : {0.62 * field, 55.0, 90.0}) {
    solve::SolveParams p;
    p.fov_hint_deg = hint;
    p.budget_ms = 1500;
    const auto res = solve::solve_field_blocking(sources, w, h, p);
    ASSERT_EQ(res.outcome, solve::SolveOutcome::solved) << "hint " << hint;
    const auto at = solve::wcs_pixel_to_radec(*res.wcs, double(w) / 2 - 0.5, double(h) / 2 - 0.5);
    const double err = sky_separation_deg(at.ra, at.dec, a["ra_deg"].get<double>(), a["dec_deg"].get<double>());
    std::printf("re09 at a %.1f degree hint: %.3f deg off, factor %.2f\n", hint, err, res.fov_bin_used);
    EXPECT_LT(err, 0.1) << "hint " << hint;
  }
}

}  // namespace
