// The analysis report: demo skies end to end, one hand-built frame per class, the limits,
// the key set and order at every depth, previews that decode, crops and profiles, the display
// curve against its formula, and the same report bytes from one worker as from many.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <spng.h>

#include <tbb/global_control.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"

namespace {

using nlohmann::json;
using pipeline::AnalysisParams;

// Sky 0.1 with deterministic triangular noise of +-0.01.
std::vector<float> noisy_sky(std::uint64_t w, std::uint64_t h, std::uint32_t seed = 12345) {
  std::vector<float> f(w * h);
  std::uint32_t s = seed;
  auto u = [&s] {
    // The unsigned product wraps modulo 2^32, so the sequence is the same on every machine. The
    // shift leaves 24 bits, which a float holds exactly, and the division by 2^24 puts the result
    // in 0 to just below 1.
    s = 1664525u * s + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  };
  // The sum of two draws less 1 lies between -1 and 1 with its peak at 0, hence the triangle. Its
  // standard deviation is 0.01 / sqrt(6), about 0.0041, the noise the detection works against in
  // these frames.
  for (float& v : f) v = 0.1f + (u() + u() - 1.0f) * 0.01f;
  return f;
}

void add_gaussian(std::vector<float>& f, std::uint64_t w, float cx, float cy, float amp, float sa,
                  float sb, float angle) {
  // The blob is added to what the frame holds, over all its pixels; the height follows from the
  // size, so f must hold whole rows of w. sa and sb are the standard deviations along and across
  // the direction angle, in radians from the x axis toward y.
  const std::uint64_t h = f.size() / w;
  const float c = std::cos(angle), s = std::sin(angle);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) - cx, dy = static_cast<float>(y) - cy;
      // The offset is turned into the blob's own axes and each part divided by its deviation, so
      // that one deviation along either axis leaves exp(-0.5), about 61 % of amp.
      const float a = (c * dx + s * dy) / sa, b = (-s * dx + c * dy) / sb;
      f[y * w + x] += amp * std::exp(-0.5f * (a * a + b * b));
    }
}

json analyze(const std::vector<float>& f, std::uint64_t w, std::uint64_t h, AnalysisParams p = {}) {
  auto r = pipeline::analyze_frame(f, w, h, "test", nullptr, p);
  // A failed analysis is recorded as a test failure with its message, and the caller gets an empty
  // object in place of a report.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? lib::report_to_json(*r) : json::object();
}

