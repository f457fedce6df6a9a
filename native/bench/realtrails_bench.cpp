// The trails of the real photos of ../shared/testdata/realsky/ as the analysis studio finds them
// (the still-image defaults: tile 64, 400 sources, k-sigma 5, PSF 3 px, CPU): per photo the
// trails the README counts, the trails found with their place and shape, the class counts and
// the verdict, and the time of the analysis (noisy on a shared machine).
// With --elongated, every source of 10 px or more elongated 3 or more is listed with the
// measures its class reads (diagnosis).
//   realtrails_bench [--only ID] [--elongated]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "imageio/imageio.hpp"
#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using nlohmann::json;

// The README's table of moving lights per photo.
int expected_trails(const std::string& id) {
  for (const char* one : {"re02", "re09", "fe10", "fe12", "fe11", "fe03"})
    if (id == one) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  bool elongated = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[i + 1];
    if (!std::strcmp(argv[i], "--elongated")) elongated = true;
  }
  const std::filesystem::path dir = HC_TESTDATA_DIR "/realsky";
  std::ifstream in(dir / "truth.json");
  if (!in) {
    std::printf("skipped: no %s\n", (dir / "truth.json").string().c_str());
    return 0;
  }
  const json truth = json::parse(in);
  int right = 0, photos = 0, false_trails = 0;
  for (const auto& e : truth["entries"]) {
    const std::string id = e.value("id", ""), file = e.value("file", "");
    if (!only.empty() && id != only) continue;
    const std::filesystem::path p = dir / file;
    const std::string ext = p.extension().string().substr(1);
    std::vector<float> px;
    std::size_t w = 0, h = 0;
    if (ext == "fits" || ext == "fit") {
      auto img = imageio::read_fits(p.string());
      if (!img) {
        std::printf("%s: %s\n", id.c_str(), img.error().c_str());
        continue;
      }
      px = std::move(img->pixels), w = img->width, h = img->height;
    } else {
      auto img = imageio::decode_image_file(p.string(), ext);
      if (!img) {
        std::printf("%s: %s\n", id.c_str(), img.error().c_str());
        continue;
      }
      px = std::move(img->pixels), w = img->width, h = img->height;
    }
    pipeline::AnalysisParams ap;
    ap.force_cpu = true;
    ap.max_crops = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = pipeline::analyze_frame(px, w, h, id, nullptr, ap);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::printf("%s: %s\n", id.c_str(), r.error().c_str());
      continue;
    }
    const json rep = lib::report_to_json(*r);
    if (elongated)
      for (const auto& s : r->sources)
        if (s.npix >= 10 && (s.elongation >= 3.0f || s.cls == "etendue"))
          std::printf("    %-11s (%5.0f, %5.0f) npix %7llu elong %6.1f fwhm %6.1f snr %7.1f ridge fill %.2f snr %.1f side %.3f "
                      "peaks %u\n",
                      s.cls.c_str(), s.cx, s.cy, static_cast<unsigned long long>(s.npix), s.elongation, s.fwhm, s.peak_snr,
                      s.ridge_fill, s.ridge_snr, s.side_contrast, s.peaks);
    const int found = rep["counts"]["trainee"].get<int>(), want = expected_trails(id);
    ++photos;
    right += std::abs(found - want) <= 0 ? 1 : 0;
    false_trails += found > want ? found - want : 0;
    std::printf("%s  trails %d (README %d)  %s  %s | %.0f ms\n", id.c_str(), found, want, rep["counts"].dump().c_str(),
                rep["verdict"]["code"].get<std::string>().c_str(), ms);
    std::printf("    %s\n", rep["verdict"]["label"].get<std::string>().c_str());
    for (const auto& s : rep["sources"])
      if (s["class"] == "trainee")
        std::printf("    trail at (%.0f, %.0f) area %d elongation %.1f fwhm %.1f peak_snr %.1f theta %.0f\n",
                    s["x"].get<double>(), s["y"].get<double>(), s["area"].get<int>(), s["elongation"].get<double>(),
                    s["fwhm"].get<double>(), s["peak_snr"].get<double>(), s.value("theta_deg", 0.0));
  }
  std::printf("%d of %d photos with exactly the README's trails, %d trails beyond it\n", right, photos, false_trails);
  return 0;
}
