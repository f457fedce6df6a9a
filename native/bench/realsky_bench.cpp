// Plate solving of the real night-sky photos of ../shared/testdata/realsky/ as a user meets it:
// each photo is analysed by the detection pipeline with the still-image defaults (tile 64,
// 400 sources, k-sigma 5, PSF 3 px, CPU), its point-like and to-review sources go to the
// solver as the page sends them, with the right field-of-view hint. Per frame: solved, error
// of the centre against the reference solution, quality, residual, and the cold and warm solve
// times. Two controls must never solve: the half-width crop of the 20-degree frame (a 10-degree
// field, below the solver's range) must give no wrong answer, and every frame's sources moved to
// random positions must not solve at all (the rectilinear frames' also at a 120-degree hint, where
// both models are tried). Where an answer is far from the reference, the reference header's own
// residual on the matched stars near its reference point says which of the two fits those stars.
// With --same N, each frame and control is then solved N times with 1, 2 and 8 workers, and the
// number of different answers (all keys but the time, and the search's work counter) is printed:
// one answer per frame is the rule, the controls' "no match" and where they gave up included.
// As the command at the page's default width (3 px), the filter width follows the frame's own
// stars; --fixed-psf filters at the width as given.
// With --variants, the all-sky frames also turned, mirrored and halved, and every frame
// re-encoded in memory as a grey JPEG of quality 75 and 50.
// With --psf F, the detection's matched filter is F pixels wide instead of the page's 3.
//   realsky_bench [--debug] [--only ID] [--repeat N] [--hint-scale S] [--dump DIR] [--same N] [--variants] [--psf F] [--fixed-psf]
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"
#include "lib/report_json.hpp"
#include "lib/solve_json.hpp"
#include "pipeline/pipeline.hpp"
#include "support/real_photos.hpp"
#include "solve/solver.hpp"