std::vector<std::string> keys(const json& o) {
  std::vector<std::string> k;
  // This JSON type keeps an object's keys sorted, so the names come out alphabetically whatever
  // order the report was filled in. The expected lists in expect_report_shape must therefore be
  // alphabetical too.
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

using Keys = std::vector<std::string>;

void expect_report_shape(const json& r) {
  EXPECT_EQ(keys(r), (Keys{"anomaly_score", "candidate", "counts", "detections", "engine", "height", "hot_pixels",
                           "mover_type", "params", "pixel_spread", "preview", "preview_height", "preview_luma",
                           "preview_width", "processing_time_ms", "schema", "sky", "snr_preview", "source", "sources",
                           "threshold_used", "verdict", "width"}));
  EXPECT_EQ(keys(r["counts"]), (Keys{"a_revoir", "etendue", "pixel_chaud", "ponctuelle", "total", "trainee", "truncated"}));
  EXPECT_EQ(keys(r["engine"]), (Keys{"kind", "label", "stages", "total_ms"}));
  for (const auto& s : r["engine"]["stages"]) EXPECT_EQ(keys(s), (Keys{"ms", "name"}));
  EXPECT_EQ(keys(r["params"]), (Keys{"filter_norm", "k_sigma", "psf_fwhm", "tile"}));
  EXPECT_EQ(keys(r["preview"]), (Keys{"height", "png", "stretch", "width"}));
  EXPECT_EQ(keys(r["preview"]["stretch"]), (Keys{"asinh_a", "black", "white"}));
  EXPECT_EQ(keys(r["sky"]), (Keys{"background_median", "clipped_pct", "histogram", "max_snr", "median_star_fwhm",
                                  "noise_sigma_median", "tile_mean", "tile_sigma", "tiles_x", "tiles_y"}));
  EXPECT_EQ(keys(r["snr_preview"]), (Keys{"display_max", "height", "png", "width"}));
  EXPECT_EQ(keys(r["verdict"]), (Keys{"code", "label", "notes"}));
  const Keys plain = {"area", "bbox", "class", "elongation", "flux", "fwhm", "id", "label", "on_border",
                      "peak_snr", "theta_deg", "x", "y"};
  const Keys cropped = {"area", "bbox", "class", "crop_png", "crop_side", "crop_x0", "crop_y0", "elongation",
                        "flux", "fwhm", "id", "label", "on_border", "peak_snr", "profile", "theta_deg", "x", "y"};
  // This must equal the max_crops of the analysis that made the report: sources 0 to 23 carry the
  // crop and profile keys, later ones do not. The tests that call this function leave max_crops at
  // its default; one that sets it cannot use this check.
  const std::uint64_t max_crops = 24;
  for (std::size_t i = 0; i < r["sources"].size(); ++i) {
    EXPECT_EQ(keys(r["sources"][i]), i < max_crops ? cropped : plain) << i;
    EXPECT_EQ(r["sources"][i]["id"], i + 1);
  }
  EXPECT_EQ(r["schema"], "halvorn-corvada/deep-sky-report@1");
  EXPECT_EQ(r["pixel_spread"], 0.0);
  // Despite its name, hot_pixels carries the count of all sources, not that of the class
  // pixel_chaud.
  EXPECT_EQ(r["hot_pixels"], r["counts"]["total"]);
  EXPECT_EQ(r["sky"]["histogram"].size(), 256u);
}

// Decodes a Base64 PNG and returns its size (0 x 0 when it does not decode).
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& b64, std::vector<std::uint8_t>* pixels = nullptr) {
  // Base64 turns 4 characters into 3 bytes, so a buffer as long as the text is large enough.
  std::vector<unsigned char> raw(b64.size());
  const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n <= 0) return {0, 0};
  // EVP_DecodeBlock counts the padding as decoded zero bytes, always 3 for 4 characters. Each '='
  // at the end takes one off: a text ending in two of them holds n - 2 bytes of PNG.
  std::size_t len = static_cast<std::size_t>(n);
  if (b64.size() >= 1 && b64[b64.size() - 1] == '=') --len;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --len;
  spng_ctx* ctx = spng_ctx_new(0);
  // The decoder reads from raw without copying it, so raw must live until the context is freed.
  spng_set_png_buffer(ctx, raw.data(), len);
  spng_ihdr ihdr{};
  std::pair<std::uint32_t, std::uint32_t> out{0, 0};
  // Only an 8-bit grey image counts. Any other format leaves the size at 0 x 0, so a test that
  // compares the size checks the format as well.
  if (spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth == 8) {
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_G8, &size);
    std::vector<std::uint8_t> img(size);
    // The size is set only after the pixels have decoded: a good header over damaged image data
    // still gives 0 x 0, and the caller's pixels stay untouched.
    if (spng_decode_image(ctx, img.data(), size, SPNG_FMT_G8, 0) == 0) {
      out = {ihdr.width, ihdr.height};
      if (pixels) *pixels = std::move(img);
    }
  }
  spng_ctx_free(ctx);
  return out;
}

