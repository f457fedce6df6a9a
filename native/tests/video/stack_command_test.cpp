// video_finalize and the stack commands through the dispatcher: the texts before any session
// and without a stack, the products from 2 aligned frames on, the analysis label and its
// unclamped threshold, the FITS file's sizes, cards and data order, the export path rules, a
// link at the name and a failed write keeping the old file, and the reply images.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <string>

#include "imageio/imageio.hpp"
#include "lib/commands.hpp"
#include "lib_files/user_home.hpp"
#include "support/dispatch_call.hpp"
#include "video/video.hpp"

namespace {

namespace fs = std::filesystem;
using lib::json;
using test_support::call;

// A session of w x h in the slot whose stack holds n_used frames; pixel (x, y) of the mean is
// (x + 3 y) mod 256 grey levels, and the maximum 255 - that.
std::shared_ptr<video::VideoSession> stacked(lib::AppState& state, std::size_t w, std::size_t h, std::uint32_t n_used,
                                             bool with_stack = true) {
  // The session is opened through the real command, so the slot owns it just as in use, and a
  // second call replaces the session of the first.
  auto o = call(state, "video_begin", {{"width", w}, {"height", h}, {"forceCpu", true}, {"stack", with_stack}});
  EXPECT_TRUE(o.ok) << o.error;
  // The fields below are filled while the slot is locked. The guard goes at the return, so the
  // commands a test calls next can take the slot, and the returned pointer shares the session with
  // it.
  auto g = state.video.lock();
  EXPECT_TRUE(g.ok());
  auto s = **g;
  if (!with_stack) return s;
  auto& st = *s->stack;
  // The counts are set by hand and no frame is pushed, so the session's own frame count stays at
  // 0. The tests rely on this for the first pushed frame and for the FITS header without a frame
  // time.
  st.n_used = n_used;
  st.n_skipped = 2;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      const float v = static_cast<float>((x + 3 * y) % 256);
      // Sum and count are set so that their quotient is exactly v. For pixel (5, 2) and 12 frames,
      // v is 11, the sum 132, the mean 11 again and the maximum 244.
      st.count[i] = n_used;
      st.sum[i] = v * static_cast<float>(n_used);
      st.max[i] = static_cast<std::uint8_t>(255 - static_cast<int>(v));
    }
  return s;
}

std::string decode_base64(const std::string& b64) {
  // Four characters give three bytes, with three bytes of slack. EVP_DecodeBlock also counts the
  // bytes that '=' padding stands for, so the result can end in up to two extra zeros; the tests
  // therefore compare only bytes near the start. A refused input gives -1 and ends as an empty
  // string.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

TEST(StackCommands, BeforeAnySessionAndWithoutAStack) {
  auto state = test_support::fresh_state();
  for (const char* c : {"video_finalize", "video_stack_result", "analyze_stacked"})
    EXPECT_EQ(call(*state, c, json::object()).error, "Aucune session vidéo") << c;
  // This path lies outside the user folders, yet the answer is about the session, and further down
  // about the stack: both are checked before the path is looked at.
  EXPECT_EQ(call(*state, "export_stack_fits", {{"path", "/tmp/x.fits"}}).error, "Aucune session vidéo");

  for (bool with_stack : {false, true}) {
    stacked(*state, 64, 64, 1, with_stack);  // one aligned frame is no stack either
    auto r = call(*state, "video_stack_result", json::object());
    ASSERT_TRUE(r.ok) << r.error;
    // Having no stack is a normal answer for this command, with available false and a reason,
    // while the two commands below treat it as an error.
    EXPECT_EQ(r.reply.value,
              (json{{"available", false}, {"reason", "empilement non activé ou trop peu de frames alignées"}}));
    EXPECT_EQ(call(*state, "analyze_stacked", json::object()).error,
              "Pas d'empilement disponible — active-le avant l'analyse vidéo");
    EXPECT_EQ(call(*state, "export_stack_fits", {{"path", "/tmp/x.fits"}}).error, "empilement indisponible");
  }
}

TEST(StackCommands, ThePoisonedSlotAnswersItsText) {
  auto state = test_support::fresh_state();
  stacked(*state, 64, 64, 3);
  // Unwinding through a held guard is what poisons the slot. The guard is moved into a local of
  // the try block so that the exception destroys it; stacked lets its guard go by a plain return,
  // which leaves the slot usable.
  try {
    auto g = state->video.lock();
    auto guard = std::move(*g);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* c : {"video_finalize", "video_stack_result", "analyze_stacked"})
    EXPECT_EQ(call(*state, c, json::object()).error, "état interne verrouillé — relance Corvada") << c;
}

TEST(StackCommands, FinalizeLeavesTheSessionAndItsStack) {
  auto state = test_support::fresh_state();
  // The pointer is kept because it shares the session in the slot: a frame pushed through the
  // dispatcher must show up in s->frames.
  auto s = stacked(*state, 64, 64, 12);
  auto f = call(*state, "video_finalize", json::object());
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.reply.value["stack"], (json{{"available", true}, {"n_skipped", 2}, {"n_used", 12}}));
  EXPECT_EQ(call(*state, "video_finalize", json::object()).reply.value, f.reply.value);  // served again
  auto r = call(*state, "video_stack_result", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.reply.value["available"].get<bool>());
  // A frame after finalize continues the same session.
  lib::Invocation inv;
  inv.command = "video_push_frame";
  // The frame travels as raw bytes, one per pixel (64 x 64 = 4096), so its time has to go in a
  // header, as text.
  inv.payload.is_bytes = true;
  inv.payload.bytes.assign(64 * 64, 20);
  inv.headers = {{"t-ms", "40"}};
  EXPECT_TRUE(test_support::dispatch(*state, std::move(inv)).ok);
  EXPECT_EQ(s->frames, 1u);
  // The next begin replaces it: no stack now.
  stacked(*state, 64, 64, 0, false);
  EXPECT_FALSE(call(*state, "video_stack_result", json::object()).reply.value["available"].get<bool>());
}

