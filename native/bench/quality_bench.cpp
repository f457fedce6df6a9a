// Detection quality, beside the speed benchmarks: synthetic fields of known truth (16-bit PNG,
// colour JPEG at quality 90 and 75, a sky gradient, close pairs, a streak with a gap) decoded
// by the program's own decoders and analysed on the CPU, scored for completeness, false
// detections, false trails and hot pixels; then each real photo of the test data with its
// class counts and verdict. Prints one table; run by hand: build/bench/quality_bench.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imageio/imageio.hpp"
#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"
#include "support/sky_truth.hpp"

namespace {

using nlohmann::json;

// Tallies for one synthetic field. The first two members describe the true stars and false_det the
// detections, while trails, hot and verdict are copied from the report's own totals without
// matching any positions.
struct Score {
  std::size_t bright = 0, bright_found = 0;  // true stars of SNR >= 10
  std::size_t false_det = 0, trails = 0, hot = 0;
  std::string verdict;
};

// An empty object stands for failure here and in decode_and_analyse. Callers test rep.empty()
// before reading keys, because operator[] on a const json requires the key to exist.
json analyse(const std::vector<float>& px, std::uint64_t w, std::uint64_t h) {
  pipeline::AnalysisParams p;
  p.max_sources = 1000000;  // every source listed, so each can be matched
  // No crops are requested since only numbers, classes and the verdict are read from the report.
  p.max_crops = 0;
  p.force_cpu = true;
  auto r = pipeline::analyze_frame(px, w, h, "quality", nullptr, p);
  if (!r) {
    std::fprintf(stderr, "analysis failed: %s\n", r.error().c_str());
    return json::object();
  }
  return lib::report_to_json(*r);
}

// Matches in both directions: each bright true star looks for a source (completeness), then each
// source looks for a true star or hot pixel (false detections). The second pass has wider radii,
// so a source 3 px from a bright star neither finds that star nor counts as false.
Score score(const hc_test::TruthField& f, const json& rep) {
  Score s;
  const json& src = rep["sources"];
  std::vector<char> used(src.size(), 0);
  for (const auto& st : f.stars) {
    // Fainter stars stay out of the completeness ratio, but the second pass still accepts them:
    // detecting a star of SNR 4 earns nothing and costs nothing.
    if (st.snr < 10) continue;
    ++s.bright;
    for (std::size_t i = 0; i < src.size(); ++i) {
      const double dx = src[i]["x"].get<double>() - st.x, dy = src[i]["y"].get<double>() - st.y;
      // Squared distances avoid a square root. The limit is strict: an offset of (1.5, 2.0) gives
      // 2.25 + 4 = 6.25, which is not below 6.25, so it does not match.
      if (dx * dx + dy * dy < 2.5 * 2.5) {
        ++s.bright_found;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < src.size(); ++i) {
    const double x = src[i]["x"].get<double>(), y = src[i]["y"].get<double>();
    bool real = false;
    for (const auto& st : f.stars) real = real || std::hypot(st.x - x, st.y - y) < 4.0;
    // A source on a true hot pixel is not false, whatever class the report gave it.
    for (const auto& hp : f.hot) real = real || std::hypot(hp.first - x, hp.second - y) < 3.0;
    if (!real) {
      ++s.false_det;
      // Used only by the debug line, to show whether false detections gather around bright stars.
      // It stays at 1e9 when the field has no star above SNR 100.
      double near_bright = 1e9;
      for (const auto& st : f.stars)
        if (st.snr > 100) near_bright = std::fmin(near_bright, std::hypot(st.x - x, st.y - y));
      if (std::getenv("HC_QUALITY_DEBUG"))
        std::fprintf(stderr, "  false (%.0f px from a bright star) %s at %.1f %.1f npix %d snr %.1f el %.2f\n", near_bright,
                     src[i]["class"].get<std::string>().c_str(), x, y, src[i]["area"].get<int>(),
                     src[i]["peak_snr"].get<double>(), src[i]["elongation"].get<double>());
    }
  }
  s.trails = rep["counts"]["trainee"].get<std::size_t>();
  // This is the report's total for the class, so the "hot found/true" column compares two counts
  // and does not prove that the same pixels were found.
  s.hot = rep["counts"]["pixel_chaud"].get<std::size_t>();
  s.verdict = rep["verdict"]["code"].get<std::string>();
  return s;
}

json decode_and_analyse(const std::vector<std::uint8_t>& bytes, const char* ext) {
  auto img = imageio::decode_image_bytes(bytes, ext);
  if (!img) {
    std::fprintf(stderr, "decode failed: %s\n", img.error().c_str());
    return json::object();
  }
  return analyse(img->pixels, img->width, img->height);
}

void synthetic_row(const char* name, const hc_test::TruthField& f, const json& rep) {
  if (rep.empty()) return;
  const Score s = score(f, rep);
  const std::size_t nstars = f.stars.size();
  // False detections are given relative to all true stars, faint ones included: 6 among 300 stars
  // prints 2.0 %. The 100.0 factor comes first so that the division is done in floating point, and
  // a field without stars prints 0 instead of dividing by zero.
  std::printf("| %-22s | %4zu | %5.1f %% | %5zu (%5.1f %%) | %4zu | %3zu / %3zu | %-15s |\n", name, s.bright,
              s.bright ? 100.0 * s.bright_found / s.bright : 0.0, s.false_det,
              nstars ? 100.0 * s.false_det / nstars : 0.0, s.trails, s.hot, f.hot.size(), s.verdict.c_str());
}

void synthetic() {
  std::printf("\nSynthetic fields (1600x1200, 300 stars of peak SNR 3-400, FWHM 3 px, 30 hot pixels)\n\n");
  std::printf("| case                   | SNR>=10 | complete | false detections | trails | hot found/true | verdict         |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (std::uint64_t seed : {1, 2}) {
    hc_test::TruthOptions o;
    o.seed = seed;
    // One rendered field feeds all three encodings, so differences between its rows come from the
    // encoding and not from the sky.
    const auto f = hc_test::render_truth_field(o);
    const std::string sfx = " s" + std::to_string(seed);
    synthetic_row(("png16" + sfx).c_str(), f, decode_and_analyse(hc_test::encode_png16(f), "png"));
    synthetic_row(("jpeg q90" + sfx).c_str(), f, decode_and_analyse(hc_test::encode_jpeg(f, 90), "jpg"));
    synthetic_row(("jpeg q75" + sfx).c_str(), f, decode_and_analyse(hc_test::encode_jpeg(f, 75), "jpg"));
  }
  {
    // A dark sky whose noise is below one 8-bit step: JPEG flattens it.
    hc_test::TruthOptions o;
    o.background = 0.03;
    // On a 0 to 1 scale an 8-bit step is 1/255, about 0.0039, so this noise spans roughly 0.64 of
    // a step around a background near level 7.65.
    o.noise = 0.0025;
    o.seed = 3;
    const auto f = hc_test::render_truth_field(o);
    synthetic_row("dark png16", f, decode_and_analyse(hc_test::encode_png16(f), "png"));
    synthetic_row("dark jpeg q90", f, decode_and_analyse(hc_test::encode_jpeg(f, 90), "jpg"));
    synthetic_row("dark jpeg q75", f, decode_and_analyse(hc_test::encode_jpeg(f, 75), "jpg"));
  }
  {
    hc_test::TruthOptions o;
    o.background = 0.03;
    o.gradient_to = 0.75;
    o.seed = 4;
    const auto f = hc_test::render_truth_field(o);
    synthetic_row("gradient png16", f, decode_and_analyse(hc_test::encode_png16(f), "png"));
    synthetic_row("gradient jpeg q90", f, decode_and_analyse(hc_test::encode_jpeg(f, 90), "jpg"));
  }
  {
    // Twenty pairs 7 px apart and two streaks with a gap; no other stars.
    hc_test::TruthOptions o;
    // With no random stars or hot pixels, the class totals can be read directly against the known
    // 40 stars and 2 streaks, so this case bypasses score().
    o.stars = 0;
    o.hot_pixels = 0;
    o.seed = 5;
    // The four segments lie on two straight lines, one at y = 1000 and one of slope 0.75 (300/400,
    // 15/20 across the gap, 285/380). Joining across the gaps gives 2 trails; leaving them cut
    // would give 4.
    o.trails = {{100, 1000, 700, 1000, 0.05}, {730, 1000, 1400, 1000, 0.05},
                {100, 200, 500, 500, 0.04},   {520, 515, 900, 800, 0.04}};
    auto f = hc_test::render_truth_field(o);
    for (int i = 0; i < 20; ++i) {
      // x runs from 120 to 1450 and y cycles through 650, 690 and 730, which keeps neighbouring
      // pairs at least 70 px apart, far more than the spacing inside a pair.
      const double x = 120 + 70 * i, y = 650 + 40 * (i % 3);
      hc_test::add_star(f, x, y, 0.3, 1.3);
      hc_test::add_star(f, x + 7 + (i % 2), y, 0.2, 1.3);  // 7 and 8 px apart
    }
    const json rep = decode_and_analyse(hc_test::encode_png16(f), "png");
    const auto& c = rep["counts"];
    std::printf("\nPairs and streaks (png16): 40 stars in 20 pairs 7-8 px apart, 2 streaks each cut by a 20 px gap\n");
    std::printf("  ponctuelle %d, trainee %d (truth 40 and 2), a_revoir %d, verdict %s\n", c["ponctuelle"].get<int>(),
                c["trainee"].get<int>(), c["a_revoir"].get<int>(), rep["verdict"]["code"].get<std::string>().c_str());
  }
}

// Real photos have no star-by-star truth here, so the rows report class counts without scoring
// them.
void realsky() {
  const std::string dir = HC_TESTDATA_DIR "/realsky/";
  std::ifstream in(dir + "truth.json");
  if (!in) {
    std::printf("\nReal photos: %s is absent, skipped\n", dir.c_str());
    return;
  }
  const json truth = json::parse(in);
  std::printf("\nReal photos (default settings: kSigma 5, psfFwhm 3, CPU)\n\n");
  std::printf("| id | total | ponctuelle | trainee | pixel_chaud | etendue | a_revoir | truncated | verdict |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& e : truth["entries"]) {
    const std::string file = e["file"];
    // Takes what follows the last dot, so "a.b.fits" gives "fits". The comparison below is
    // case-sensitive.
    const std::string ext = file.substr(file.rfind('.') + 1);
    std::vector<float> px;
    std::uint64_t w = 0, h = 0;
    if (ext == "fits") {
      auto img = imageio::read_fits(dir + file);
      // A photo that cannot be read is left out without a message, here and in the other branch,
      // so a missing row can mean a failed read.
      if (!img) continue;
      px = std::move(img->pixels);
      w = img->width;
      h = img->height;
    } else {
      auto img = imageio::decode_image_file(dir + file, ext);
      if (!img) continue;
      px = std::move(img->pixels);
      w = img->width;
      h = img->height;
    }
    const json rep = analyse(px, w, h);
    if (rep.empty()) continue;
    // Details go to stderr, which keeps the table on stdout intact when the two are redirected
    // separately.
    if (std::getenv("HC_QUALITY_DEBUG")) {
      for (const auto& src : rep["sources"]) {
        const std::string cls = src["class"];
        if (cls != "trainee" && cls != "a_revoir") continue;
        std::fprintf(stderr, "  %s %s at %.0f %.0f area %d el %.2f fwhm %.2f snr %.1f\n",
                     e["id"].get<std::string>().c_str(), cls.c_str(), src["x"].get<double>(), src["y"].get<double>(),
                     src["area"].get<int>(), src["elongation"].get<double>(), src["fwhm"].get<double>(),
                     src["peak_snr"].get<double>());
      }
    }
    const auto& c = rep["counts"];
    std::printf("| %s | %d | %d | %d | %d | %d | %d | %s | %s |\n", e["id"].get<std::string>().c_str(),
                c["total"].get<int>(), c["ponctuelle"].get<int>(), c["trainee"].get<int>(), c["pixel_chaud"].get<int>(),
                c["etendue"].get<int>(), c["a_revoir"].get<int>(), c["truncated"].get<bool>() ? "yes" : "no",
                rep["verdict"]["label"].get<std::string>().c_str());
  }
}

}  // namespace

int main() {
  synthetic();
  realsky();
  // The exit status is 0 even when rows were dropped or data was absent: results are for reading,
  // not a pass or fail signal.
  return 0;
}
