// Detection on what users give it, against known truth: rendered fields saved as 16-bit PNG and
// as colour JPEG (libjpeg-turbo, 4:2:0) at quality 90 and 75, a twilight gradient, two stars
// 7-8 px apart, a streak with a gap, lone bright pixels, a frame with blank (NaN) borders, and
// the real photos of the shared test data when they are there.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "imageio/imageio.hpp"
#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"
#include "support/sky_truth.hpp"

namespace real_inputs_test {

namespace {

using nlohmann::json;

json analyse(const std::vector<float>& px, std::uint64_t w, std::uint64_t h) {
  pipeline::AnalysisParams p;
  p.max_sources = 1000000;
  p.max_crops = 0;
  p.force_cpu = true;
  auto r = pipeline::analyze_frame(px, w, h, "test", nullptr, p);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? lib::report_to_json(*r) : json::object();
}

json decode_and_analyse(const std::vector<std::uint8_t>& bytes, const char* ext) {
  auto img = imageio::decode_image_bytes(bytes, ext);
  EXPECT_TRUE(img) << (img ? "" : img.error());
  if (!img) return json::object();
  return analyse(img->pixels, img->width, img->height);
}

struct Score {
  double completeness = 0;  // of the true stars of peak SNR >= 10
  std::size_t false_det = 0;
};

Score score(const hc_test::TruthField& f, const json& rep) {
  Score s;
  std::size_t bright = 0, found = 0;
  const json& src = rep["sources"];
  for (const auto& st : f.stars) {
    if (st.snr < 10) continue;
    ++bright;
    for (const auto& o : src)
      if (std::hypot(o["x"].get<double>() - st.x, o["y"].get<double>() - st.y) < 2.5) {
        ++found;
        break;
      }
  }
  for (const auto& o : src) {
    const double x = o["x"].get<double>(), y = o["y"].get<double>();
    bool real = false;
    for (const auto& st : f.stars) real = real || std::hypot(st.x - x, st.y - y) < 4.0;
    for (const auto& hp : f.hot) real = real || std::hypot(hp.first - x, hp.second - y) < 3.0;
    s.false_det += real ? 0 : 1;
  }
  s.completeness = bright ? 100.0 * found / bright : 0;
  return s;
}

TEST(RealInputs, TruthFieldsAsPngAndJpeg) {
  hc_test::TruthOptions flat;
  hc_test::TruthOptions gradient;
  gradient.background = 0.03;
  gradient.gradient_to = 0.75;  // twilight across the frame
  gradient.seed = 4;
  for (const auto* o : {&flat, &gradient}) {
    const auto f = hc_test::render_truth_field(*o);
    const json png = decode_and_analyse(hc_test::encode_png16(f), "png");
    const Score ref = score(f, png);
    struct Case {
      const char* name;
      json rep;
      bool lossless;
    } cases[] = {{"png16", png, true},
                 {"jpeg q90", decode_and_analyse(hc_test::encode_jpeg(f, 90), "jpg"), false},
                 {"jpeg q75", decode_and_analyse(hc_test::encode_jpeg(f, 75), "jpg"), false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(o == &flat ? "flat " : "gradient ") + c.name);
      const Score s = score(f, c.rep);
      EXPECT_EQ(c.rep["counts"]["trainee"], 0);
      EXPECT_LT(s.false_det, f.stars.size() / 50) << "false detections under 2 % of the true stars";
      EXPECT_GE(s.completeness, ref.completeness - 5.0);
      EXPECT_GE(s.completeness, 95.0);
      EXPECT_EQ(c.rep["verdict"]["code"], "champ_stellaire");
      if (c.lossless) {
        const auto hot = c.rep["counts"]["pixel_chaud"].get<std::size_t>();
        EXPECT_GE(hot, f.hot.size() / 2);
        EXPECT_LE(hot, f.hot.size() * 2);
      }
    }
  }
}

// Stars undersampled by the optics (FWHM about 1.2 px), as a small-pixel camera or a debayered
// JPEG gives them, beside true hot pixels: the faint stars, of which only the peak pixel or two
// rise above the threshold, are stars; the hot pixels, far sharper than those stars, stay hot
// pixels (at JPEG q75 the quantisation spreads about half of them over their 8x8 block, where
// they are no longer sharper than the stars).
TEST(RealInputs, UndersampledStarsAreNoHotPixels) {
  hc_test::TruthOptions o;
  o.psf_sigma = 0.51, o.stars = 400, o.snr_min = 5, o.hot_pixels = 40, o.seed = 7;  // 40 hot pixels
  const auto f = hc_test::render_truth_field(o);
  struct Case {
    const char* name;
    json rep;
    std::size_t hot_min;
  } cases[] = {{"png16", decode_and_analyse(hc_test::encode_png16(f), "png"), 30},
               {"jpeg q90", decode_and_analyse(hc_test::encode_jpeg(f, 90), "jpg"), 30},
               {"jpeg q75", decode_and_analyse(hc_test::encode_jpeg(f, 75), "jpg"), 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t stars_hot = 0, stars_found = 0, hot_found = 0;
    for (const auto& s : c.rep["sources"]) {
      const double x = s["x"].get<double>(), y = s["y"].get<double>();
      const bool hot = s["class"] == "pixel_chaud";
      for (const auto& st : f.stars)
        if (std::hypot(st.x - x, st.y - y) < 1.5) stars_found += 1, stars_hot += hot;
      for (const auto& hp : f.hot)
        if (std::hypot(hp.first - x, hp.second - y) < 1.5) hot_found += hot;
    }
    ASSERT_GE(stars_found, f.stars.size() / 2);
    EXPECT_LT(stars_hot, stars_found / 20) << stars_hot << " of " << stars_found << " stars called hot pixels";
    EXPECT_GE(hot_found, c.hot_min) << hot_found << " of " << f.hot.size() << " hot pixels found";
  }
}

// A dark field of noise 0.006 on 0.08 with its stars placed by hand; 16-bit levels.
hc_test::TruthField empty_field(std::uint32_t w, std::uint32_t h) {
  hc_test::TruthOptions o;
  o.width = w;
  o.height = h;
  o.stars = 0;
  o.hot_pixels = 0;
  return hc_test::render_truth_field(o);
}

TEST(RealInputs, StarsSevenAndEightPixelsApartAreTwoStars) {
  for (double sep : {7.0, 8.0}) {
    auto f = empty_field(256, 256);
    for (int k = 0; k < 5; ++k) {
      hc_test::add_star(f, 40 + 40 * k, 128, 0.3, 1.3);
      hc_test::add_star(f, 40 + 40 * k + sep, 128, 0.2, 1.3);
    }
    const json r = analyse(f.pixels, f.width, f.height);
    SCOPED_TRACE(sep);
    EXPECT_EQ(r["counts"]["trainee"], 0);
    EXPECT_EQ(r["counts"]["a_revoir"], 0);
    if (sep == 8.0) {
      EXPECT_EQ(r["counts"]["ponctuelle"], 10) << "measured as two";
    }
  }
}

TEST(RealInputs, StreakThatDipsUnderTheThresholdIsOneTrail) {
  hc_test::TruthOptions o;
  o.width = 640;
  o.height = 256;
  o.stars = 0;
  o.hot_pixels = 0;
  o.trails = {{30, 100, 300, 140, 0.05}, {320, 143, 600, 184, 0.05}};  // 20 px gap on one line
  const auto f = hc_test::render_truth_field(o);
  const json r = analyse(f.pixels, f.width, f.height);
  EXPECT_EQ(r["counts"]["trainee"], 1);
  EXPECT_EQ(r["verdict"]["code"], "objet_connu");
  // Two separate trails in other directions stay two.
  o.trails = {{30, 60, 300, 60, 0.05}, {320, 200, 600, 120, 0.05}};
  const auto g = hc_test::render_truth_field(o);
  EXPECT_EQ(analyse(g.pixels, g.width, g.height)["counts"]["trainee"], 2);
}

// A box drawn over the sky (4 px white lines, as another program marks a meteor) with a faint
// streak crossing into it and touching its corner: the streak is one trail and the box
// nothing; the box alone gives no trail either.
TEST(RealInputs, AStreakThroughADrawnBoxIsATrail) {
  hc_test::TruthOptions o;
  o.width = 640;
  o.height = 400;
  o.stars = 0;
  o.hot_pixels = 0;
  for (const bool streak : {true, false}) {
    o.trails.clear();
    if (streak) o.trails = {{180, 140, 462, 248, 0.08}};
    auto f = hc_test::render_truth_field(o);
    for (std::uint64_t y = 150; y < 250; ++y)
      for (std::uint64_t x = 250; x < 470; ++x) {
        const bool line = (y < 154 || y >= 246 || x < 254 || x >= 466);
        if (line) f.pixels[y * o.width + x] = 1.0f;
      }
    const json r = analyse(f.pixels, f.width, f.height);
    EXPECT_EQ(r["counts"]["trainee"], streak ? 1 : 0) << r["counts"].dump();
    if (streak) {
      EXPECT_EQ(r["counts"]["etendue"], 0) << r["counts"].dump();
      EXPECT_EQ(r["verdict"]["code"], "objet_connu");
    }
  }
}

TEST(RealInputs, ChainOfStarsIsNoTrail) {
  // Four stars 4 px apart on a line, undersampled (sigma 0.7 px): they merge in the detection.
  // Lone stars of the same size set the frame's point-spread.
  auto f = empty_field(256, 256);
  for (int k = 0; k < 6; ++k) hc_test::add_star(f, 30 + 40 * k, 40, 0.4, 0.7);
  for (int k = 0; k < 4; ++k) hc_test::add_star(f, 100 + 4 * k, 128 + k, k % 2 ? 0.3 : 0.5, 0.7);
  const json r = analyse(f.pixels, f.width, f.height);
  EXPECT_EQ(r["counts"]["trainee"], 0) << r["counts"].dump();
}

TEST(RealInputs, GroupOfStarsIsNoSignalToReview) {
  // Three bright stars 5 px apart in one elongated blob: a blend, not an unusual morphology.
  // One smooth elongated blob of the same size stays to review.
  for (bool group : {true, false}) {
    auto f = empty_field(256, 256);
    for (int k = 0; k < 6; ++k) hc_test::add_star(f, 30 + 40 * k, 40, 0.3, 1.3);
    if (group) {
      for (int k = 0; k < 3; ++k) hc_test::add_star(f, 120 + 5 * k, 150, 0.8, 1.8);
    } else {
      for (int y = 130; y < 170; ++y)
        for (int x = 100; x < 160; ++x) {
          const double dx = (x - 124.5) / 4.8, dy = (y - 150) / 1.9;
          f.pixels[y * 256 + x] += static_cast<float>(0.8 * std::exp(-0.5 * (dx * dx + dy * dy)));
        }
    }
    const json r = analyse(f.pixels, f.width, f.height);
    SCOPED_TRACE(group ? "group" : "smooth blob");
    EXPECT_EQ(r["counts"]["a_revoir"], group ? 0 : 1) << r["counts"].dump();
  }
}

TEST(RealInputs, BrightLineOnTheEdgeOfTheSkyIsNoTrail) {
  // A thin bright line where the sky ends (the rim of an all-sky circle, a lit roof edge): the
  // sky on one side, the black of the lens or the roof on the other. The same line inside the
  // sky is a trail.
  for (bool on_edge : {true, false}) {
    auto f = empty_field(512, 256);
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 300; x < f.width; ++x)
        if (on_edge) f.pixels[y * f.width + x] = 0.0f;
    const float line_x = on_edge ? 299.0f : 200.0f;
    for (std::uint32_t y = 20; y < 236; ++y)
      for (int dx = -3; dx <= 3; ++dx) {
        const float d = static_cast<float>(dx);
        f.pixels[y * f.width + static_cast<std::uint32_t>(line_x + d)] += 0.1f * std::exp(-0.5f * d * d / 1.44f);
      }
    const json r = analyse(f.pixels, f.width, f.height);
    SCOPED_TRACE(on_edge ? "on the edge" : "in the sky");
    EXPECT_EQ(r["counts"]["trainee"], on_edge ? 0 : 1) << r["counts"].dump();
  }
}

TEST(RealInputs, LoneBrightPixelIsHotWhateverItsPeak) {
  for (double amp : {0.12, 0.6, 0.9}) {  // 20, 100 and 150 sigma
    auto f = empty_field(256, 256);
    for (int k = 0; k < 6; ++k) hc_test::add_star(f, 30 + 40 * k, 60, 0.3, 1.3);  // the frame's point-spread
    f.pixels[180 * 256 + 128] += static_cast<float>(amp);
    const json r = analyse(f.pixels, f.width, f.height);
    SCOPED_TRACE(amp);
    EXPECT_EQ(r["counts"]["pixel_chaud"], 1);
    EXPECT_EQ(r["counts"]["ponctuelle"], 6);
  }
}

TEST(RealInputs, BlankBordersOfAStackAreNoSky) {
  auto f = empty_field(400, 300);
  for (int k = 0; k < 8; ++k) hc_test::add_star(f, 120 + 30 * k, 100 + 15 * k, 0.3, 1.3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x)
      if (x < 70 || y < 45 || x > 380) f.pixels[y * f.width + x] = nan;  // whole blank tiles too
  const json r = analyse(f.pixels, f.width, f.height);
  EXPECT_EQ(r["counts"]["trainee"], 0);
  EXPECT_EQ(r["counts"]["ponctuelle"], 8) << r["counts"].dump();
  EXPECT_EQ(r["verdict"]["code"], "champ_stellaire");
  for (const auto& s : r["sources"]) {
    EXPECT_GE(s["x"].get<double>(), 70.0);
    EXPECT_LE(s["x"].get<double>(), 380.0);
    EXPECT_GE(s["y"].get<double>(), 45.0);
  }
}

// An all-sky frame: the sky inside a circle, black outside it (the lens's mask), as a colour JPEG.
// The black is no sky: the frame's noise gain and its stars inside the circle stay those of the
// same field without the mask, and nothing is found in the black.
TEST(RealInputs, BlackMaskOfAnAllSkyFrameIsNoSky) {
  hc_test::TruthOptions o;
  o.width = 1400, o.height = 1200, o.stars = 500, o.hot_pixels = 0, o.seed = 11;
  const auto field = hc_test::render_truth_field(o);
  auto masked = field;
  const double cx = 700, cy = 600, radius = 520;
  auto outside = [&](double x, double y) { return std::hypot(x - cx, y - cy) > radius; };
  for (std::uint32_t y = 0; y < o.height; ++y)
    for (std::uint32_t x = 0; x < o.width; ++x)
      if (outside(x, y)) {
        const std::size_t i = std::size_t{y} * o.width + x;
        masked.pixels[i] = masked.r[i] = masked.g[i] = masked.b[i] = 0.0f;
      }
  struct Measure {
    float gain = 0;
    double completeness = 0;  // of the bright stars inside the circle
    std::size_t outside = 0;  // sources in the black
  };
  auto measure = [&](const hc_test::TruthField& f) {
    Measure m;
    auto img = imageio::decode_image_bytes(hc_test::encode_jpeg(f, 90), "jpg");
    EXPECT_TRUE(img);
    if (!img) return m;
    pipeline::AnalysisParams p;
    p.force_cpu = true;
    const auto pv = pipeline::preview_size(img->width, img->height);
    m.gain = pipeline::run_cpu_stages(img->pixels, img->width, img->height, p, pv.width, pv.height).noise_gain;
    const json rep = analyse(img->pixels, img->width, img->height);
    std::size_t bright = 0, found = 0;
    for (const auto& st : field.stars) {
      if (st.snr < 10 || std::hypot(st.x - cx, st.y - cy) > radius - 10) continue;
      ++bright;
      for (const auto& s : rep["sources"])
        if (std::hypot(s["x"].get<double>() - st.x, s["y"].get<double>() - st.y) < 2.5) {
          ++found;
          break;
        }
    }
    for (const auto& s : rep["sources"]) m.outside += outside(s["x"].get<double>(), s["y"].get<double>()) ? 1 : 0;
    m.completeness = bright ? 100.0 * static_cast<double>(found) / static_cast<double>(bright) : 0.0;
    return m;
  };
  const Measure open = measure(field), mask = measure(masked);
  EXPECT_LE(mask.gain, 1.1f * open.gain) << "the black tiles' gain is the encoding's, not the sky's";
  EXPECT_GE(mask.completeness, open.completeness - 5.0);
  EXPECT_GE(mask.completeness, 90.0);
  EXPECT_EQ(mask.outside, 0u);
}

// The real photos: verdicts a person would agree with.
TEST(RealInputs, RealPhotos) {
  const std::string dir = HC_TESTDATA_DIR "/realsky/";
  if (!std::filesystem::exists(dir + "truth.json")) GTEST_SKIP() << "the shared test data is absent: " << dir;
  auto run = [&](const std::string& file) {
    auto img = imageio::decode_image_file(dir + file, file.substr(file.rfind('.') + 1));
    EXPECT_TRUE(img) << file;
    return img ? analyse(img->pixels, img->width, img->height) : json::object();
  };
  auto long_trails = [](const json& r) {
    int n = 0;
    for (const auto& s : r["sources"])
      if (s["class"] == "trainee" && s["elongation"].get<double>() >= 20 && s["area"].get<int>() >= 1000) ++n;
    return n;
  };
  // Plain star fields are no "known object".
  EXPECT_EQ(run("re07_virgo_20deg.jpg")["verdict"]["code"], "champ_stellaire");
  EXPECT_NE(run("fe04_kho_sony_allsky_20201211.jpg")["verdict"]["code"], "objet_connu");
  // The brightest stars are listed: Betelgeuse and Rigel on the Orion frame (positions through
  // the reference solution) among the 400 sources the report keeps.
  {
    pipeline::AnalysisParams p;  // the still-image defaults: 400 sources listed
    p.max_crops = 0;
    p.force_cpu = true;
    auto img = imageio::decode_image_file(dir + "re02_dslr_orion_meteor_box.jpg", "jpg");
    ASSERT_TRUE(img);
    auto r = pipeline::analyze_frame(img->pixels, img->width, img->height, "test", nullptr, p);
    ASSERT_TRUE(r) << r.error();
    const auto report = lib::report_to_json(*r);
    for (const auto& [name, x, y] : {std::tuple{"Betelgeuse", 1142.0, 902.0}, std::tuple{"Rigel", 1733.0, 1154.0}}) {
      bool listed = false;
      for (const auto& s : report["sources"])
        listed = listed || std::hypot(s["x"].get<double>() - x, s["y"].get<double>() - y) < 12.0;
      EXPECT_TRUE(listed) << name;
    }
  }
  // The meteor and the aircraft are each one long trail.
  EXPECT_EQ(long_trails(run("fe10_allsky_meteor_20210421.jpg")), 1);
  EXPECT_EQ(long_trails(run("fe12_allsky_plane_thin_clouds.jpg")), 1);
}

// Every moving light of the shared photos, and no other: the trails the README counts (within
// one), and none where it counts none. The bright and wide ones (the re-entry of fe11, the
// fireball of fe03) and the meteor inside the box drawn on re02 each reach the verdict.
TEST(RealInputs, EveryTrailOfTheRealPhotosAndNoOther) {
  const std::string dir = HC_TESTDATA_DIR "/realsky/";
  std::ifstream in(dir + "truth.json");
  if (!in) GTEST_SKIP() << "the shared test data is absent: " << dir;
  const json truth = json::parse(in);
  const std::map<std::string, int> trails = {{"re02", 1}, {"re07", 0}, {"re08", 0}, {"re09", 1}, {"fe04", 0},
                                             {"fe06", 0}, {"fe10", 1}, {"fe12", 1}, {"fe11", 1}, {"fe03", 1}};
  std::size_t seen = 0;
  for (const auto& e : truth["entries"]) {
    const std::string id = e["id"], file = e["file"];
    const auto want = trails.find(id);
    if (want == trails.end()) continue;
    ++seen;
    const std::string ext = file.substr(file.rfind('.') + 1);
    std::vector<float> px;
    std::uint64_t w = 0, h = 0;
    if (ext == "fits") {
      auto img = imageio::read_fits(dir + file);
      ASSERT_TRUE(img) << file;
      px = std::move(img->pixels), w = img->width, h = img->height;
    } else {
      auto img = imageio::decode_image_file(dir + file, ext);
      ASSERT_TRUE(img) << file;
      px = std::move(img->pixels), w = img->width, h = img->height;
    }
    pipeline::AnalysisParams p;  // the still-image defaults
    p.max_crops = 0;
    p.force_cpu = true;
    auto r = pipeline::analyze_frame(px, w, h, "test", nullptr, p);
    ASSERT_TRUE(r) << r.error();
    const json rep = lib::report_to_json(*r);
    const int found = rep["counts"]["trainee"];
    if (want->second == 0) {
      EXPECT_EQ(found, 0) << id << ": " << rep["counts"].dump();
    } else {
      EXPECT_GE(found, 1) << id << ": " << rep["counts"].dump();
      EXPECT_LE(found, 2) << id << ": " << rep["counts"].dump();
      const std::string code = rep["verdict"]["code"];
      EXPECT_TRUE(code == "objet_connu" || code == "candidat") << id << ": " << rep["verdict"]["label"];
    }
  }
  EXPECT_EQ(seen, trails.size());
}

}  // namespace

}  // namespace real_inputs_test