TEST(StackCommands, TheReportShowsTheBeginArguments) {
  const struct {
    json fov, stack;
    // The session holds the angle as a float, so the expected value is the float 33.3f widened to
    // double; the double 33.3 would not compare equal. 5 and 200 are clamped to 10 and 150, and
    // null gives the default of 65.
    double fov_deg;
    bool has_stack;
  } cases[] = {{5, nullptr, 10, false}, {200, false, 150, false}, {nullptr, true, 65, true}, {33.3, true, 33.3f, true}};
  auto state = test_support::fresh_state();
  for (const auto& c : cases) {
    json args = {{"width", 64}, {"height", 64}, {"forceCpu", true}, {"fovDeg", c.fov}};
    // A null here means the argument is left out altogether, which must give no stack, whereas a
    // null fovDeg is really sent as null.
    if (!c.stack.is_null()) args["stack"] = c.stack;
    ASSERT_TRUE(call(*state, "video_begin", args).ok);
    const json r = call(*state, "video_finalize", json::object()).reply.value;
    EXPECT_EQ(r["fov_deg"].get<double>(), c.fov_deg) << args.dump();
    EXPECT_EQ(r["fov_deg_estimate"].get<double>(), c.fov_deg);
    EXPECT_EQ(r["stack"].is_object(), c.has_stack) << args.dump();
    EXPECT_EQ(r["engine"], "cpu");
  }
  // A begin that fails on its size leaves the previous session, still able to finalize.
  EXPECT_FALSE(call(*state, "video_begin", {{"width", 63}, {"height", 200}}).ok);
  // The session still there is that of the last case, hence 33.3f.
  EXPECT_EQ(call(*state, "video_finalize", json::object()).reply.value["fov_deg"].get<double>(), 33.3f);
}

TEST(StackCommands, StackResultFromTwoFrames) {
  auto state = test_support::fresh_state();
  // Two is the smallest count that makes a stack; the test before any stack covers one. The width
  // and height differ, so swapping them would fail the checks.
  for (std::uint32_t n : {2u, 9u}) {
    stacked(*state, 80, 64, n);
    auto r = call(*state, "video_stack_result", json::object());
    ASSERT_TRUE(r.ok) << r.error;
    const json& v = r.reply.value;
    EXPECT_TRUE(v["available"].get<bool>());
    EXPECT_EQ(v["width"], 80);
    EXPECT_EQ(v["height"], 64);
    EXPECT_EQ(v["n_used"], n);
    EXPECT_EQ(v["n_skipped"], 2);
    for (const char* k : {"mean_png", "max_png"}) EXPECT_EQ(decode_base64(v[k]).substr(0, 8), kPngSignature) << k;
    EXPECT_EQ(v["note"], "Image profonde = moyenne des frames alignées sur les étoiles (le bruit chute en racine du "
                         "nombre de frames). Traînées = maximum par pixel (les objets mobiles y dessinent leur chemin "
                         "complet).");
    // With a stack present, the call gets as far as the path check, and the empty path is what is
    // refused.
    EXPECT_EQ(call(*state, "export_stack_fits", {{"path", ""}}).error, "chemin FITS invalide");
  }
}