namespace {

constexpr double kDeg = 0.017453292519943295;
using nlohmann::json;

double sep_deg(double ra1, double dec1, double ra2, double dec2) {
  const solve::Vec3 a{std::cos(dec1 * kDeg) * std::cos(ra1 * kDeg), std::cos(dec1 * kDeg) * std::sin(ra1 * kDeg),
                      std::sin(dec1 * kDeg)};
  const solve::Vec3 b{std::cos(dec2 * kDeg) * std::cos(ra2 * kDeg), std::cos(dec2 * kDeg) * std::sin(ra2 * kDeg),
                      std::sin(dec2 * kDeg)};
  return solve::angle_deg(a, b);
}

// The reference solution's TAN-SIP header (80-character cards), pixel to sky only. A fisheye
// crop's header is in crop pixels: x0, y0 move it to the full frame.
struct RefWcs {
  double crval[2]{}, crpix[2]{}, cd[2][2]{};
  std::map<std::string, double> sip;  // "A_2_0" ...
  double x0 = 0, y0 = 0;
  double flip_height = 0;  // FITS: the header counts rows from the file's first row, the bottom
  bool ok = false;
};

RefWcs read_ref_wcs(const std::filesystem::path& p, double x0, double y0) {
  RefWcs w;
  w.x0 = x0, w.y0 = y0;
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, double> v;
  for (std::size_t i = 0; i + 80 <= text.size(); i += 80) {
    const std::string card = text.substr(i, 80);
    if (card.compare(8, 2, "= ") != 0) continue;
    std::string key = card.substr(0, 8);
    key.erase(key.find_last_not_of(' ') + 1);
    char* end = nullptr;
    const std::string val = card.substr(10);
    const double d = std::strtod(val.c_str(), &end);
    if (end != val.c_str()) v[key] = d;
  }
  for (const char* k : {"CRVAL1", "CRVAL2", "CRPIX1", "CRPIX2", "CD1_1", "CD1_2", "CD2_1", "CD2_2"})
    if (!v.count(k)) return w;
  w.crval[0] = v["CRVAL1"], w.crval[1] = v["CRVAL2"], w.crpix[0] = v["CRPIX1"], w.crpix[1] = v["CRPIX2"];
  w.cd[0][0] = v["CD1_1"], w.cd[0][1] = v["CD1_2"], w.cd[1][0] = v["CD2_1"], w.cd[1][1] = v["CD2_2"];
  for (const auto& [k, d] : v)
    if (k.rfind("A_", 0) == 0 || k.rfind("B_", 0) == 0) w.sip[k] = d;
  w.ok = true;
  return w;
}

double sip_term(const RefWcs& w, const char axis, double u, double v) {
  double s = 0;
  for (const auto& [k, c] : w.sip) {
    int p = 0, q = 0;
    if (k[0] != axis || std::sscanf(k.c_str() + 2, "%d_%d", &p, &q) != 2) continue;
    s += c * std::pow(u, p) * std::pow(v, q);
  }
  return s;
}

// Pixel (0-based, x right, y down) to J2000 degrees through the reference header: the SIP terms
// move the offset from CRPIX, and the tangent plane is the solver's own mapping.
solve::RaDec ref_pixel_to_radec(const RefWcs& w, double x, double y) {
  if (w.flip_height > 0) y = w.flip_height - 1 - y;
  const double u = x - w.x0 + 1 - w.crpix[0], v = y - w.y0 + 1 - w.crpix[1];
  solve::WcsLite plane;
  plane.crval = {w.crval[0], w.crval[1]};
  plane.crpix = {0, 0};
  plane.cd = {{{w.cd[0][0] * kDeg, w.cd[0][1] * kDeg}, {w.cd[1][0] * kDeg, w.cd[1][1] * kDeg}}};
  return solve::wcs_pixel_to_radec(plane, u + sip_term(w, 'A', u, v), v + sip_term(w, 'B', u, v));
}

// Matched stars nearest the reference point whose residuals are compared.
constexpr std::size_t kNearStars = 8;

struct Frame {
  std::vector<float> pixels;
  std::size_t width = 0, height = 0;
};

bool load(const std::filesystem::path& p, Frame& f, std::string& err) {
  const std::string ext = p.extension().string().substr(1);
  if (ext == "fits" || ext == "fit") {
    auto img = imageio::read_fits(p.string());
    if (!img) return err = img.error(), false;
    f = {std::move(img->pixels), img->width, img->height};
    return true;
  }
  auto img = imageio::decode_image_file(p.string(), ext);
  if (!img) return err = img.error(), false;
  f = {std::move(img->pixels), img->width, img->height};
  return true;
}

// What the page hands to solve_field: the point-like and to-review sources.
std::vector<solve::SourceIn> page_sources(const json& report, std::map<std::string, int>& classes) {
  std::vector<solve::SourceIn> out;
  for (const auto& s : report.value("sources", json::array())) {
    const std::string cls = s.value("class", "");
    ++classes[cls];
    if (cls != "ponctuelle" && cls != "a_revoir") continue;
    solve::SourceIn in;
    in.x = s.value("x", 0.0);
    in.y = s.value("y", 0.0);
    in.flux = s.value("flux", 0.0);
    in.id = s.value("id", 0u);
    in.class_key = cls;
    out.push_back(in);
  }
  return out;
}

struct Case {
  std::string id, kind;
  Frame frame;
  double hint = 0;
  double truth_ra = 0, truth_dec = 0, ref_x = 0, ref_y = 0;  // reference sky point and its pixel
  bool must_not_solve = false;  // random positions
  bool below_range = false;     // any answer must be right, none is required
  std::vector<solve::SourceIn> sources;
  std::string class_counts;
  RefWcs ref;  // the reference header, for its own misfit on the matched stars
  std::optional<solve::SkyCircle> circle;  // found in the frame's pixels, as the commands find it
};

struct Outcome {
  bool solved = false;
  double err = NAN, residual = NAN;
  std::string quality, reason, model;
  std::size_t matched = 0;
  double k1 = 0;  // radial distortion of a tangent-plane answer
  std::vector<double> ms;
  std::vector<double> cpu_ms;  // the process's CPU time over each solve, every worker's
  std::uint64_t search_work = 0;
  // Median residual, arcminutes, of the matched stars nearest the reference point: under the
  // reference header and under this answer. Where the reference misfits the stars it was
  // solved on, its centre is not a better answer than ours.
  double ref_res = NAN, own_res = NAN;
  std::size_t near_n = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of the whole process (every thread), milliseconds: the work a solve costs whatever the
// load, which wall time is not on a shared machine.
double cpu_ms_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// A case's name in the dump folder: its id, the variants' '/' as '_' ("fe10_rot90"), and the
// 10-degree crop as "re07h".
std::string dump_name(const Case& c) {
  if (c.below_range) return c.id.substr(0, 4) + "h";
  std::string name = c.id;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

Outcome run(const Case& c, int repeat, const std::string& dump) {
  Outcome o;
  solve::SolveParams p;
  p.fov_hint_deg = c.hint;
  p.budget_ms = 1500;  // as solve_field sets it
  p.sky_circle = c.circle;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_ms_now();
    const solve::SolveResult res = solve::solve_field_blocking(c.sources, c.frame.width, c.frame.height, p);
    o.cpu_ms.push_back(cpu_ms_now() - c0);
    o.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r > 0) continue;
    o.search_work = res.search_work;
    const json out = lib::solve_result_json(res);  // as solve_field replies
    if (!dump.empty()) std::ofstream(std::filesystem::path(dump) / (dump_name(c) + "_solve.json")) << out;
    o.solved = res.outcome == solve::SolveOutcome::solved;
    if (!o.solved) {
      o.reason = out.value("reason", "");
      continue;
    }
    o.quality = out.value("quality", "");
    o.residual = res.residual_arcmin;
    o.matched = res.n_matched;
    solve::RaDec rd;
    if (res.fisheye) {
      o.model = "fisheye";
      rd = solve::fisheye_pixel_to_radec(*res.fisheye, c.ref_x, c.ref_y);
    } else {
      o.model = "tan";
      o.k1 = res.wcs->k1;
      rd = solve::wcs_pixel_to_radec(*res.wcs, c.ref_x, c.ref_y);
    }
    o.err = sep_deg(rd.ra, rd.dec, c.truth_ra, c.truth_dec);
    if (!c.ref.ok) continue;
    std::vector<double> ref_r, own_r;
    const std::optional<solve::WcsLite>& wcs = res.wcs;
    const std::optional<solve::FisheyeLite>& fish = res.fisheye;
    if (!wcs && !fish) continue;
    std::vector<solve::MatchedStar> near = res.matched;
    auto dist = [&](const solve::MatchedStar& m) { return std::hypot(m.x - c.ref_x, m.y - c.ref_y); };
    std::stable_sort(near.begin(), near.end(),
                     [&](const solve::MatchedStar& a, const solve::MatchedStar& b) { return dist(a) < dist(b); });
    if (near.size() > kNearStars) near.resize(kNearStars);
    for (const auto& m : near) {
      const double x = m.x, y = m.y, ra = m.ra, dec = m.dec;
      const auto r = ref_pixel_to_radec(c.ref, x, y);
      ref_r.push_back(sep_deg(r.ra, r.dec, ra, dec) * 60);
      const auto a = wcs ? solve::wcs_pixel_to_radec(*wcs, x, y) : solve::fisheye_pixel_to_radec(*fish, x, y);
      own_r.push_back(sep_deg(a.ra, a.dec, ra, dec) * 60);
    }
    o.near_n = ref_r.size();
    o.ref_res = median(ref_r), o.own_res = median(own_r);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  double hint_scale = 1;  // to probe which field-of-view guess comes closest
  std::string only, dump;
  int same = 0;
  bool variants = false, measure_psf = true;
  float psf = 3;  // the page's matched filter, pixels
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--variants") == 0) variants = true;
    if (std::strcmp(argv[i], "--measure-psf") == 0) measure_psf = true;  // the default, kept for old scripts
    if (std::strcmp(argv[i], "--fixed-psf") == 0) measure_psf = false;
    if (std::strcmp(argv[i], "--debug") == 0) setenv("HC_SOLVE_DEBUG", "1", 1);
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    if (std::strcmp(argv[i], "--same") == 0 && i + 1 < argc) same = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--hint-scale") == 0 && i + 1 < argc) hint_scale = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) dump = argv[++i];
    if (std::strcmp(argv[i], "--psf") == 0 && i + 1 < argc) psf = float(std::atof(argv[++i]));
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::max(2, std::atoi(argv[++i]));
  }
  const std::filesystem::path dir = std::filesystem::path(HC_TESTDATA_DIR) / "realsky";
  if (!std::filesystem::exists(dir / "truth.json")) {
    std::printf("realsky: %s absent, evaluation skipped\n", dir.string().c_str());
    return 0;
  }
  json truth;
  std::ifstream(dir / "truth.json") >> truth;

