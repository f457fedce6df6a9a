// The still-image and engine commands through the dispatcher: argument clamps and defaults,
// labels and added keys, the FITS/decoder choice by extension, the failure texts, the engine
// status texts on a machine without an NVIDIA driver, and the test-frame size clamps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/dispatch.hpp"
#include "imageio/png_fixture.hpp"
#include "support/dispatch_call.hpp"
#include "platform/cuda_loader.hpp"

namespace {

using lib::json;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using test_support::call;
using test_support::fresh_state;

// A grey 8-bit PNG of 64 round stars of FWHM 1.5 px on a sky of 30 grey levels with
// a level or two of noise, on a regular grid (no two close enough to touch).
Bytes sharp_stars_png(std::uint32_t w, std::uint32_t h) {
  std::vector<float> v(static_cast<std::size_t>(w) * h, 30.0f);
  // The multiplied index gives 0 to 4, less 2, so the sky runs from 28 to 32. It is noise without
  // a random generator: each run draws the same picture.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] += static_cast<float>((i * 2654435761u >> 13) % 5) - 2.0f;
  // The width at half maximum of a Gaussian is 2.3548 times its sigma, so 1.5 px gives a sigma of
  // about 0.64 px.
  const float s = 1.5f / 2.3548f;
  for (std::uint32_t gy = 0; gy < 8; ++gy)
    for (std::uint32_t gx = 0; gx < 8; ++gx) {
      // One star in the middle of each of 8 by 8 cells, 60 by 50 px for a 480 by 400 image. The
      // small shifts put the centres at different places within a pixel, so the stars are not all
      // sampled alike.
      const float cx = (static_cast<float>(gx) + 0.5f) * static_cast<float>(w) / 8.0f + 0.3f * static_cast<float>(gy % 3);
      const float cy = (static_cast<float>(gy) + 0.5f) * static_cast<float>(h) / 8.0f + 0.2f * static_cast<float>(gx % 4);
      // Peaks add 120 to 160 to a sky of at most 32, so the brightest stays below 255 and no star
      // is flattened by clipping.
      const float amp = 120.0f + 10.0f * static_cast<float>((gx + gy) % 5);
      // Five pixels is more than seven sigmas, so nothing visible is cut off. Indices are not
      // checked: half a cell has to exceed 5 px plus the shift, as 30 and 25 do here.
      for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) {
          const int x = static_cast<int>(cx) + dx, y = static_cast<int>(cy) + dy;
          const float rx = static_cast<float>(x) - cx, ry = static_cast<float>(y) - cy;
          v[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] += amp * std::exp(-(rx * rx + ry * ry) / (2 * s * s));
        }
    }
  Bytes raw(v.size());
  // lround returns long, which is why the clamp bounds are long as well; std::clamp needs a single
  // type.
  for (std::size_t i = 0; i < v.size(); ++i) raw[i] = static_cast<std::uint8_t>(std::clamp(std::lround(v[i]), 0L, 255L));
  return lib_image_test::png(w, h, SPNG_COLOR_TYPE_GRAYSCALE, 8, raw);
}

// A grey 8-bit PNG with a faint gradient and a few bright dots.
Bytes sky_png(std::uint32_t w, std::uint32_t h) {
  Bytes raw(static_cast<std::size_t>(w) * h);
  // Levels 20 to 24 in a repeating pattern, so the background is not perfectly flat.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) raw[y * w + x] = static_cast<std::uint8_t>(20 + (x * 7 + y * 13) % 5);
  // Four single-pixel dots at fifths of the width and height: in a 96 by 80 image they are at
  // (19,16), (38,32), (57,48) and (76,64).
  for (std::uint32_t k = 1; k < 5; ++k) raw[(k * h / 5) * w + k * w / 5] = 250;
  return lib_image_test::png(w, h, SPNG_COLOR_TYPE_GRAYSCALE, 8, raw);
}