TEST(StackCommands, AnalyzeStackedLabelAndThreshold) {
  auto state = test_support::fresh_state();
  stacked(*state, 128, 96, 12);
  auto r = call(*state, "analyze_stacked", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply.value["source"], "Empilement vidéo (12 frames alignées)");
  EXPECT_EQ(r.reply.value["stacked_from"], (json{{"n_frames", 12}}));
  EXPECT_EQ(r.reply.value["params"]["k_sigma"], 5.0);
  EXPECT_EQ(r.reply.value["params"]["psf_fwhm"], 2.5);
  auto low = call(*state, "analyze_stacked", {{"kSigma", 1}, {"psfFwhm", 0.5}});
  ASSERT_TRUE(low.ok) << low.error;
  EXPECT_EQ(low.reply.value["params"]["k_sigma"], 1.0);  // not clamped
  EXPECT_EQ(low.reply.value["params"]["psf_fwhm"], 0.5);
  EXPECT_EQ(call(*state, "analyze_stacked", {{"kSigma", "x"}}).ok, false);
}

TEST(StackCommands, AnalyzeStackedWaitsForTheEngineWithoutHoldingTheVideoSlot) {
  auto state = test_support::fresh_state();
  stacked(*state, 64, 64, 4);
  // Holding the engine here forces the analysis to stop at the point where it needs it, after it
  // has read the stack.
  auto engine = state->engine.lock();
  ASSERT_TRUE(engine.ok());
  auto analysis = std::async(std::launch::async, [&] { return call(*state, "analyze_stacked", json::object()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the analysis now waits for the engine
  auto video_free = std::async(std::launch::async, [&] { return state->video.lock().ok(); });
  // The answer is taken before the engine is released. If the analysis did hold the slot, the wait
  // would end after 5 seconds with false, and the release would then let both threads finish, so
  // the test fails instead of hanging.
  const bool free = video_free.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  engine->release();
  EXPECT_TRUE(free) << "analyze_stacked held the video slot while it waited for the engine";
  EXPECT_TRUE(video_free.get());
  EXPECT_TRUE(analysis.get().ok);
}

TEST(PngReply, SizeCheckAndImage) {
  // A 4 x 3 image needs 12 bytes: 10 are refused, 12 fit exactly, and 20 are accepted as well,
  // since only a buffer that is too short is an error.
  const lib::Bytes ten(10, 7), twelve(12, 7), more(20, 7);
  EXPECT_EQ(lib::encode_png_reply(ten, 4, 3).error(), "dimensions d'image incohérentes");
  for (const auto* b : {&twelve, &more}) {
    auto r = lib::encode_png_reply(*b, 4, 3);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size() % 4, 0u);
    // The size fields start at byte 16, after the 8-byte signature, the chunk's 4-byte length and
    // its 4-byte type.
    const std::string png = decode_base64(*r);
    EXPECT_EQ(png.substr(0, 8), kPngSignature);
    // IHDR: width 4, height 3, bit depth 8, colour type 0.
    EXPECT_EQ(png.substr(16, 10), std::string("\0\0\0\x04\0\0\0\x03\x08\x00", 10));
  }
  // Computed in 32 bits, this product would wrap to 0 and the empty buffer would pass as large
  // enough.
  auto big = lib::encode_png_reply({}, 0x10000, 0x10000);  // 2^32 pixels from an empty buffer
  EXPECT_EQ(big.error(), "dimensions d'image incohérentes");
  // Zero pixels do agree with an empty buffer, so the size check passes and the refusal comes from
  // the PNG encoder, as the prefix shows.
  auto empty = lib::encode_png_reply({}, 0, 3);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("png : ", 0), 0u);
}

// Gives each test its own application state, along with the home and outside folders of the base
// class, so a session or file of one test is not seen by the next.
class StackExport : public files_test::UserHome {
 protected:
  lib::Outcome exp(const json& args) { return call(*state_, "export_stack_fits", args); }
  std::unique_ptr<lib::AppState> state_ = test_support::fresh_state();
};

// Walks the header in 80-byte cards and returns the first one that starts with key, or an empty
// string if there is none. The match is on the prefix alone, so a key that begins another key
// finds whichever comes first.
std::string card(const std::string& header, const std::string& key) {
  for (std::size_t i = 0; i + 80 <= header.size(); i += 80)
    if (header.compare(i, key.size(), key) == 0) return header.substr(i, 80);
  return "";
}

float be_float(const std::string& b, std::size_t at) {
  std::uint32_t u = 0;
  // FITS stores floats with the high byte first: 3F 80 00 00 gives 1.0 on any host. Without the
  // unsigned cast, a byte of 0x80 or more would be sign-extended and overwrite the bits already
  // gathered.
  for (int k = 0; k < 4; ++k) u = (u << 8) | static_cast<unsigned char>(b[at + k]);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// astropy's strictest check, when Debian's python3-astropy is installed.
void astropy_verifies(const fs::path& file) {
  if (std::system("/usr/bin/python3 -c 'import astropy' 2>/dev/null") != 0) {
    std::fprintf(stderr, "python3-astropy is not installed: the astropy check of %s is skipped\n", file.c_str());
    return;
  }
  const std::string cmd = "/usr/bin/python3 -c \"import sys; from astropy.io import fits; "
                          "h = fits.open(sys.argv[1]); h.verify('exception')\" '" + file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << file;
}

TEST_F(StackExport, SizesCardsAndDataOrder) {
  // A FITS file is made of 2880-byte blocks. 1280 x 720 x 4 is exactly 1280 blocks, so only the
  // header is added. 640 x 480 x 4 = 1,228,800 fills 426.67 blocks, is padded to 427, and comes to
  // 1,232,640 with the header.
  const struct {
    std::size_t w, h;
    std::uint64_t bytes;
  } cases[] = {{1280, 720, 3'689'280}, {640, 480, 1'232'640}};
  for (const auto& c : cases) {
    stacked(*state_, c.w, c.h, 12);
    const std::string path = home("Documents/s.fits").string();
    auto o = exp({{"path", path}});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.reply.value, (json{{"bytes", c.bytes}, {"n_used", 12}, {"ok", true}, {"path", path}, {"wcs_embedded", false}}));
    const std::string b = files_test::read_file(path);
    ASSERT_EQ(b.size(), c.bytes);
    const std::string header = b.substr(0, 2880);
    EXPECT_EQ(card(header, "CTYPE1"), "");
    // No frame was pushed: the count of combined frames, but no frame time for an EXPTIME.
    EXPECT_EQ(header.substr(6 * 80, 30), "NCOMBINE=                   12");
    EXPECT_EQ(header.substr(7 * 80, 3), "END");
    // FITS rows run from the bottom up. At 1280 x 720 the first value is 3 x 719 mod 256 = 109,
    // over 255, and the last is 1279 mod 256 = 255, so 1.0.
    const std::size_t data = c.w * c.h * 4;
    EXPECT_EQ(b.find_first_not_of('\0', 2880 + data), std::string::npos);  // the padding is zeros
    // First value: bottom-left (0, h - 1); last: top-right (w - 1, 0).
    EXPECT_EQ(be_float(b, 2880), static_cast<float>((3 * (c.h - 1)) % 256) / 255.0f);
    EXPECT_EQ(be_float(b, 2880 + data - 4), static_cast<float>((c.w - 1) % 256) / 255.0f);
    auto back = imageio::read_fits(path);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
    astropy_verifies(path);
  }
}

TEST_F(StackExport, WcsCards) {
  stacked(*state_, 1280, 720, 12);
  const std::string path = home("Pictures/w.fit").string();
  // The matrix is in radians per pixel and the cards in degrees: 1e-4 becomes 5.7295779513E-3.
  // Turning the rows over negates the second column, so CD2_2 turns negative and CD1_2 becomes a
  // negative zero. FITS counts pixels from 1, which moves 639.5 to 640.5.
  const json wcs = {{"crval", {10.5, -20.25}}, {"crpix", {639.5, 359.5}}, {"cd", {{-1e-4, 0.0}, {0.0, 1e-4}}},
                    {"k1", 0.0}, {"r0", 1.0}};
  auto o = exp({{"path", path}, {"wcs", wcs}, {"t0UnixMs", 1615083430233.0}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_TRUE(o.reply.value["wcs_embedded"].get<bool>());
  const std::string h = files_test::read_file(path).substr(0, 2880);
  auto value = [&](const char* k) {
    const std::string c = card(h, k);
    // The value field follows the 8-character key and the two characters "= ", and is 20 wide.
    return c.substr(10, 20);
  };
  EXPECT_EQ(value("CRPIX1"), "            640.5000");
  EXPECT_EQ(value("CRPIX2"), "            360.5000");
  EXPECT_EQ(value("CD1_1"), "    -5.7295779513E-3");
  EXPECT_EQ(value("CD1_2"), "     -0.0000000000E0");
  EXPECT_EQ(value("CD2_1"), "      0.0000000000E0");
  EXPECT_EQ(value("CD2_2"), "    -5.7295779513E-3");
  EXPECT_EQ(card(h, "CTYPE1").substr(0, 20), "CTYPE1  = 'RA---TAN'");
  EXPECT_EQ(card(h, "DATE-OBS").substr(0, 35), "DATE-OBS= '2021-03-07T02:17:10.233'");
  astropy_verifies(path);
}

TEST_F(StackExport, PathRules) {
  stacked(*state_, 64, 64, 3);
  const struct {
    std::string path;
    std::string error;  // empty: written
  } cases[] = {
      {"", "chemin FITS invalide"},
      {"/", "chemin FITS invalide"},
      {home("Documents/").string(), "chemin FITS invalide"},
      {"bare.fits", "Cannot access path: "},
      {outside("x.fits").string(), "Le dossier doit être sous Desktop, Documents, Downloads, Images ou Vidéos"},
      {home("Documents/missing/x.fits").string(), "Cannot access path: "},
      {home("Documents/a.fit").string(), ""},
      {home("Documents/no_extension").string(), ""},
      {home("Videos/a.txt").string(), ""},
  };
  for (const auto& c : cases) {
    auto o = exp({{"path", c.path}});
    if (c.error.empty()) {
      ASSERT_TRUE(o.ok) << c.path << ": " << o.error;
      EXPECT_EQ(o.reply.value["path"], c.path);
      // 64 x 64 x 4 = 16,384 bytes of data take six blocks, after one block of header.
      EXPECT_EQ(fs::file_size(c.path), 2880u + 2880u * 6);
    } else {
      // The expected text is compared as a prefix, because some errors go on with a detail of
      // their own.
      EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << c.path << ": " << o.error;
    }
  }
  EXPECT_FALSE(fs::exists(outside("x.fits")));
  EXPECT_EQ(exp({{"path", 5}}).ok, false);
  EXPECT_EQ(exp({{"path", home("Documents/b.fits").string()}, {"wcs", "x"}}).ok, false);
  EXPECT_FALSE(fs::exists(home("Documents/b.fits")));
}

TEST_F(StackExport, ALinkAtTheNameIsRefused) {
  stacked(*state_, 64, 64, 3);
  // A link at the name pointing outside the user folders: refused, the target untouched.
  files_test::write_file(outside("victim"), "keep");
  fs::create_symlink(outside("victim"), home("Documents/link.fits"));
  auto o = exp({{"path", home("Documents/link.fits").string()}});
  ASSERT_FALSE(o.ok);
  // The link sits in an allowed folder, so the path rules let it through and the refusal comes
  // from the write step, as the prefix shows.
  EXPECT_EQ(o.error.rfind("écriture : ", 0), 0u) << o.error;
  EXPECT_EQ(files_test::read_file(outside("victim")), "keep");
  EXPECT_TRUE(fs::is_symlink(home("Documents/link.fits")));
}

TEST_F(StackExport, AFailedWriteKeepsTheOldFile) {
  stacked(*state_, 64, 64, 3);
  // Files limited to 4 KiB for this process: the 19 KiB export fails part-way (EFBIG).
  const fs::path old = home("Downloads/old.fits");
  files_test::write_file(old, "old contents");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the size limit raises SIGXFSZ, which by default kills the process; ignored, it lets
  // the write return an error.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard one stays, because a process without privileges could
  // not raise it again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is checked only after the limit and the signal handler are restored, since a
  // failing ASSERT returns at once and would leave both in place for later tests.
  auto o = exp({{"path", old.string()}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error.rfind("écriture : ", 0), 0u) << o.error;
  EXPECT_EQ(files_test::read_file(old), "old contents");
  EXPECT_EQ(std::distance(fs::directory_iterator(home("Downloads")), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(StackExport, RefusalsOfTheFitsWriterWriteNothing) {
  stacked(*state_, 64, 64, 3);
  const std::string path = home("Documents/far.fits").string();
  // The reference pixel of 1e30 is a well-formed number, so the arguments are accepted and it is
  // the FITS writer that refuses, before a file appears at the path.
  const json wcs = {{"crval", {10.5, -20.25}}, {"crpix", {1e30, 1.0}}, {"cd", {{-1e-4, 0.0}, {0.0, 1e-4}}},
                    {"k1", 0.0}, {"r0", 1.0}};
  auto o = exp({{"path", path}, {"wcs", wcs}});
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error.rfind("FITS : ", 0), 0u) << o.error;
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
