// Entry checks, preview size and stage timing of the analysis entry.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <cmath>
#include <limits>

#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"

namespace entry_test {

namespace {

using pipeline::AnalysisParams;

// The length is held apart from width and height so that a case can claim a huge frame while the
// test allocates next to nothing.
struct RefusalCase {
  std::uint64_t w, h;
  std::size_t len;
  const char* text;
};

TEST(AnalyzeFrameEntry, RefusesWithItsTexts) {
  const std::uint64_t big = std::uint64_t{1} << 32;
  // The cases also pin the order of the checks. 10 x 0 with five values is refused as empty rather
  // than as a length mismatch, and 20000 x 7000 with one value is refused for its size first. The
  // megapixel figure is cut, not rounded: 130000001 pixels read as 130, and 2^64 pixels,
  // 18446744073709.55 Mpx, read as ...709.
  const RefusalCase cases[] = {
      {0, 10, 0, "Image vide"},
      {10, 0, 5, "Image vide"},
      {130000001, 1, 1, "Image trop grande (130 Mpx, max 130 Mpx)"},
      {20000, 7000, 1, "Image trop grande (140 Mpx, max 130 Mpx)"},
      // 2^32 x 2^32 wraps to 0 in 64 bits; the real product is 18446744073709 Mpx.
      {big, big, 0, "Image trop grande (18446744073709 Mpx, max 130 Mpx)"},
      // (2^63 + 1) x 2 wraps to 2: a two-value frame must not pass.
      {(std::uint64_t{1} << 63) + 1, 2, 2, "Image trop grande (18446744073709 Mpx, max 130 Mpx)"},
      {10, 10, 99, "Image incohérente : 99 valeurs pour 10 × 10 pixels"},
      {10, 10, 101, "Image incohérente : 101 valeurs pour 10 × 10 pixels"},
  };
  for (const auto& c : cases) {
    std::vector<float> frame(c.len, 0.1f);
    auto r = pipeline::analyze_frame(frame, c.w, c.h, "t", nullptr, AnalysisParams{});
    // The assertion ends the test here, because error() may only be read from a result that holds
    // one.
    ASSERT_FALSE(r.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(r.error(), c.text) << c.w << "x" << c.h;
  }
}

TEST(AnalyzeFrameEntry, RefusesAZeroTile) {
  // Sixteen values fit 4 x 4, so the size checks have nothing to refuse and the tile is the only
  // cause left.
  std::vector<float> frame(16, 0.1f);
  AnalysisParams p;
  p.tile = 0;
  auto r = pipeline::analyze_frame(frame, 4, 4, "t", nullptr, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Taille de tuile nulle");
}

TEST(AnalyzeFrameEntry, TileWiderThanAnyFrameIsOneTile) {
  std::vector<float> frame(16, 0.1f);
  AnalysisParams p;
  // With the usual (w + tile - 1) / tile, 4 + (2^64 - 1) - 1 wraps to 2, and 2 divided by the tile
  // gives 0 tiles instead of 1.
  p.tile = UINT64_MAX;  // the rounded-up tile count must not wrap to zero tiles
  auto r = pipeline::analyze_frame(frame, 4, 4, "t", nullptr, p);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto j = lib::report_to_json(*r);
  EXPECT_EQ(j["sky"]["tiles_x"], 1u);
  EXPECT_EQ(j["sky"]["tiles_y"], 1u);
  EXPECT_EQ(j["sky"]["tile_mean"].size(), 1u);
}

TEST(AnalyzeFrameEntry, SmallFrameGivesCpuReportWithTheEightStages) {
  std::vector<float> frame(80 * 60, 0.05f);
  AnalysisParams p;
  // Forcing the CPU makes the engine label and the stage names below independent of the machine
  // that runs the test.
  p.force_cpu = true;
  auto r = pipeline::analyze_frame(frame, 80, 60, "label", nullptr, p);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto j = lib::report_to_json(*r);
  EXPECT_EQ(j["engine"]["kind"], "cpu");
  EXPECT_EQ(j["engine"]["label"], "CPU multi-thread (oneTBB)");
  const char* names[] = {"Fond de ciel (tuiles σ-clip)", "Soustraction du fond", "Filtrage adapté (PSF)",
                         "Carte SNR + segmentation",    "Histogramme",          "Previews CPU",
                         "Extraction de sources",       "Rapport + previews"};
  // The count must hold before the loop indexes the stages; the loop then fixes their order as
  // well as their names.
  ASSERT_EQ(j["engine"]["stages"].size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(j["engine"]["stages"][i]["name"], names[i]);
  EXPECT_TRUE(j["verdict"]["notes"].empty());
  EXPECT_EQ(j["source"], "label");
}

// In a re-executed child: a 130 Mpx frame, then an address-space limit that leaves room for no
// working map.
void analyze_under_memory_limit() {
  // 13000 x 10000 is exactly 130000000 pixels, the largest frame the size check lets through, so
  // the refusal has to come from memory. One float map of that size takes 520 MB, about twice the
  // 256 MiB of headroom granted below.
  const std::uint64_t w = 13000, h = 10000;
  std::vector<float> frame(w * h, 0.1f);
  std::vector<float> small(64 * 64, 0.1f);
  (void)pipeline::analyze_frame(small, 64, 64, "t", nullptr, AnalysisParams{});  // workers started
  // The first field of statm is the whole mapped size in pages. Measuring it after both frames
  // exist and the workers run means the limit counts them as already paid for.
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = pages * 4096 + (std::uint64_t{256} << 20);
  setrlimit(RLIMIT_AS, &lim);
  auto r = pipeline::analyze_frame(frame, w, h, "t", nullptr, AnalysisParams{});
  const bool ok = !r.ok() && r.error() == "Mémoire insuffisante pour analyser l'image (13000 × 10000)";
  // The exit code is all the parent sees of the outcome. _Exit also skips static destructors and
  // exit handlers, which would otherwise run under the tight limit.
  std::_Exit(ok ? 0 : 1);
}

TEST(AnalyzeFrameEntry, OutOfMemoryBecomesAnErrorText) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // bare fork, which matters once earlier tests have started worker threads. The memory limit dies
  // with the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(analyze_under_memory_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(PreviewSize, LongerSideAtMost1600) {
  // 4000 x 100 shrinks by 0.4 to 1600 x 40. 100000 x 1 would leave 0.016 of a row, so the shorter
  // side is held at 1. Frames already within 1600 keep their size and are not enlarged.
  struct C {
    std::uint64_t w, h, pw, ph;
  } cases[] = {{3200, 2100, 1600, 1050}, {4000, 100, 1600, 40}, {100000, 1, 1600, 1},
               {1600, 1600, 1600, 1600}, {64, 64, 64, 64},     {1, 1, 1, 1}};
  for (const auto& c : cases) {
    const auto p = pipeline::preview_size(c.w, c.h);
    EXPECT_EQ(p.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.ph) << c.w << "x" << c.h;
  }
}

TEST(StageTiming, JsonRoundsToHundredthsInSingleAndNullsNonFinite) {
  std::vector<pipeline::StageTiming> st = {{"a", 3.14159f}, {"b", std::numeric_limits<float>::infinity()}};
  const auto j = lib::stages_to_json(st);
  ASSERT_EQ(j.size(), 2u);
  // The expected value is 3.14f widened to double, about 3.1400001, and not the double 3.14: the
  // rounding ends in single precision and the comparison is exact.
  EXPECT_EQ(j[0]["ms"].get<double>(), static_cast<double>(3.14f));
  EXPECT_EQ(j[0]["name"], "a");
  EXPECT_TRUE(j[1]["ms"].is_null());
  EXPECT_EQ(j[0].dump().rfind("{\"ms\"", 0), 0u);  // "ms" before "name"
}

TEST(StageTiming, MarkStageAppendsAndRestartsTheClock) {
  std::vector<pipeline::StageTiming> st;
  // Setting the clock 5 ms back gives a known minimum duration without sleeping.
  pipeline::StageClock clock = std::chrono::steady_clock::now() - std::chrono::milliseconds(5);
  const auto before = clock;
  pipeline::mark_stage("x", st, clock);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].name, "x");
  EXPECT_GE(st[0].ms, 5.0f);
  // The clock is changed through the caller's variable, so the next stage is timed from the end of
  // this one.
  EXPECT_GT(clock, before);
}

}  // namespace

}  // namespace entry_test