Bytes small_jpeg() {
  tjhandle tj = tjInitCompress();
  const std::uint8_t px[4] = {10, 200, 30, 40};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px, 2, 0, 2, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 90, 0);
  // Copied out first, because the buffer was allocated by the JPEG library and must be given back
  // with tjFree.
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A FITS file of these header cards and data bytes, each part padded to whole blocks.
Bytes fits_file(std::initializer_list<const char*> cards, const Bytes& data) {
  std::string h;
  for (const char* c : cards) {
    std::string card = c;
    // A FITS card is exactly 80 characters, padded with spaces.
    card.resize(80, ' ');
    h += card;
  }
  // One header block of 2880 bytes holds 36 cards. The header is padded with spaces and the data
  // below with zeros, up to 5760 in total; resize would cut anything longer, so callers must stay
  // within one block each.
  h.resize(2880, ' ');
  Bytes f(h.begin(), h.end());
  f.insert(f.end(), data.begin(), data.end());
  f.resize(5760, 0);
  return f;
}

// A 2 x 2 BITPIX 8 FITS file.
Bytes small_fits() {
  return fits_file({"SIMPLE  =                    T", "BITPIX  =                    8", "NAXIS   =                    2",
                    "NAXIS1  =                    2", "NAXIS2  =                    2", "END"},
                   {1, 2, 3, 4});
}

// A 2 x 1 BITPIX -32 FITS file of the given big-endian single samples.
Bytes float_fits(std::uint32_t a, std::uint32_t b) {
  Bytes data;
  for (std::uint32_t v : {a, b})
    for (int k = 3; k >= 0; --k) data.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  return fits_file({"SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    2",
                    "NAXIS1  =                    2", "NAXIS2  =                    1", "END"},
                   data);
}