TEST(Report, DemoSkiesGiveTheirVerdicts) {
  struct C {
    const char* variant;
    const char* code;
  } cases[] = {{"calme", "champ_stellaire"}, {"satellite", "objet_connu"}, {"candidat", "candidat"}};
  for (const auto& c : cases) {
    const auto f = pipeline::generate_demo_sky(3200, 2100, c.variant);
    AnalysisParams p;
    p.force_cpu = true;
    const json r = analyze(f, 3200, 2100, p);
    expect_report_shape(r);
    EXPECT_EQ(r["verdict"]["code"], c.code) << c.variant;
    EXPECT_EQ(r["width"], 3200);
    EXPECT_EQ(r["preview"]["width"], 1600);
    EXPECT_EQ(r["preview"]["height"], 1050);
    // The thumbnail fits in 260 x 180 with the frame's proportions: 2100 * 260 / 3200 = 170.6
    // gives 171 rows, and 260 * 171 = 44460 values. The large preview is the frame halved.
    EXPECT_EQ(r["preview_width"], 260);
    EXPECT_EQ(r["preview_height"], 171);
    EXPECT_EQ(r["preview_luma"].size(), 44460u);
    EXPECT_EQ(r["detections"].size(), 64u);
    EXPECT_LE(r["sources"].size(), 400u);
    EXPECT_EQ(r["engine"]["stages"].size(), 8u);
    EXPECT_EQ(png_size(r["preview"]["png"]), (std::pair<std::uint32_t, std::uint32_t>{1600, 1050}));
    EXPECT_EQ(png_size(r["snr_preview"]["png"]), (std::pair<std::uint32_t, std::uint32_t>{1600, 1050}));
    EXPECT_EQ(r["candidate"], std::string(c.code) == "candidat");
    EXPECT_EQ(r["mover_type"], r["counts"]["trainee"].get<std::uint64_t>() > 0 ? "MOUVEMENT_RAPIDE" : "NORMAL");
  }
}

TEST(Report, OneFramePerClass) {
  struct C {
    const char* name;
    const char* cls;
    const char* code;
  } cases[] = {{"point", "ponctuelle", "champ_stellaire"},
               {"trail", "trainee", "objet_connu"},
               {"hot", "pixel_chaud", "bruit"},
               {"extended", "etendue", "bruit"},
               {"review", "a_revoir", "candidat"}};
  for (const auto& c : cases) {
    const std::uint64_t w = 200, h = 200;
    // Each case starts from the same noise and adds one object, so the class and the verdict come
    // from that object alone.
    auto f = noisy_sky(w, h);
    AnalysisParams p;
    const std::string n = c.name;
    if (n == "point") add_gaussian(f, w, 100.3f, 90.6f, 0.3f, 1.5f, 1.5f, 0.0f);
    if (n == "trail") pipeline::draw_trail(f, w, h, 20, 150, 180, 60, 0.3f, 1.2f);
    if (n == "hot") {
      // The lone pixel stands 0.1 above the sky, about 24 times the noise of 0.0041. The point
      // filter is narrowed to 1 px for this case only.
      p.psf_fwhm = 1.0f;
      f[77 * w + 123] += 0.1f;
    }
    // Deviations of 14 and 12 px make a blob about 33 by 28 px wide at half its height, nearly
    // round and far broader than the star of the first case.
    if (n == "extended") add_gaussian(f, w, 100, 100, 0.2f, 14, 12, 0.3f);
    // The axes are 4.8 to 1.7, a ratio of 2.8: longer than a star, yet not classed as a trail, so
    // it is left for review and the verdict is candidat.
    if (n == "review") add_gaussian(f, w, 100, 100, 0.55f, 4.8f, 1.7f, 0.6f);
    const json r = analyze(f, w, h, p);
    expect_report_shape(r);
    // The test stops here on another count, since the lines below read the first source and take
    // it for the object drawn.
    ASSERT_EQ(r["counts"]["total"], 1) << n << " " << r["counts"].dump();
    EXPECT_EQ(r["sources"][0]["class"], c.cls) << n;
    EXPECT_EQ(r["verdict"]["code"], c.code) << n;
    EXPECT_TRUE(r["verdict"]["notes"].empty()) << n;
  }
}

