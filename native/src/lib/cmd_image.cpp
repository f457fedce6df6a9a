// analyze_real_image and analyze_demo_sky: one still picture (a user photograph or FITS file,
// or the synthetic 3200 x 2100 demo sky) through the detection pipeline. The frame is loaded
// before the engine slot is taken, so only the analysis itself runs under the lock.
#include <sys/stat.h>
#include <string>

#include "imageio/imageio.hpp"
#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/engine_lock.hpp"
#include "lib/guards.hpp"
#include "lib/report_json.hpp"
#include "lib/solve_json.hpp"
#include "pipeline/cuda_engine.hpp"
#include "pipeline/pipeline.hpp"
#include "solve/solver.hpp"

namespace lib {

namespace {

constexpr float kDefaultPsfFwhm = 3.0f;

struct StillArgs {
  float k_sigma = 5.0f;
  float psf_fwhm = kDefaultPsfFwhm;
  bool force_cpu = false;
  bool default_psf = true;  // psfFwhm absent or the default width (the page's slider untouched)
};

// kSigma, psfFwhm and forceCpu, in that order; defaults are clamped like given values.
StillArgs read_still_args(Args& a) {
  StillArgs s;
  s.k_sigma = clamp_arg(a.opt_f32("kSigma").value_or(5.0f), 2.0f, 12.0f);
  const std::optional<float> psf = a.opt_f32("psfFwhm");
  s.psf_fwhm = clamp_arg(psf.value_or(kDefaultPsfFwhm), 1.0f, 12.0f);
  s.default_psf = !psf || *psf == kDefaultPsfFwhm;
  s.force_cpu = a.opt_boolean("forceCpu").value_or(false);
  return s;
}

struct Frame {
  std::vector<float> pixels;
  std::size_t width = 0;
  std::size_t height = 0;
};

constexpr const char* kEmptyFileText = "fichier vide (0 octet)";
constexpr const char* kFitsEmptyFileText = "FITS : fichier vide (0 octet)";
constexpr const char* kFitsNoFinitePixelText = "FITS : aucun pixel fini (image vide ou entièrement masquée)";

// FITS by extension (fit, fts, fits) through the FITS reader, whose text is answered unchanged;
// every other image through the decoder its extension names. The file is opened beneath its
// user folder from the canonical path the guard checked, never by name again.
hc::Expected<Frame> load_still(const std::string& path, const std::filesystem::path& canonical) {
  const std::string ext = ascii_lower(path_extension(std::filesystem::path(path)).value_or(""));
  const bool is_fits = ext == "fit" || ext == "fts" || ext == "fits";
  auto opened = open_guarded(canonical, platform::OpenKind::RegularFile);
  if (opened.moved()) return hc::fail(kImageOutsideText);
  if (!opened.ok()) {
    if (is_fits)
      return hc::fail(opened.wrong_type ? std::string("FITS : lecture : un fichier est attendu")
                                        : "FITS : lecture : " + platform::open_failure_text(opened));
    return hc::fail("Failed to load image " + path + ": " + platform::open_failure_text(opened));
  }
  // A file of no byte is empty, not damaged: said so before any decoder reads it.
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) == 0 && st.st_size == 0)
    return hc::fail(is_fits ? std::string(kFitsEmptyFileText) : "Failed to load image " + path + ": " + kEmptyFileText);
  if (is_fits) {
    auto img = imageio::read_fits_fd(opened.fd.get());
    if (!img) return hc::fail(img.error());
    // Only blanks and infinities: nothing to measure, and an analysis would find an empty sky.
    if (img->finite == 0) return hc::fail(kFitsNoFinitePixelText);
    return Frame{std::move(img->pixels), img->width, img->height};
  }
  auto img = imageio::decode_image_fd(opened.fd.get(), ext);
  if (!img) return hc::fail("Failed to load image " + path + ": " + img.error());
  return Frame{std::move(img->pixels), img->width, img->height};
}

// The report of one still picture, analysed under the engine slot. With `follow_stars`, a
// photo's filter width follows its own stars unless the caller chose a width of its own.
hc::Expected<json> analyze_still(AppState& state, const Frame& f, const std::string& source, const StillArgs& s,
                                 bool follow_stars) {
  const pipeline::AnalysisParams params{.tile = 64, .max_sources = 400, .max_crops = 24, .k_sigma = s.k_sigma,
                                        .psf_fwhm = s.psf_fwhm, .measure_psf = follow_stars && s.default_psf,
                                        .force_cpu = s.force_cpu};
  hc::Expected<pipeline::AnalysisReport> report = hc::fail("");
  {
    auto engine = lock_engine(state, s.force_cpu);
    if (!engine) return hc::fail(engine.error());
    report = pipeline::analyze_frame(f.pixels, f.width, f.height, source, (*engine)->get(), params);
  }
  if (!report) return hc::fail(report.error());
  return report_to_json(*report);
}

}  // namespace

void register_image_commands() {
  register_command("analyze_real_image", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string path = a.text("path");
    const StillArgs s = read_still_args(a);
    auto canonical = check_image_path(path);
    if (!canonical) return hc::fail(canonical.error());
    auto frame = load_still(path, *canonical);
    if (!frame) return hc::fail(frame.error());
    auto report = analyze_still(state, *frame, path, s, true);
    if (!report) return hc::fail(report.error());
    (*report)["path"] = path;
    // An all-sky photo's illuminated circle, which the page hands back to solve_field.
    if (auto circle = solve::find_sky_circle(frame->pixels, frame->width, frame->height))
      (*report)["sky_circle"] = to_json(*circle);
    return Reply::of(std::move(*report));
  });

  register_command("analyze_demo_sky", [](AppState& state, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const std::string variant = a.opt_text("variant").value_or("satellite");
    const StillArgs s = read_still_args(a);
    // A quiz sky must not give its answer away: another star field, and a source text that
    // does not name the variant.
    const bool quiz = a.opt_boolean("quiz").value_or(false);
    Frame sky{pipeline::generate_demo_sky(3200, 2100, variant, quiz ? 0x9E3779B9u : 0u), 3200, 2100};
    const std::string source = quiz ? std::string("Ciel mystère — synthétique") : "Ciel d'exemple (" + variant + ") — synthétique";
    auto report = analyze_still(state, sky, source, s, false);
    if (!report) return hc::fail(report.error());
    (*report)["demo"] = true;
    return Reply::of(std::move(*report));
  });
}

}  // namespace lib
