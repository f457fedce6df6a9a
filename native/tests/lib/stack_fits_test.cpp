// The stacked image's FITS file: with and without a tangent-plane solution, its refusals,
// read-back by our reader and by astropy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"
#include "lib/stack_fits.hpp"
#include "solve/records.hpp"

namespace {

using nlohmann::json;

// Builds FITS files in memory with lib::build_stack_fits and checks them byte by byte, then
// through two readers. The first tests cut the header into 80-byte cards with card_at and compare
// them with padded text; later ones read the pixels back through imageio::parse_fits and through
// Python scripts that print JSON. Several tests start from a fresh sample_wcs and alter their own
// copy, and ramp gives an image in which a flipped or shifted row shows. The astropy tests work in
// a folder named after the process id and are skipped when astropy cannot be imported.
std::string card_at(const std::vector<std::uint8_t>& f, std::size_t i) {
  return std::string(f.begin() + static_cast<long>(i * 80), f.begin() + static_cast<long>((i + 1) * 80));
}
// A card is exactly 80 columns, filled with blanks. The resize would also cut a longer text, so an
// expected string must stay within 80 characters to be compared whole.
std::string pad(std::string s) {
  s.resize(80, ' ');
  return s;
}

// Seven digits are the most the French text can hold: with 9999999 its card is exactly 80
// characters long, while the English one ends at 71. Card 5 follows SIMPLE, BITPIX, NAXIS, NAXIS1
// and NAXIS2.
TEST(StackFits, TheCommentIsInThePagesLanguage) {
  std::vector<float> img(4 * 4, 0.5f);
  auto fr = lib::build_stack_fits(img, 4, 4, 9999999, std::nullopt);
  auto en = lib::build_stack_fits(img, 4, 4, 9999999, std::nullopt, {.english = true});
  ASSERT_TRUE(fr && en);
  EXPECT_EQ(card_at(*fr, 5), pad("COMMENT  Empilement de 9999999 frames alignees sur les etoiles (Halvorn Corvada)"));
  EXPECT_EQ(card_at(*en, 5), pad("COMMENT  Stack of 9999999 frames aligned on the stars (Halvorn Corvada)"));
}

TEST(StackFits, WithoutWcs) {
  std::vector<float> img(100 * 100, 0.25f);
  auto f = lib::build_stack_fits(img, 100, 100, 12, std::nullopt);
  ASSERT_TRUE(f) << f.error();
  // 100 x 100 floats take 40000 bytes, rounded up to 14 blocks of 2880 = 40320; one header block
  // more makes 43200.
  EXPECT_EQ(f->size(), 43200u);
  const std::vector<std::string> expected = {
      "SIMPLE  =                    T / Halvorn Corvada",
      "BITPIX  =                  -32",
      "NAXIS   =                    2",
      "NAXIS1  =                  100",
      "NAXIS2  =                  100",
      "COMMENT  Empilement de 12 frames alignees sur les etoiles (Halvorn Corvada)",
      "NCOMBINE=                   12",
      "END",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(card_at(*f, i), pad(expected[i])) << i;
  // The eight cards fill 640 bytes and the rest of the header block must be spaces, whereas the
  // data padding checked next, from byte 42880 on, must be zeros.
  for (std::size_t i = 8 * 80; i < 2880; ++i) ASSERT_EQ((*f)[i], ' ');
  for (std::size_t i = 2880 + 40000; i < f->size(); ++i) ASSERT_EQ((*f)[i], 0);

  // 1280 x 720 floats fill exactly 1280 blocks, so no empty block may follow them; 640 x 480 needs
  // 426.67 blocks and is rounded up to 427.
  EXPECT_EQ(lib::build_stack_fits(std::vector<float>(1280 * 720), 1280, 720, 3, std::nullopt)->size(), 3689280u);
  EXPECT_EQ(lib::build_stack_fits(std::vector<float>(640 * 480), 640, 480, 3, std::nullopt)->size(), 1232640u);
}

// crval is in degrees and crpix is a 0-based pixel, here the middle of a 1280 x 720 frame: (1280 -
// 1) / 2 = 639.5 and (720 - 1) / 2 = 359.5. The 7 x 5 tests keep these values, so their reference
// point lies outside the image.
solve::WcsLite sample_wcs() {
  solve::WcsLite w;
  w.crval = {83.82208333333, -5.391111};
  w.crpix = {639.5, 359.5};
  w.cd = {{{-1e-4, 0.0}, {0.0, 1e-4}}};
  w.k1 = 0.02;
  w.r0 = 700;
  return w;
}

TEST(StackFits, WithWcs) {
  solve::WcsLite plain = sample_wcs();
  plain.k1 = 0;
  auto f = lib::build_stack_fits(std::vector<float>(1280 * 720), 1280, 720, 40, plain,
                                 {.start_unix_ms = 1615083430233.0, .frame_s = 0.04});
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->size(), 3689280u);
  // The header counts pixels from 1 and rows from the bottom: CRPIX1 is 639.5 + 1 and CRPIX2 is
  // 720 - 359.5. The matrix is multiplied by 180 / pi, 1e-4 becoming 5.7295779513E-3, and its
  // second column changes sign with the flipped rows, which also turns the zero of CD1_2 into -0.
  // EXPTIME is 40 frames x 0.04 s = 1.6.
  const std::vector<std::string> expected = {
      "CTYPE1  = 'RA---TAN'",
      "CTYPE2  = 'DEC--TAN'",
      "CRVAL1  =        83.8220833333",
      "CRVAL2  =        -5.3911110000",
      "CRPIX1  =             640.5000",
      "CRPIX2  =             360.5000",
      "CD1_1   =     -5.7295779513E-3",
      "CD1_2   =      -0.0000000000E0",
      "CD2_1   =       0.0000000000E0",
      "CD2_2   =     -5.7295779513E-3",
      "DATE-OBS= '2021-03-07T02:17:10.233'",
      "NCOMBINE=                   40",
      "EXPTIME =               1.6000",
      "END",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(card_at(*f, 6 + i), pad(expected[i])) << i;
}

// A lens: the TAN-SIP types, then A and B terms of one odd order, each term of u (u^2 + v^2)^j
// in A paired with the same coefficient on v (u^2 + v^2)^j in B.
TEST(StackFits, LensAsSipTerms) {
  auto f = lib::build_stack_fits(std::vector<float>(1280 * 720), 1280, 720, 40, sample_wcs());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(card_at(*f, 6), pad("CTYPE1  = 'RA---TAN-SIP'"));
  EXPECT_EQ(card_at(*f, 7), pad("CTYPE2  = 'DEC--TAN-SIP'"));
  // Cards 6 to 15 hold two CTYPE, two CRVAL, two CRPIX and four CD cards, so the SIP terms must
  // begin at 16.
  EXPECT_EQ(card_at(*f, 16).substr(0, 8), "A_ORDER ");
  const auto sip = solve::radial_sip(sample_wcs(), 1280, 720);
  ASSERT_TRUE(sip);
  EXPECT_EQ(sip->order % 2, 1);
  ASSERT_EQ(sip->a.size(), sip->b.size());
  // For j = 1, u (u^2 + v^2) gives u^3 and u v^2, powers (3, 0) and (1, 2). Their partners in B
  // are v^3 and u^2 v, powers (0, 3) and (2, 1), hence the search with p and q exchanged.
  for (const auto& t : sip->a) {
    EXPECT_EQ(t.p % 2, 1);
    EXPECT_LE(t.p + t.q, sip->order);
    const auto mirror = std::find_if(sip->b.begin(), sip->b.end(), [&](const auto& m) { return m.p == t.q && m.q == t.p; });
    // This must be an ASSERT, because the next line dereferences mirror.
    ASSERT_NE(mirror, sip->b.end()) << t.p << " " << t.q;
    EXPECT_EQ(mirror->coef, t.coef);
  }
  EXPECT_LT(sip->max_error_px, 0.05);
  solve::WcsLite none = sample_wcs();
  none.k1 = 0;
  EXPECT_FALSE(solve::radial_sip(none, 1280, 720));
}

TEST(StackFits, Refusals) {
  const std::vector<float> img(4 * 3);
  struct Case {
    const char* what;
    solve::WcsLite wcs;
    const char* text;
  };
  // Spoils one value of an otherwise good solution, so that the message can be tied to it. An
  // index of 0 or 1 in the struct is 1 or 2 in the card's name: cd[1][1] is CD2_2.
  auto with = [](auto mutate) {
    solve::WcsLite w = sample_wcs();
    mutate(w);
    return w;
  };
  // The two width cases are finite but overflow the 20 columns of a numeric value: -1e9 with ten
  // decimals and 1e16 with four both take 22 characters.
  const Case cases[] = {
      {"NaN crval", with([](auto& w) { w.crval[0] = std::nan(""); }), "FITS : valeur WCS CRVAL1 non finie"},
      {"infinite cd", with([](auto& w) { w.cd[1][1] = INFINITY; }), "FITS : valeur WCS CD2_2 non finie"},
      {"crpix NaN", with([](auto& w) { w.crpix[1] = NAN; }), "FITS : valeur WCS CRPIX2 non finie"},
      {"crval too wide", with([](auto& w) { w.crval[1] = -1e9; }), "FITS : valeur de CRVAL2 trop longue pour une carte"},
      {"crpix too wide", with([](auto& w) { w.crpix[0] = 1e16; }), "FITS : valeur de CRPIX1 trop longue pour une carte"},
  };
  for (const auto& c : cases) {
    auto r = lib::build_stack_fits(img, 4, 3, 2, c.wcs);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
  auto count = lib::build_stack_fits(img, 4, 3, 10'000'000, std::nullopt);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "FITS : nombre de frames trop grand pour la carte COMMENT");
  EXPECT_TRUE(lib::build_stack_fits(img, 4, 3, 9'999'999, std::nullopt));
  // The buffer holds 12 values and 4 x 4 asks for 16.
  auto size = lib::build_stack_fits(img, 4, 4, 2, std::nullopt);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(), "FITS : dimensions d'image incohérentes");
}

// A 7 x 5 image whose pixel (x, y), y downward, is (x + 10 y) / 100.
std::vector<float> ramp(std::size_t w, std::size_t h) {
  std::vector<float> img(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) img[y * w + x] = static_cast<float>(x + 10 * y) / 100.0f;
  return img;
}

TEST(StackFits, ReadBackByOurReader) {
  const auto img = ramp(7, 5);
  auto f = lib::build_stack_fits(img, 7, 5, 3, sample_wcs());
  ASSERT_TRUE(f);
  auto back = imageio::parse_fits(*f);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 7u);
  EXPECT_EQ(back->height, 5u);
  EXPECT_EQ(back->bitpix, -32);
  // parse_fits stretches the pixels to 0..1 between the lowest and the highest, here 0 and (6 +
  // 40) / 100 = 0.46. The comparison is exact, so the expected value multiplies by the reciprocal;
  // a plain division could round differently.
  const float lo = 0.0f, hi = img.back();
  for (std::size_t i = 0; i < img.size(); ++i)
    EXPECT_EQ(back->pixels[i], std::clamp((img[i] - lo) * (1.0f / (hi - lo)), 0.0f, 1.0f)) << i;
  // First data value is the bottom-left pixel, the last before the padding the top-right one.
  auto be = [&](std::size_t off) {
    std::uint32_t u = 0;
    // FITS stores numbers big-endian: the first byte ends up highest, whatever the host's own byte
    // order.
    for (int k = 0; k < 4; ++k) u = u << 8 | (*f)[off + static_cast<std::size_t>(k)];
    float v;
    std::memcpy(&v, &u, 4);
    return v;
  };
  // Offset 2880 holds as long as the header, SIP terms included, fits one block of 36 cards. The
  // first value is img[28] = 0.40, the 35th img[6] = 0.06.
  EXPECT_EQ(be(2880), img[4 * 7]);
  EXPECT_EQ(be(2880 + 4 * 34), img[6]);
}