TEST(Report, NoSource) {
  // The noise is bounded: no pixel strays more than 0.01 from the sky, about 2.4 deviations, while
  // the label below names a threshold of 5.
  const json r = analyze(noisy_sky(120, 90), 120, 90);
  expect_report_shape(r);
  EXPECT_TRUE(r["sources"].empty());
  EXPECT_TRUE(r["detections"].empty());
  EXPECT_EQ(r["candidate"], false);
  EXPECT_EQ(r["mover_type"], "NORMAL");
  EXPECT_EQ(r["sky"]["median_star_fwhm"], 0.0);
  EXPECT_EQ(r["verdict"]["label"], "Aucun signal exploitable au-dessus de 5.0σ");
  // A frame up to 260 x 180 is its own thumbnail.
  EXPECT_EQ(r["preview_width"], 120);
  EXPECT_EQ(r["preview_height"], 90);
}

TEST(Report, SaturationNote) {
  const std::uint64_t w = 128, h = 128;
  auto f = noisy_sky(w, h);
  for (std::uint64_t y = 10; y < 30; ++y)
    for (std::uint64_t x = 10; x < 30; ++x) f[y * w + x] = 1.0f;  // 400 of 16384 px: 2.44 %
  const json r = analyze(f, w, h);
  // 100 * 400 / 16384 is 2.4414; the report keeps two decimals, 2.44, and the note below one, 2.4.
  EXPECT_EQ(r["sky"]["clipped_pct"], std::round(100.0 * 400 / 16384 * 100) / 100);
  const auto& notes = r["verdict"]["notes"];
  ASSERT_FALSE(notes.empty());
  // The saturation note is looked for at the end of the list, so other notes may come before it
  // but none after.
  EXPECT_EQ(notes.back(), "2.4% des pixels sont saturés : les mesures de flux sur les sources brillantes sont approximatives.");
}

TEST(Report, ComponentLimitTruncates) {
  // Bright single pixels 6 px apart on a black frame: 150 x 150 separate footprints.
  const std::uint64_t w = 900, h = 900;
  std::vector<float> f(w * h, 0.0f);
  for (std::uint64_t y = 2; y < h; y += 6)
    for (std::uint64_t x = 2; x < w; x += 6) f[y * w + x] = 0.5f;
  AnalysisParams p;
  p.psf_fwhm = 1.0f;
  p.max_sources = 10;
  const json r = analyze(f, w, h, p);
  EXPECT_EQ(r["counts"]["truncated"], true);
  // Of the 22500 footprints 20000 are counted: the total stops at the component limit. max_sources
  // shortens only the list of sources, to 10.
  EXPECT_EQ(r["counts"]["total"], 20000);
  EXPECT_EQ(r["hot_pixels"], 20000);
  EXPECT_EQ(r["sources"].size(), 10u);
  // This list holds 64 entries although 10 sources are listed, so max_sources does not set its
  // length.
  EXPECT_EQ(r["detections"].size(), 64u);
  ASSERT_GE(r["verdict"]["notes"].size(), 1u);
  EXPECT_EQ(r["verdict"]["notes"][0], "Extraction tronquée : trop de composantes (image très dense ou seuil trop bas).");
}

TEST(Report, MaxCropsZeroGivesNoCropKeys) {
  auto f = noisy_sky(200, 200);
  add_gaussian(f, 200, 100.3f, 90.6f, 0.3f, 1.5f, 1.5f, 0.0f);
  AnalysisParams p;
  // The frame is that of the point case in OneFramePerClass, whose source does carry both keys at
  // the default max_crops.
  p.max_crops = 0;
  const json r = analyze(f, 200, 200, p);
  ASSERT_EQ(r["sources"].size(), 1u);
  EXPECT_FALSE(r["sources"][0].contains("crop_png"));
  EXPECT_FALSE(r["sources"][0].contains("profile"));
}

