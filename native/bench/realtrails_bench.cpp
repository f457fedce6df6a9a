// The trails of the real photos of ../shared/testdata/realsky/ (truth.json and truth-more.json)
// as the analysis studio finds them (the still-image defaults: tile 64, 400 sources, k-sigma 5,
// PSF 3 px, CPU): per photo the trails the README counts, the trails found with their place and
// shape, the class counts and the verdict, the frame's noise gain (the correlation of its noise
// the SNR divides by), and the time of the analysis (noisy on a shared machine).
// With --elongated, every source of 10 px or more elongated 3 or more is listed with the
// measures its class reads (diagnosis). --scale 0.5 or 2 and --noise SIGMA analyse the same
// sky halved, doubled or with Gaussian noise added (frame units, fixed seed); --jpeg Q the same
// frame re-encoded as a grey JPEG of quality Q in memory (after the others). As the command at
// the page's default width, the filter width follows the frame's own stars (the width used is
// printed as "filter"); --fixed-psf filters at 3 px as given.
//   realtrails_bench [--only ID] [--elongated] [--scale 0.5|2] [--noise SIGMA] [--jpeg Q] [--fixed-psf]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"
#include "support/real_photos.hpp"

int main(int argc, char** argv) {
  std::string only;
  bool elongated = false, measure_psf = true;
  double scale = 1.0, noise = 0.0;
  int jpeg = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[i + 1];
    if (!std::strcmp(argv[i], "--elongated")) elongated = true;
    if (!std::strcmp(argv[i], "--measure-psf")) measure_psf = true;  // the default, kept for old scripts
    if (!std::strcmp(argv[i], "--fixed-psf")) measure_psf = false;
    if (!std::strcmp(argv[i], "--scale") && i + 1 < argc) scale = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--noise") && i + 1 < argc) noise = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--jpeg") && i + 1 < argc) jpeg = std::atoi(argv[i + 1]);
  }
  const std::string dir = HC_TESTDATA_DIR "/realsky";
  const auto photos = hc_test::real_photos(dir);
  if (photos.empty()) {
    std::printf("skipped: no %s/truth.json\n", dir.c_str());
    return 0;
  }
  int right = 0, count = 0, false_trails = 0;
  for (const auto& ph : photos) {
    if (!only.empty() && ph.id != only) continue;
    std::string err;
    hc_test::Picture pic = hc_test::load_real_photo(dir, ph, err);
    if (pic.pixels.empty()) {
      std::printf("%s: %s\n", ph.id.c_str(), err.c_str());
      continue;
    }
    if (scale == 0.5) pic = hc_test::half_size(pic);
    if (scale == 2.0) pic = hc_test::double_size(pic);
    if (noise > 0.0) pic = hc_test::with_noise(pic, static_cast<float>(noise), 68);
    if (jpeg > 0) pic = hc_test::recompressed(pic, jpeg);
    if (pic.pixels.empty()) {
      std::printf("%s: JPEG round trip failed\n", ph.id.c_str());
      continue;
    }
    pipeline::AnalysisParams ap;
    ap.measure_psf = measure_psf;  // the filter width from the frame's stars
    ap.force_cpu = true;
    ap.max_crops = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = pipeline::analyze_frame(pic.pixels, pic.width, pic.height, ph.id, nullptr, ap);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::printf("%s: %s\n", ph.id.c_str(), r.error().c_str());
      continue;
    }
    const auto pv = pipeline::preview_size(pic.width, pic.height);
    const float gain = pipeline::run_cpu_stages(pic.pixels, pic.width, pic.height, ap, pv.width, pv.height).noise_gain;
    const nlohmann::json rep = lib::report_to_json(*r);
    if (elongated)
      for (const auto& s : r->sources)
        if (s.npix >= 10 && (s.elongation >= 3.0f || s.cls == "etendue"))
          std::printf("    %-11s (%5.0f, %5.0f) npix %7llu elong %6.1f fwhm %6.1f snr %7.1f ridge fill %.2f snr %.1f side %.3f "
                      "peaks %u width %.1f sagitta %.1f sat %.2f extent %.0f rough %.2f\n",
                      s.cls.c_str(), s.cx, s.cy, static_cast<unsigned long long>(s.npix), s.elongation, s.fwhm, s.peak_snr,
                      s.ridge_fill, s.ridge_snr, s.side_contrast, s.peaks, s.ridge_width, s.ridge_sagitta, s.ridge_saturated, s.ridge_extent, s.ridge_roughness);
    const int found = rep["counts"]["trainee"].get<int>();
    ++count;
    const bool ok = found >= ph.trails_min && found <= ph.trails_max;
    right += ok ? 1 : 0;
    false_trails += found > ph.trails_max ? found - ph.trails_max : 0;
    const std::string want =
        ph.trails_min == ph.trails_max ? std::to_string(ph.trails_min)
                                       : std::to_string(ph.trails_min) + "-" + std::to_string(ph.trails_max);
    std::printf("%s %llux%llu  trails %d (README %s)%s  gain %.2f  star fwhm %.2f  filter %.2f  sources %llu  %s  %s | %.0f ms\n", ph.id.c_str(),
                static_cast<unsigned long long>(pic.width), static_cast<unsigned long long>(pic.height), found,
                want.c_str(), ok ? "" : " !", gain, pipeline::reference_fwhm(r->sources), r->params.psf_fwhm, static_cast<unsigned long long>(r->sources.size()),
                rep["counts"].dump().c_str(), rep["verdict"]["code"].get<std::string>().c_str(), ms);
    std::printf("    %s\n", rep["verdict"]["label"].get<std::string>().c_str());
    for (const auto& s : rep["sources"])
      if (s["class"] == "trainee")
        std::printf("    trail at (%.0f, %.0f) area %d elongation %.1f fwhm %.1f peak_snr %.1f theta %.0f\n",
                    s["x"].get<double>(), s["y"].get<double>(), s["area"].get<int>(), s["elongation"].get<double>(),
                    s["fwhm"].get<double>(), s["peak_snr"].get<double>(), s.value("theta_deg", 0.0));
  }
  std::printf("%d of %d photos with the README's trails, %d trails beyond it\n", right, count, false_trails);
  return 0;
}