// Gives each test a home folder of its own under the temporary directory and a new application
// state, so the commands meet neither the user's files nor what an earlier test left behind.
class StillCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs running at the same time out of each other's
    // folder.
    home_ = fs::temp_directory_path() / ("hc_still_" + std::to_string(::getpid()));
    fs::create_directories(home_ / "Pictures");
    fs::create_directories(home_ / ".config");
    // The three variables are saved before the first one is changed; saved later, they would be
    // restored to the test's values.
    keep("HOME");
    keep("USERPROFILE");
    keep("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    // Built after the variables are redirected, so whatever it reads from them points into the
    // temporary home.
    state_ = fresh_state();
  }
  void TearDown() override {
    // An empty optional means the variable did not exist, and it is removed again rather than set
    // to an empty text.
    for (auto& [k, v] : saved_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    fs::remove_all(home_);
  }
  void keep(const char* k) {
    const char* v = std::getenv(k);
    // Copied into a string because a later setenv may invalidate the pointer getenv returned.
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::string put(const std::string& name, const Bytes& bytes) {
    const fs::path p = home_ / "Pictures" / name;
    // The stream is a temporary, so it is closed at the end of this statement and the file is
    // complete before its path is used.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  lib::Outcome run(const std::string& name, json args) { return call(*state_, name, std::move(args)); }

  fs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<lib::AppState> state_;
};

TEST_F(StillCommands, RealImageClampsAndLabels) {
  put("sky.png", sky_png(96, 80));
  // A path that is not canonical (doubled separator): report "path" and "source" keep it.
  const std::string path = (home_ / "Pictures").string() + "//sky.png";
  struct Case {
    json k_sigma, psf_fwhm;
    double k_used, psf_used;
  };
  // Both values are held to a range: kSigma 0.9 becomes 2 and 20 becomes 12, psfFwhm 0.5 becomes 1
  // and 13 becomes 12. Left out, they are 5 and 3. This image has just four one-pixel dots, and
  // the default width stays 3 for it.
  const Case cases[] = {
      {0.9, 0.5, 2.0, 1.0},
      {20, 13, 12.0, 12.0},
      {nullptr, nullptr, 5.0, 3.0},
      {4.5, 3, 4.5, 3.0},
  };
  for (const auto& c : cases) {
    json args = {{"path", path}, {"forceCpu", nullptr}};
    // A null in the table means that the key is left out. forceCpu, in contrast, is sent as an
    // explicit null, which must be accepted like an absent value.
    if (!c.k_sigma.is_null()) args["kSigma"] = c.k_sigma;
    if (!c.psf_fwhm.is_null()) args["psfFwhm"] = c.psf_fwhm;
    auto o = run("analyze_real_image", args);
    ASSERT_TRUE(o.ok) << o.error;
    const json& r = o.reply.value;
    EXPECT_EQ(r["params"]["k_sigma"].get<double>(), c.k_used);
    EXPECT_EQ(r["params"]["psf_fwhm"].get<double>(), c.psf_used);
    EXPECT_EQ(r["path"], path);
    EXPECT_EQ(r["source"], path);
    EXPECT_EQ(r["width"], 96);
    EXPECT_EQ(r["height"], 80);
    EXPECT_FALSE(r.contains("demo"));
  }
}

// A photo analysed at the page's default width (psfFwhm absent or 3) is filtered at the width of
// its own stars, here 1.5 px; a width the caller chose is kept, and the demo sky keeps the width
// it is given.
TEST_F(StillCommands, ThePhotoFilterFollowsItsStarsAtTheDefaultWidth) {
  const std::string path = put("sharp.png", sharp_stars_png(480, 400));
  struct Case {
    json psf_fwhm;
    double low, high;  // the width used
  } cases[] = {{nullptr, 1.4, 1.7}, {3, 1.4, 1.7}, {2.5, 2.5, 2.5}, {4, 4.0, 4.0}};
  // Where low and high are equal, the two comparisons demand that exact width; 1.4 to 1.7 leaves
  // room for measuring 1.5 px stars on whole grey levels.
  for (const auto& c : cases) {
    json args = {{"path", path}, {"forceCpu", true}};
    if (!c.psf_fwhm.is_null()) args["psfFwhm"] = c.psf_fwhm;
    SCOPED_TRACE(args.dump());
    auto o = run("analyze_real_image", args);
    ASSERT_TRUE(o.ok) << o.error;
    const double used = o.reply.value["params"]["psf_fwhm"].get<double>();
    EXPECT_GE(used, c.low);
    EXPECT_LE(used, c.high);
    // At least 60 of the 64 drawn stars have to be counted, so a filter width in range is not
    // enough if stars get lost.
    EXPECT_GE(o.reply.value["counts"]["ponctuelle"].get<int>(), 60);
  }
  auto o = run("analyze_demo_sky", {{"forceCpu", true}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.reply.value["params"]["psf_fwhm"].get<double>(), 3.0);
}

// A FITS image without a single finite sample has nothing to analyse: a text, not a report.
TEST_F(StillCommands, AFitsWithoutAFinitePixelIsRefusedWithAText) {
  // Raw IEEE 754 single-precision bits, since float_fits writes the samples byte by byte. NaN
  // beside 1.0 is accepted: one finite sample is enough.
  constexpr std::uint32_t kNan = 0x7fc00000, kInf = 0x7f800000, kMinusInf = 0xff800000, kOne = 0x3f800000;
  struct Case {
    const char* name;
    std::uint32_t a, b;
    bool refused;
  } cases[] = {{"nan.fits", kNan, kNan, true}, {"inf.fits", kInf, kMinusInf, true}, {"mixed.fits", kNan, kOne, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run("analyze_real_image", {{"path", put(c.name, float_fits(c.a, c.b))}, {"forceCpu", true}});
    EXPECT_EQ(o.ok, !c.refused) << o.error;
    if (c.refused) EXPECT_EQ(o.error, "FITS : aucun pixel fini (image vide ou entièrement masquée)");
  }
}

TEST_F(StillCommands, AFileOfNoByteIsEmptyNotDamaged) {
  // The two readers word the same condition differently: the decoder's text names the path, the
  // FITS text does not.
  const std::string png = put("vide.png", Bytes());
  auto o = run("analyze_real_image", {{"path", png}});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "Failed to load image " + png + ": fichier vide (0 octet)");
  o = run("analyze_real_image", {{"path", put("vide.fits", Bytes())}});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "FITS : fichier vide (0 octet)");
}

TEST_F(StillCommands, ExtensionChoosesReaderOrDecoder) {
  // Valid JPEG bytes under a .png name: the extension picks the decoder and the content does not
  // override it. Only the start of the text is compared, as the rest is the decoder's own reason.
  const std::string fake_png = put("photo.png", small_jpeg());
  auto o = run("analyze_real_image", {{"path", fake_png}});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error.rfind("Failed to load image " + fake_png + ": ", 0), 0u) << o.error;

  // 100 bytes is less than a single 2880-byte header block.
  const std::string short_fit = put("short.fit", Bytes(100, ' '));
  o = run("analyze_real_image", {{"path", short_fit}});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "FITS : fichier trop court");

  // The extension is matched without regard to case, and .fts below is read as FITS too.
  const std::string upper = put("M31.FITS", small_fits());
  o = run("analyze_real_image", {{"path", upper}, {"forceCpu", true}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.reply.value["width"], 2);
  EXPECT_EQ(o.reply.value["engine"]["kind"], "cpu");

  const std::string fts = put("m.fts", small_fits());
  EXPECT_TRUE(run("analyze_real_image", {{"path", fts}}).ok);
  // The reverse case: sound FITS content named .tif goes to the image decoder and fails there.
  const std::string tif = put("t.tif", small_fits());
  o = run("analyze_real_image", {{"path", tif}});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error.rfind("Failed to load image " + tif + ": ", 0), 0u) << o.error;
}