TEST(DisplayStretch, UniformBlackFrame) {
  const std::vector<float> mean = {0.0f}, sigma = {0.000001f};
  std::vector<std::uint32_t> hist(256, 0);
  hist[0] = 1000;
  const auto s = pipeline::display_stretch(mean, sigma, hist);
  EXPECT_EQ(s.black, 0.0f);
  // White is 1/256, the width of one histogram bin, although every pixel is in the first bin:
  // black and white stay apart and the curve has a range to divide by. The softening is 0.0001, a
  // hundred times the tile's sigma.
  EXPECT_EQ(s.white, 0.00390625f);
  EXPECT_EQ(s.asinh_a, 0.0001f);
}

pipeline::Source box_source(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, float cx, float cy) {
  // Only the box and the centre are given; the other fields keep their defaults, so this source
  // serves just the functions that need no flux or class.
  pipeline::Source s;
  s.x0 = x0;
  s.y0 = y0;
  s.x1 = x1;
  s.y1 = y1;
  s.cx = cx;
  s.cy = cy;
  return s;
}

TEST(CropSourcePng, SideAndPlacement) {
  const std::uint64_t w = 400, h = 300;
  const std::vector<float> f(w * h, 0.2f);
  const pipeline::PreviewStretch st{0.1f, 0.5f, 0.01f};
  struct C {
    pipeline::Source s;
    std::uint64_t side, x0, y0;
  } cases[] = {
      {box_source(200, 100, 203, 102, 201.5f, 101), 48, 178, 77},  // 3 x 2 box
      {box_source(50, 100, 350, 110, 200, 105), 192, 104, 9},      // 300 px wide
      {box_source(3, 100, 7, 104, 5, 102), 48, 0, 78},             // near the left edge
      {box_source(390, 100, 396, 104, 393, 102), 48, 352, 78},     // near the right edge
  };
  // The crop is centred on the centroid, then moved inside the frame. First case: 201.5 - 24 =
  // 177.5 rounds to 178, and 101 - 24 = 77. The wide box is held to 192 px: 200 - 96 = 104. At the
  // left edge 5 - 24 is below 0 and becomes 0; at the right 393 - 24 = 369 is brought back to 400
  // - 48 = 352.
  for (const auto& c : cases) {
    const auto r = pipeline::crop_source_png(f, w, h, c.s, st);
    EXPECT_EQ(r.side, c.side);
    EXPECT_EQ(r.x0, c.x0);
    EXPECT_EQ(r.y0, c.y0);
    EXPECT_EQ(png_size(r.png), (std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(c.side),
                                                                         static_cast<std::uint32_t>(c.side)}));
  }
  // A 40-pixel-wide frame: the crop is 40 wide, its height follows the same rule on its axis.
  const std::vector<float> narrow(40 * 100, 0.2f);
  const auto r = pipeline::crop_source_png(narrow, 40, 100, box_source(18, 50, 20, 52, 19, 51), st);
  // side reports the width, here limited by the frame to 40, while the image itself is 48 high; a
  // reader must take the height from the PNG.
  EXPECT_EQ(r.side, 40u);
  EXPECT_EQ(r.x0, 0u);
  EXPECT_EQ(png_size(r.png), (std::pair<std::uint32_t, std::uint32_t>{40, 48}));
}

TEST(RadialProfile, WindowClippedAtTheFrameCorner) {
  const std::uint64_t w = 64, h = 64;
  const std::vector<float> f(w * h, 1.0f);
  pipeline::StageOutput st;
  // One tile covers the whole frame, so the background is 0.25 everywhere and each value must be 1
  // - 0.25 = 0.75, exact in binary. Places beyond the corner taken as 0 would pull the values near
  // it down.
  st.tile_mean = {0.25f};
  st.tiles_x = st.tiles_y = 1;
  const auto p = pipeline::radial_profile(f, w, h, box_source(0, 0, 9, 9, 4.7f, 4.7f), st, 64);
  ASSERT_EQ(p.size(), 10u);
  for (float v : p) EXPECT_EQ(v, 0.75f);
}