  std::vector<Case> cases;
  for (const auto& e : truth["entries"]) {
    const std::string id = e["id"];
    if (!only.empty() && id.rfind(only, 0) != 0) continue;
    Case c;
    c.id = id;
    c.kind = e["kind"];
    std::string err;
    if (!load(dir / e["file"].get<std::string>(), c.frame, err)) {
      std::printf("%s: %s\n", id.c_str(), err.c_str());
      continue;
    }
    const auto& a = e["answer"];
    c.truth_ra = a["ra_deg"];
    c.truth_dec = a["dec_deg"];
    // The answer's pixel is the centre of the frame or crop, (size - 1) / 2 from its first pixel
    // centre: half a pixel short of centre_x or width / 2 (the reference header agrees, below).
    if (a.contains("crop_box_px")) {
      c.ref_x = a["crop_box_px"]["centre_x"].get<double>() - 0.5;
      c.ref_y = a["crop_box_px"]["centre_y"].get<double>() - 0.5;
      // An equidistant lens with the reference's central scale: width x degrees per pixel.
      c.hint = double(c.frame.width) * a["pixscale_arcsec"].get<double>() / 3600;
    } else {
      c.ref_x = double(c.frame.width) / 2 - 0.5;
      c.ref_y = double(c.frame.height) / 2 - 0.5;
      c.hint = a["field_w_deg"];
    }
    c.hint *= hint_scale;
    {
      std::string wcs_name = e.value("wcs", "");
      wcs_name = wcs_name.substr(0, wcs_name.find(' '));
      const bool crop = a.contains("crop_box_px");
      const double x0 = crop ? a["crop_box_px"]["x0"].get<double>() : 0, y0 = crop ? a["crop_box_px"]["y0"].get<double>() : 0;
      if (!wcs_name.empty()) c.ref = read_ref_wcs(dir / wcs_name, x0, y0);
      const std::string ext = std::filesystem::path(e["file"].get<std::string>()).extension().string();
      if (ext == ".fits" || ext == ".fit") {
        c.ref.flip_height = double(c.frame.height);
        c.ref_y = double(c.frame.height) - 1 - c.ref_y;  // the answer's point, in the same rows
      }
      if (c.ref.ok) {
        const auto at = ref_pixel_to_radec(c.ref, c.ref_x, c.ref_y);
        const double off = sep_deg(at.ra, at.dec, c.truth_ra, c.truth_dec);
        if (off > 1e-3) std::printf("%s: the reference header puts the answer %.4f deg from its pixel\n", id.c_str(), off);
      }
    }
    cases.push_back(std::move(c));
  }
  // With --variants, the all-sky frames turned a quarter and a half turn, mirrored and halved
  // (2 x 2 pixels binned): the same sky, which must solve to the same place.
  if (variants) {
    const std::size_t n0 = cases.size();
    for (std::size_t i = 0; i < n0; ++i) {
      if (cases[i].kind != "fisheye" || cases[i].id == "fe03" || cases[i].id == "fe06") continue;
      const Case c = cases[i];  // a copy: the list grows below
      if (c.id == "fe03" || c.id == "fe06") continue;
      const std::size_t W = c.frame.width, H = c.frame.height;
      const double scale = c.hint / double(W);  // degrees per pixel across the width
      for (const char* how : {"rot90", "rot180", "mirror", "half"}) {
        Case v;
        v.id = c.id + "/" + how;
        v.kind = "fisheye";
        v.truth_ra = c.truth_ra, v.truth_dec = c.truth_dec;
        const std::string h = how;
        if (h == "half") {
          v.frame.width = W / 2, v.frame.height = H / 2;
          for (std::size_t y = 0; y < H / 2; ++y)
            for (std::size_t x = 0; x < W / 2; ++x) {
              const float* p0 = &c.frame.pixels[(2 * y) * W + 2 * x];
              v.frame.pixels.push_back((p0[0] + p0[1] + p0[W] + p0[W + 1]) / 4);
            }
          v.ref_x = (c.ref_x + 0.5) / 2 - 0.5, v.ref_y = (c.ref_y + 0.5) / 2 - 0.5;
          v.hint = c.hint;
        } else if (h == "rot90") {  // clockwise: (x, y) -> (H - 1 - y, x)
          v.frame.width = H, v.frame.height = W;
          v.frame.pixels.resize(W * H);
          for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x) v.frame.pixels[x * H + (H - 1 - y)] = c.frame.pixels[y * W + x];
          v.ref_x = double(H) - 1 - c.ref_y, v.ref_y = c.ref_x;
          v.hint = scale * double(H);
        } else {
          const bool flip_y = h == "rot180";
          v.frame.width = W, v.frame.height = H;
          v.frame.pixels.resize(W * H);
          for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x)
              v.frame.pixels[(flip_y ? H - 1 - y : y) * W + (W - 1 - x)] = c.frame.pixels[y * W + x];
          v.ref_x = double(W) - 1 - c.ref_x, v.ref_y = flip_y ? double(H) - 1 - c.ref_y : c.ref_y;
          v.hint = c.hint;
        }
        cases.push_back(std::move(v));
      }
    }
  }
  // Every frame as a user's recompressed copy: the same pixels through a JPEG of quality 75 and 50.
  if (variants) {
    const std::size_t n0 = cases.size();
    for (std::size_t i = 0; i < n0; ++i) {
      if (cases[i].id.find('/') != std::string::npos) continue;
      for (const int q : {75, 50}) {
        hc_test::Picture pic;
        pic.pixels = cases[i].frame.pixels;
        pic.width = cases[i].frame.width, pic.height = cases[i].frame.height;
        pic = hc_test::recompressed(pic, q);
        if (pic.pixels.empty()) {
          std::printf("%s: JPEG round trip failed\n", cases[i].id.c_str());
          continue;
        }
        Case v = cases[i];
        v.id = cases[i].id + "/q" + std::to_string(q);
        v.frame.pixels = std::move(pic.pixels);
        cases.push_back(std::move(v));
      }
    }
  }
  // The central half of the 20-degree frame: a 10-degree field.
  for (const auto& c : cases)
    if (c.id == "re07") {
      Case h;
      h.id = "re07/2";
      h.kind = "crop 10°";
      h.below_range = true;
      h.frame.width = c.frame.width / 2, h.frame.height = c.frame.height / 2;
      const std::size_t x0 = c.frame.width / 4, y0 = c.frame.height / 4;
      for (std::size_t y = 0; y < h.frame.height; ++y)
        for (std::size_t x = 0; x < h.frame.width; ++x)
          h.frame.pixels.push_back(c.frame.pixels[(y + y0) * c.frame.width + x + x0]);
      h.hint = c.hint / 2;
      h.truth_ra = c.truth_ra, h.truth_dec = c.truth_dec;
      h.ref_x = double(h.frame.width) / 2, h.ref_y = double(h.frame.height) / 2;
      cases.push_back(std::move(h));
      break;
    }

  pipeline::AnalysisParams ap;  // analyze_real_image with the page's defaults
  ap.tile = 64, ap.max_sources = 400, ap.max_crops = 24, ap.k_sigma = 5, ap.psf_fwhm = psf, ap.force_cpu = true;
  ap.measure_psf = measure_psf && psf == 3;  // the filter width from the frame's stars, as the command
  const std::size_t n_real = cases.size();
  for (std::size_t i = 0; i < n_real; ++i) {
    auto& c = cases[i];
    const auto analysis = pipeline::analyze_frame(c.frame.pixels, c.frame.width, c.frame.height, c.id, nullptr, ap);
    if (!analysis) {
      std::printf("%s: analysis failed: %s\n", c.id.c_str(), analysis.error().c_str());
      continue;
    }
    const json rep = lib::report_to_json(*analysis);
    c.circle = solve::find_sky_circle(c.frame.pixels, c.frame.width, c.frame.height);
    if (c.circle)
      std::printf("%s: sky circle at (%.0f, %.0f), radius %.0f px\n", c.id.c_str(), c.circle->cx, c.circle->cy, c.circle->r);
    std::map<std::string, int> classes;
    c.sources = page_sources(rep, classes);
    if (!dump.empty()) {  // every listed source, for diagnosis against the reference solution
      json all = json::array();
      for (const auto& s : rep.value("sources", json::array()))
        all.push_back({{"x", s.value("x", 0.0)}, {"y", s.value("y", 0.0)}, {"flux", s.value("flux", 0.0)},
                       {"class", s.value("class", "")}, {"area", s.value("area", 0)}, {"fwhm", s.value("fwhm", 0.0)},
                       {"peak_snr", s.value("peak_snr", 0.0)}});
      std::ofstream(std::filesystem::path(dump) / (dump_name(c) + ".json")) << all;
    }
    for (const auto& [k, n] : classes) c.class_counts += (c.class_counts.empty() ? "" : " ") + k + "=" + std::to_string(n);
  }
  // Random-dot controls: every frame's page sources at uniform random positions, fluxes kept.
  std::mt19937_64 rng(20261216);
  for (std::size_t i = 0; i < n_real; ++i) {
    if (cases[i].below_range || cases[i].id.find("/") != std::string::npos) continue;
    Case r;
    r.id = cases[i].id + "~rnd";
    r.kind = "random";
    r.must_not_solve = true;
    r.frame.width = cases[i].frame.width, r.frame.height = cases[i].frame.height;
    r.hint = cases[i].hint;
    r.sources = cases[i].sources;
    r.circle = cases[i].circle;
    std::uniform_real_distribution<double> ux(0, double(r.frame.width)), uy(0, double(r.frame.height));
    for (auto& s : r.sources) s.x = ux(rng), s.y = uy(rng);
    // The rectilinear frames' dots once more at a hint where both models are tried.
    if (cases[i].kind == "rectilinear") {
      Case both = r;
      both.id = cases[i].id + "~r120";
      both.hint = 120;
      cases.push_back(std::move(both));
    }
    cases.push_back(std::move(r));
  }

  const auto load_avg = [] {
    double l[3] = {0, 0, 0};
    std::ifstream f("/proc/loadavg");
    f >> l[0] >> l[1] >> l[2];
    return l[0];
  };
  std::printf("realsky: %zu frames, %d workers, load %.2f\n", n_real, tbb::info::default_concurrency(), load_avg());
  // near / ref' / own': the matched stars nearest the reference point, and their median residual in
  // arcminutes under the reference header and under this answer.
  std::printf("%-9s %-11s %6s %5s %-6s %-13s %8s %-10s %7s %5s %8s %8s %4s %7s %7s  %s\n", "frame", "kind", "hint", "n_src",
              "solved", "model k1", "err_deg", "quality", "res'", "pairs", "cold_ms", "warm_ms", "near", "ref'", "own'",
              "classes / reason");
  int right = 0, wrong = 0, wrong_solide = 0, rnd_solved = 0, aimed = 0, unsolved = 0, unsolved_in_budget = 0;
  constexpr double kBudgetMs = 1500;  // what solve_field gives a solve
  std::vector<double> warm_solved, unsolved_cpu, unsolved_wall;
  std::vector<std::uint64_t> unsolved_work;
  double worst_unsolved = 0;
  for (auto& c : cases) {
    if (c.sources.empty() && !c.must_not_solve) continue;
    solve::pattern_cache_clear();
    const Outcome o = run(c, repeat, dump);
    const std::vector<double> warm(o.ms.begin() + 1, o.ms.end());
    const double tol = c.kind == "fisheye" ? 3.0 : 0.5;
    const bool ok = o.solved && !c.must_not_solve && o.err <= tol;
    const bool bad = o.solved && !ok;
    const bool aim = !c.must_not_solve && !c.below_range && c.id != "fe06";
    aimed += aim;
    right += aim && ok;
    wrong += bad;
    wrong_solide += bad && o.quality == "solide";
    rnd_solved += c.must_not_solve && o.solved;
    if (ok) warm_solved.push_back(median(warm));
    if (!o.solved) worst_unsolved = std::max(worst_unsolved, *std::max_element(warm.begin(), warm.end()));
    if (!o.solved) ++unsolved, unsolved_in_budget += median(warm) <= kBudgetMs;
    if (!o.solved) {
      unsolved_cpu.push_back(median(std::vector<double>(o.cpu_ms.begin() + 1, o.cpu_ms.end())));
      unsolved_wall.push_back(median(warm));
      unsolved_work.push_back(o.search_work);
    }
    char model[32];
    if (o.model == "tan") std::snprintf(model, sizeof model, "tan %+.3f", o.k1);
    else std::snprintf(model, sizeof model, "%s", o.model.c_str());
    std::printf("%-9s %-11s %6.1f %5zu %-6s %-13s %8.3f %-10s %7.2f %5zu %8.1f %8.1f %4zu %7.2f %7.2f  %s%s\n", c.id.c_str(),
                c.kind.c_str(), c.hint, c.sources.size(), o.solved ? (ok ? "yes" : "WRONG") : "no", model, o.err,
                o.quality.c_str(), o.residual, o.matched, o.ms[0], median(warm), o.near_n, o.ref_res, o.own_res,
                o.solved ? "" : (o.reason.substr(0, 40) + " | ").c_str(), c.class_counts.c_str());
    std::fflush(stdout);
  }
  std::printf("aimed frames right %d/%d; wrong answers %d (solide %d); random-dot frames solved %d; warm median of "
              "solved %.1f ms; worst warm unsolved %.1f ms; load %.2f\n",
              right, aimed, wrong, wrong_solide, rnd_solved, median(warm_solved), worst_unsolved, load_avg());
  std::printf("unsolved frames ending within the %.0f ms budget (warm median): %d of %d on %d workers\n", kBudgetMs,
              unsolved_in_budget, unsolved, tbb::info::default_concurrency());
  if (!unsolved_cpu.empty()) {
    std::printf("unsolved frames' warm wall time (median per frame): median %.0f ms, max %.0f ms; worst single run %.0f "
                "ms\n",
                median(unsolved_wall), *std::max_element(unsolved_wall.begin(), unsolved_wall.end()), worst_unsolved);
    double cpu_sum = 0, wall_sum = 0;
    for (double v : unsolved_cpu) cpu_sum += v;
    for (double v : unsolved_wall) wall_sum += v;
    std::sort(unsolved_work.begin(), unsolved_work.end());
    std::printf("unsolved frames' warm CPU time (all workers): median %.0f ms, max %.0f ms; CPU / wall %.2f; search "
                "work median %llu, max %llu\n",
                median(unsolved_cpu), *std::max_element(unsolved_cpu.begin(), unsolved_cpu.end()), cpu_sum / wall_sum,
                (unsigned long long)unsolved_work[unsolved_work.size() / 2], (unsigned long long)unsolved_work.back());
  }
  for (const auto& c : cases) {
    if (same == 0 || c.sources.empty()) continue;
    solve::SolveParams p;
    p.fov_hint_deg = c.hint;
    p.budget_ms = 1500;
    p.sky_circle = c.circle;
    std::set<std::string> answers;
    std::vector<std::pair<int, json>> firsts;  // the first solve of each different answer, with its workers
    int clock_hits = 0;
    for (int workers : {1, 2, 8})
      for (int r = 0; r < same; ++r) {
        tbb::global_control gc(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
        const solve::SolveResult res = solve::solve_field_blocking(c.sources, c.frame.width, c.frame.height, p);
        json out = lib::solve_result_json(res);
        clock_hits += out.value("time_limit_hit", false) ? 1 : 0;
        out.erase("solve_ms");
        if (res.outcome != solve::SolveOutcome::solved) out["search_work"] = res.search_work;  // where it gave up
        if (answers.insert(out.dump()).second) firsts.emplace_back(workers, out);
      }
    std::printf("one answer: %-6s %zu different over %d solves with 1, 2 and 8 workers (last stop met %d times), "
                "load %.2f\n", c.id.c_str(), answers.size(), 3 * same, clock_hits, load_avg());
    // Where they differ: each later answer's keys whose values are not the first's.
    for (std::size_t k = 1; k < firsts.size(); ++k) {
      std::string keys;
      for (const auto& [key, v] : firsts[k].second.items())
        if (!firsts[0].second.contains(key) || firsts[0].second[key] != v) keys += " " + key;
      for (const auto& [key, v] : firsts[0].second.items())
        if (!firsts[k].second.contains(key)) keys += " -" + key;
      std::printf("  answer %zu (first on %d workers) differs from the first (%d workers) in:%s\n", k + 1,
                  firsts[k].first, firsts[0].first, keys.c_str());
      if (firsts[k].second.contains("search_work") && firsts[0].second.contains("search_work"))
        std::printf("  search work %s against %s\n", firsts[k].second["search_work"].dump().c_str(),
                    firsts[0].second["search_work"].dump().c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