TEST_F(StillCommands, RefusalsBeforeAnyFile) {
  struct Case {
    json args;
    std::string text;
  };
  // The paths name no file the test creates, yet each text is about the arguments or the
  // extension, which shows that these checks come before any attempt to open the file.
  const Case cases[] = {
      {json::object(), "command analyze_real_image missing required key path"},
      {{{"path", 5}}, "invalid args `path` for command `analyze_real_image`: invalid type: integer `5`, expected a string"},
      {{{"path", "/x/a.gif"}}, "Formats acceptés : PNG, JPG, TIFF, BMP, WEBP, FITS"},
      {{{"path", "/x/a"}}, "Image path must have an extension"},
      {{{"path", "/x/a.png"}, {"kSigma", "5"}},
       "invalid args `kSigma` for command `analyze_real_image`: invalid type: string \"5\", expected f32"},
  };
  for (const auto& c : cases) {
    auto o = run("analyze_real_image", c.args);
    ASSERT_FALSE(o.ok) << c.args.dump();
    EXPECT_EQ(o.error, c.text) << c.args.dump();
  }
}

TEST_F(StillCommands, DemoSky) {
  auto o = run("analyze_demo_sky", {{"forceCpu", true}});
  ASSERT_TRUE(o.ok) << o.error;
  const json& r = o.reply.value;
  EXPECT_EQ(r["source"], "Ciel d'exemple (satellite) — synthétique");
  EXPECT_EQ(r["width"], 3200);
  EXPECT_EQ(r["height"], 2100);
  EXPECT_EQ(r["demo"], true);
  EXPECT_FALSE(r.contains("path"));
  EXPECT_EQ(r["params"]["k_sigma"].get<double>(), 5.0);

  // The threshold limits of the photo command hold here too: 1 is raised to 2. The chosen variant
  // appears in the label.
  o = run("analyze_demo_sky", {{"variant", "brume"}, {"kSigma", 1}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.reply.value["source"], "Ciel d'exemple (brume) — synthétique");
  EXPECT_EQ(o.reply.value["params"]["k_sigma"].get<double>(), 2.0);
}

TEST_F(StillCommands, AQuizSkyNamesNoVariantAndDiffersFromTheExampleSky) {
  auto example = run("analyze_demo_sky", {{"variant", "calme"}, {"forceCpu", true}});
  // The two calls differ in quiz alone. The label must not give away calme, and the picture and
  // the first source's position must change too, or the answer could be recognised from the
  // example sky.
  auto quiz = run("analyze_demo_sky", {{"variant", "calme"}, {"forceCpu", true}, {"quiz", true}});
  ASSERT_TRUE(example.ok && quiz.ok) << example.error << quiz.error;
  EXPECT_EQ(quiz.reply.value["source"], "Ciel mystère — synthétique");
  EXPECT_NE(quiz.reply.value["preview"]["png"], example.reply.value["preview"]["png"]);
  EXPECT_NE(quiz.reply.value["sources"][0]["x"], example.reply.value["sources"][0]["x"]);
}

// Marks the engine slot failed, as a holder that threw would.
void poison_engine(lib::AppState& state) {
  try {
    // The guard is destroyed while the exception unwinds, which marks the slot. The exception is
    // caught here so the test can go on and meet kStateLockedText at the next lock.
    auto g = state.engine.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(StillCommands, FrameLoadedBeforeTheEngineIsTaken) {
  poison_engine(*state_);
  const std::string fake_png = put("photo.png", small_jpeg());
  // With the engine already failed, a load error can be reported only if the file is read first.
  // The sound image below gets past loading and then meets the lock.
  auto o = run("analyze_real_image", {{"path", fake_png}});
  EXPECT_EQ(o.error.rfind("Failed to load image ", 0), 0u) << o.error;
  const std::string good = put("good.png", sky_png(64, 64));
  EXPECT_EQ(run("analyze_real_image", {{"path", good}}).error, lib::kStateLockedText);
  EXPECT_EQ(run("analyze_demo_sky", json::object()).error, lib::kStateLockedText);
}

TEST(EngineCommands, LockedEngine) {
  // A state of its own, so the failed engine does not reach the other engine tests.
  auto state = fresh_state();
  poison_engine(*state);
  // The length check runs before the engine is taken; a sound frame then meets the lock.
  EXPECT_EQ(call(*state, "analyze_sky_frame",
                 {{"frame", std::vector<float>(3, 0.0f)}, {"width", 2}, {"height", 2}, {"threshold", 5}})
                .error,
            "frame incohérente : 3 valeurs pour 2 × 2 pixels");
  EXPECT_EQ(call(*state, "analyze_sky_frame",
                 {{"frame", std::vector<float>(4, 0.0f)}, {"width", 2}, {"height", 2}, {"threshold", 5}})
                .error,
            lib::kStateLockedText);
  EXPECT_EQ(call(*state, "init_cuda", json::object()).error, lib::kStateLockedText);
  EXPECT_EQ(call(*state, "generate_test_frame_and_analyze", {{"width", 64}, {"height", 64}, {"injectAnomaly", false}}).error,
            lib::kStateLockedText);
  // The driver probe takes no lock.
  EXPECT_TRUE(call(*state, "get_cuda_status", json::object()).ok);
}

bool driver_absent() { return !platform::cuda::driver(); }

TEST(EngineCommands, StatusWithoutDriver) {
  // The texts below hold for a machine without the driver, so the test is skipped elsewhere
  // instead of failing.
  if (!driver_absent()) GTEST_SKIP() << "an NVIDIA driver is installed";
  auto state = fresh_state();
  auto status = call(*state, "get_cuda_status", json::object());
  ASSERT_TRUE(status.ok);
  const std::string text = status.reply.value.get<std::string>();
  EXPECT_EQ(text.rfind("CUDA error: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("CUDA error: ").size());
  // Asked twice, because a first attempt that found no GPU must not turn the second into an error
  // or another text.
  for (int i = 0; i < 2; ++i) {
    auto init = call(*state, "init_cuda", json::object());
    ASSERT_TRUE(init.ok);
    EXPECT_EQ(init.reply.value, "Lumivard en mode CPU multi-thread (GPU indisponible ou désactivé)");
  }
}

TEST(EngineCommands, SkyFrame) {
  auto state = fresh_state();
  auto o = call(*state, "analyze_sky_frame",
                {{"frame", std::vector<float>(64 * 64, 0.0f)}, {"width", 64}, {"height", 64}, {"threshold", 1.5}});
  ASSERT_TRUE(o.ok) << o.error;
  // A frame of equal values has no spread and no sources: the zeros and the empty list are the
  // whole reply, with no division by zero showing through as null.
  EXPECT_EQ(o.reply.value, json::parse("[0.0, 0, 0.0, []]"));

  struct Case {
    json args;
    std::string text;
  };
  // 4294967296 squared is 2 to the 64th, which wraps to 0 in 64 bits and would match the empty
  // frame, so the size check has to notice the overflow. For 0 by 7 the lengths do agree, and the
  // separate empty-image check answers. A missing threshold is reported before the frame length is
  // compared.
  const Case cases[] = {
      {{{"frame", std::vector<float>(10, 0.0f)}, {"width", 4}, {"height", 3}, {"threshold", 5}},
       "frame incohérente : 10 valeurs pour 4 × 3 pixels"},
      {{{"frame", json::array()}, {"width", 4294967296ull}, {"height", 4294967296ull}, {"threshold", 5}},
       "frame incohérente : 0 valeurs pour 4294967296 × 4294967296 pixels"},
      {{{"frame", json::array()}, {"width", 0}, {"height", 7}, {"threshold", 5}}, "Image vide"},
      {{{"frame", json::array()}, {"width", 4}, {"height", 3}}, "command analyze_sky_frame missing required key threshold"},
      {{{"frame", json::array()}, {"width", 640.5}, {"height", 3}, {"threshold", 5}},
       "invalid args `width` for command `analyze_sky_frame`: invalid type: floating point `640.5`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = call(*state, "analyze_sky_frame", c.args);
    ASSERT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.error, c.text);
  }
}

TEST(EngineCommands, TestFrameClampsAndLabels) {
  auto state = fresh_state();
  struct Case {
    json args;
    std::uint64_t w, h;
    double k;
    const char* source;
  };
  // Sizes are brought into range rather than refused: 10 becomes 64, 99999 becomes 2400 high and
  // 5000 becomes 3200 wide. The threshold follows the same rule, 1 to 2 and 30 to 12, and null
  // counts as absent, giving 5. injectAnomaly chooses between the satellite and the calm sky.
  const Case cases[] = {
      {{{"width", 10}, {"height", 99999}, {"injectAnomaly", false}}, 64, 2400, 5.0, "Ciel d'exemple (calme)"},
      {{{"width", 5000}, {"height", 64}, {"injectAnomaly", true}, {"threshold", 1}}, 3200, 64, 2.0,
       "Ciel d'exemple (satellite)"},
      {{{"width", 100}, {"height", 70}, {"injectAnomaly", false}, {"threshold", nullptr}}, 100, 70, 5.0,
       "Ciel d'exemple (calme)"},
      {{{"width", 100}, {"height", 70}, {"injectAnomaly", true}, {"threshold", 30}}, 100, 70, 12.0,
       "Ciel d'exemple (satellite)"},
  };
  for (const auto& c : cases) {
    auto o = call(*state, "generate_test_frame_and_analyze", c.args);
    ASSERT_TRUE(o.ok) << o.error;
    const json& r = o.reply.value;
    EXPECT_EQ(r["width"], c.w) << c.args.dump();
    EXPECT_EQ(r["height"], c.h) << c.args.dump();
    EXPECT_EQ(r["params"]["k_sigma"].get<double>(), c.k) << c.args.dump();
    EXPECT_EQ(r["source"], c.source);
    EXPECT_EQ(r["anomaly_injected"], c.args["injectAnomaly"]);
  }
}

}  // namespace