TEST(EncodeGrayPng, DecodesToThePixels) {
  std::vector<std::uint8_t> px(7 * 3);
  // The largest value is 20 * 12 = 240, so none wraps and all 21 pixels differ: a swapped row or
  // column would show.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 12);
  const std::string b64 = pipeline::encode_gray_png_base64(px, 7, 3);
  EXPECT_EQ(b64.size() % 4, 0u);
  std::vector<std::uint8_t> back;
  EXPECT_EQ(png_size(b64, &back), (std::pair<std::uint32_t, std::uint32_t>{7, 3}));
  EXPECT_EQ(back, px);
  EXPECT_EQ(pipeline::encode_gray_png_base64(px, 5, 3), "");  // count mismatch
  EXPECT_EQ(pipeline::encode_gray_png_base64({}, 0, 0), "");
}

// The display curve as the report defines it, one value at a time.
std::uint8_t curve_byte(float v, const pipeline::PreviewStretch& s) {
  // Both floors keep the divisions from 0, and fmax returns the number when its other argument is
  // NaN. With white below black the inner asinh is negative, d becomes 0.000001 and the curve
  // turns into a step: 0 up to black, 255 above it.
  const float a = std::fmax(s.asinh_a, 0.000001f);
  const float d = std::fmax(std::asinh((s.white - s.black) / a), 0.000001f);
  const float q = std::asinh((v - s.black) / a) / d * 255.0f;
  // This must come before the clamp, which lets a NaN through; turning a NaN into an integer is
  // undefined.
  if (std::isnan(q)) return 0;
  return static_cast<std::uint8_t>(std::round(std::clamp(q, 0.0f, 255.0f)));
}

// Every single from lo to hi inclusive (both finite, lo <= hi, same sign or zero at one end).
std::vector<float> every_single(float lo, float hi) {
  std::vector<float> v;
  // nextafter moves to the very next float, so the count depends on the spacing there: from 0.1999
  // to 0.2006 it is about 47000 values.
  for (float x = lo; x <= hi; x = std::nextafter(x, std::numeric_limits<float>::infinity())) v.push_back(x);
  return v;
}

TEST(StretchPreview, EqualsTheCurveOnEverySingleOfItsSteps) {
  // Narrow curves whose 255 steps all lie between black and white: every single there, and
  // around, is checked.
  const pipeline::PreviewStretch narrow[] = {
      {0.2f, 0.2005f, 0.00005f}, {0.1f, 0.1002f, 0.00002f}, {0.5f, 0.50004f, 0.00001f}, {1.0f, 1.0001f, 0.000001f}};
  for (const auto& s : narrow) {
    const auto values = every_single(s.black - 0.0001f, s.white + 0.0001f);
    ASSERT_GT(values.size(), 1000u);
    const auto bytes = pipeline::stretch_preview(values, s);
    // Mismatches are counted and checked once, so that a wrong curve prints one line and not
    // thousands.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < values.size(); ++i) wrong += bytes[i] != curve_byte(values[i], s);
    EXPECT_EQ(wrong, 0u) << s.black << " " << s.white << " " << s.asinh_a << " over " << values.size();
    EXPECT_EQ(bytes.front(), 0);
    EXPECT_EQ(bytes.back(), 255);
  }
}

TEST(StretchPreview, EqualsTheCurveAcrossAllSingles) {
  // One bit pattern in 997 over the whole line (NaNs, infinities, subnormals, both zeros) plus
  // the special values, for ordinary and degenerate curves.
  std::vector<float> values;
  // The counter has 64 bits so that it can pass 0xffffffff and end the loop; a 32-bit one would
  // wrap and run for ever. The stride leaves about 4.3 million values.
  for (std::uint64_t b = 0; b <= 0xffffffffu; b += 997) values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (float v : {0.0f, -0.0f, inf, -inf, nan, -nan, std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()})
    values.push_back(v);
  const pipeline::PreviewStretch curves[] = {
      {0.05f, 0.3f, 0.006f},      // a demo-like sky
      {0.0f, 0.00390625f, 0.0001f},  // the uniform black frame
      {-0.5f, 2.0f, 0.3f},        // a stretch given by hand, black below 0
      {nan, 1.0f, 0.01f},         // black not a number: every byte 0
      {0.1f, 0.2f, inf},          // infinite softening: every byte 0
      {0.0f, inf, 0.01f},         // white infinite
      {0.3f, 0.1f, 0.01f},        // white below black
  };
  for (const auto& s : curves) {
    const auto bytes = pipeline::stretch_preview(values, s);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < values.size(); ++i) wrong += bytes[i] != curve_byte(values[i], s);
    EXPECT_EQ(wrong, 0u) << s.black << " " << s.white << " " << s.asinh_a;
  }
}