bool have_astropy() { return std::system("/usr/bin/python3 -c 'import astropy.io.fits' >/dev/null 2>&1") == 0; }

// Takes the script's whole standard output as one JSON value. A non-zero exit gives {"failed":
// output} instead, so callers must look for that key before they read others.
json astropy_read(const std::string& path) {
  const std::string cmd = "/usr/bin/python3 " HC_SOURCE_DIR "/native/tests/imageio/astropy_read.py '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) return json{{"failed", out}};
  return json::parse(out);
}

TEST(StackFits, AcceptedByAstropy) {
  if (!have_astropy()) GTEST_SKIP() << "python3-astropy is not installed (scripts/deps.sh installs it)";
  const auto dir = std::filesystem::temp_directory_path() / ("hc_fitsw_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto img = ramp(7, 5);
  for (bool with_wcs : {false, true}) {
    auto f = lib::build_stack_fits(img, 7, 5, 21, with_wcs ? std::optional(sample_wcs()) : std::nullopt);
    ASSERT_TRUE(f);
    const auto path = (dir / (with_wcs ? "wcs.fits" : "plain.fits")).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f->data()), static_cast<std::streamsize>(f->size()));
    const json r = astropy_read(path);
    // The message is evaluated only when the assertion fails, so the key is looked up only when it
    // is there; [] on a const json must not meet a missing key.
    ASSERT_FALSE(r.contains("failed")) << r["failed"].get<std::string>();
    EXPECT_EQ(r["hdus"], 1);
    const json& h = r["header"];
    EXPECT_EQ(h["SIMPLE"], true);
    EXPECT_EQ(h["BITPIX"], -32);
    EXPECT_EQ(h["NAXIS1"], 7);
    EXPECT_EQ(h["NAXIS2"], 5);
    ASSERT_EQ(r["comments"].size(), 1u);
    // The keyword field is eight columns wide, so the second of the two spaces after COMMENT
    // belongs to the text.
    EXPECT_EQ(r["comments"][0], " Empilement de 21 frames alignees sur les etoiles (Halvorn Corvada)");
    EXPECT_EQ(h.contains("CTYPE1"), with_wcs);
    if (with_wcs) {
      // The sample's lens (k1 0.02) is written as SIP terms.
      EXPECT_EQ(h["CTYPE1"], "RA---TAN-SIP");
      EXPECT_EQ(h["CTYPE2"], "DEC--TAN-SIP");
      EXPECT_EQ(h["NCOMBINE"], 21);
      EXPECT_DOUBLE_EQ(h["CRVAL1"].get<double>(), 83.8220833333);
      EXPECT_DOUBLE_EQ(h["CRPIX1"].get<double>(), 640.5);
      EXPECT_DOUBLE_EQ(h["CRPIX2"].get<double>(), 5 - 359.5);
      EXPECT_DOUBLE_EQ(h["CD1_1"].get<double>(), -5.7295779513e-3);
      EXPECT_DOUBLE_EQ(h["CD2_2"].get<double>(), -5.7295779513e-3);
      EXPECT_EQ(h["CD1_2"].get<double>(), 0.0);
    }
    // astropy's first data row is the first stored row: the bottom of the image.
    const json& d = r["data"];
    ASSERT_EQ(d.size(), 5u);
    for (std::size_t fr = 0; fr < 5; ++fr)
      for (std::size_t x = 0; x < 7; ++x) EXPECT_EQ(d[fr][x].get<double>(), img[(4 - fr) * 7 + x]) << fr << "," << x;
  }
  std::filesystem::remove_all(dir);
}