TEST(CropSourcePng, PixelsFollowTheCurve) {
  const std::uint64_t w = 120, h = 90;
  std::vector<float> f = noisy_sky(w, h, 7);
  add_gaussian(f, w, 60.2f, 44.7f, 0.6f, 2.0f, 2.0f, 0.0f);
  const pipeline::PreviewStretch st{0.09f, 0.5f, 0.05f};
  const auto r = pipeline::crop_source_png(f, w, h, box_source(55, 40, 65, 50, 60.2f, 44.7f), st);
  std::vector<std::uint8_t> px;
  ASSERT_EQ(png_size(r.png, &px), (std::pair<std::uint32_t, std::uint32_t>{48, 48}));
  for (std::uint64_t y = 0; y < 48; ++y)
    for (std::uint64_t x = 0; x < 48; ++x)
      ASSERT_EQ(px[y * 48 + x], curve_byte(f[(r.y0 + y) * w + r.x0 + x], st)) << x << "," << y;
}

// The report text with the clock readings (stage times and totals) taken out.
std::string report_bytes(json r) {
  r["processing_time_ms"] = 0;
  r["engine"]["total_ms"] = 0;
  for (auto& s : r["engine"]["stages"]) s["ms"] = 0;
  return r.dump();
}

TEST(Report, OneWorkerAndManyGiveTheSameBytes) {
  std::vector<float> odd = pipeline::generate_demo_sky(901, 613, "candidat");
  for (std::size_t i = 0; i < odd.size(); i += 1013) odd[i] = std::numeric_limits<float>::quiet_NaN();
  // The first two rows are overwritten after the NaNs are placed, so the strip is saturated
  // throughout and the NaNs remain only below it.
  for (std::size_t i = 0; i < 901 * 2; ++i) odd[i] = 1.5f;  // a saturated strip
  struct C {
    const char* name;
    std::vector<float> frame;
    std::uint64_t w, h, max_sources, max_crops;
  } cases[] = {
      {"demo sky", pipeline::generate_demo_sky(3200, 2100, "satellite"), 3200, 2100, 400, 24},
      {"every source cropped", pipeline::generate_demo_sky(1700, 1100, "satellite"), 1700, 1100, 1000, 1000},
      {"odd size, NaN and saturation", odd, 901, 613, 400, 24},
  };
  // At least 4 workers are allowed even where the machine reports fewer cores, or 0 for unknown.
  const std::size_t many = std::max(4u, std::thread::hardware_concurrency());
  for (const auto& c : cases) {
    AnalysisParams p;
    p.force_cpu = true;
    p.max_sources = c.max_sources;
    p.max_crops = c.max_crops;
    std::string serial, parallel;
    {
      // The limit holds while this object lives, and of several living limits the smallest
      // applies. Without its own block it would still bind the second run, which would then
      // compare one worker with itself.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      serial = report_bytes(analyze(c.frame, c.w, c.h, p));
    }
    {
      tbb::global_control all(tbb::global_control::max_allowed_parallelism, many);
      parallel = report_bytes(analyze(c.frame, c.w, c.h, p));
    }
    // Two failed analyses would give equal short texts; the length shows that real reports were
    // compared.
    EXPECT_GT(serial.size(), 10000u) << c.name;
    EXPECT_TRUE(serial == parallel) << c.name;  // not printed: megabytes of text
  }
}

}  // namespace