// The sky points go through a file beside the FITS one, lens.fits giving lens.json, which the
// shell feeds to the script's input. Error output is merged in, so a failure carries Python's own
// message, and a successful run must print nothing but JSON.
json astropy_place(const std::string& path, const json& sky) {
  const auto in = std::filesystem::path(path).replace_extension(".json").string();
  std::ofstream(in) << sky.dump();
  const std::string cmd = "/usr/bin/python3 " HC_SOURCE_DIR "/native/tests/imageio/astropy_wcs.py '" + path + "' < '" + in + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return json{{"failed", out}};
  return json::parse(out);
}

// A meteor camera's strong barrel, its optical centre off the frame's centre: astropy reads the
// file's SIP lens and puts every sky point where the solution's own mapping puts it, the
// corners included; the file also dates and counts what it combines.
TEST(StackFits, LensPlacedByAstropy) {
  if (!have_astropy()) GTEST_SKIP() << "python3-astropy is not installed (scripts/deps.sh installs it)";
  solve::WcsLite w;
  w.crval = {249.05, -4.45};
  w.crpix = {652.3, 351.8};
  // 0.068 degree per pixel, in radians. The rotation makes all four matrix terms non-zero, so a
  // swapped or wrongly signed one moves the points.
  const double s = 0.068 * 0.017453292519943295, rot = 0.31;
  w.cd = {{{-s * std::cos(rot), s * std::sin(rot)}, {s * std::sin(rot), s * std::cos(rot)}}};
  w.k1 = -0.30;
  w.k2 = 0.094;
  w.r0 = std::hypot(640.0, 360.0);
  const std::size_t width = 1280, height = 720;
  auto f = lib::build_stack_fits(std::vector<float>(width * height), width, height, 201, w,
                                 {.start_unix_ms = 1615083430233.0, .frame_s = 0.04});
  ASSERT_TRUE(f) << f.error();
  const auto dir = std::filesystem::temp_directory_path() / ("hc_fitsl_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "lens.fits").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f->data()), static_cast<std::streamsize>(f->size()));
  std::vector<std::array<double, 2>> pixels;
  // 9 x 5 = 45 points, from 0 to 1279 across and 0 to 719 down, both ends included.
  for (int i = 0; i <= 8; ++i)
    for (int j = 0; j <= 4; ++j) pixels.push_back({i * (width - 1) / 8.0, j * (height - 1) / 4.0});
  json sky = json::array();
  for (const auto& p : pixels) {
    const auto rd = solve::wcs_pixel_to_radec(w, p[0], p[1]);
    sky.push_back({rd.ra, rd.dec});
  }
  const json r = astropy_place(path, sky);
  ASSERT_FALSE(r.contains("failed")) << r["failed"].get<std::string>();
  EXPECT_TRUE(r["has_sip"].get<bool>());
  EXPECT_EQ(r["date_obs"], "2021-03-07T02:17:10.233");
  EXPECT_EQ(r["ncombine"], 201);
  // 201 frames x 0.04 s.
  EXPECT_NEAR(r["exptime"].get<double>(), 8.04, 1e-9);
  double worst = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // 0-based FITS pixel (x, y0) is image pixel (x, height - 1 - y0).
    const double x = r["pixels"][i][0].get<double>();
    const double y = static_cast<double>(height) - 1.0 - r["pixels"][i][1].get<double>();
    const double d = std::hypot(x - pixels[i][0], y - pixels[i][1]);
    worst = std::max(worst, d);
    EXPECT_LT(d, 0.5) << "pixel " << pixels[i][0] << ", " << pixels[i][1];
  }
  const auto sip = solve::radial_sip(w, width, height);
  std::printf("worst astropy placement %.3f px over %zu points (SIP order %d, fit within %.3f px)\n", worst,
              pixels.size(), sip ? sip->order : 0, sip ? sip->max_error_px : 0.0);
  std::filesystem::remove_all(dir);
}

}  // namespace
