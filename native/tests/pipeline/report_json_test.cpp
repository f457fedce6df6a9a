// The analysis as its readers take it: the solver's sources and the four values of
// analyze_sky_frame are those the JSON report shows, and an analysis without previews differs
// from the full one only by its images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/engine_lock.hpp"
#include "lib/report_json.hpp"
#include "pipeline/pipeline.hpp"
#include "support/dispatch_call.hpp"

namespace {

using lib::json;

// The report text with the clock readings taken out.
json without_times(json r) {
  // The argument is a copy, so the caller's report keeps its times; setting the readings to 0
  // leaves the stages' number and names in the comparison.
  r["processing_time_ms"] = 0;
  r["engine"]["total_ms"] = 0;
  for (auto& s : r["engine"]["stages"]) s["ms"] = 0;
  return r;
}

TEST(ReportSolverSources, AreTheListedStarsAndReviewsTheReportShows) {
  struct C {
    const char* variant;
    std::uint64_t max_sources, max_crops;
  } cases[] = {{"candidat", 30, 5}, {"satellite", 400, 0}, {"calme", 1, 1}};
  // The caps on listed sources are 30, 400 and 1. The solver must get what is left after the cap,
  // so the expected list is rebuilt from the report's JSON and not from r->sources.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const auto sky = pipeline::generate_demo_sky(640, 480, c.variant);
    const pipeline::AnalysisParams p{.max_sources = c.max_sources, .max_crops = c.max_crops, .force_cpu = true};
    auto r = pipeline::analyze_frame(sky, 640, 480, "t", nullptr, p);
    ASSERT_TRUE(r.ok()) << r.error();
    const json report = lib::report_to_json(*r);
    std::vector<solve::SourceIn> shown;
    for (const auto& s : report["sources"]) {
      const std::string cls = s["class"];
      // Only these two classes go to the solver; trails, extended sources and hot pixels stand in
      // the report but not in its list.
      if (cls != "ponctuelle" && cls != "a_revoir") continue;
      shown.push_back({s.value("x", 0.0), s.value("y", 0.0), s.value("flux", 0.0), s.value("id", 0u), cls});
    }
    const auto got = lib::report_solver_sources(*r);
    ASSERT_EQ(got.size(), shown.size());
    // Two empty lists would pass the loop below, so at least one source is required.
    EXPECT_GT(got.size(), 0u);
    EXPECT_EQ(report["sources"].size(), std::min<std::size_t>(r->sources.size(), c.max_sources));
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].x, shown[i].x) << i;
      EXPECT_EQ(got[i].y, shown[i].y) << i;
      EXPECT_EQ(got[i].flux, shown[i].flux) << i;
      EXPECT_EQ(got[i].id, shown[i].id) << i;
      EXPECT_EQ(got[i].class_key, shown[i].class_key) << i;
    }
  }
}

TEST(AnalysisWithoutPreviews, DiffersOnlyByTheImages) {
  const auto sky = pipeline::generate_demo_sky(900, 700, "candidat");
  pipeline::AnalysisParams p{.max_crops = 6, .force_cpu = true};
  auto full = pipeline::analyze_frame(sky, 900, 700, "t", nullptr, p);
  // Nothing but this flag changes between the two runs. The crops are not among the images it
  // drops: the expected report keeps its crop_png texts, so the bare one must hold the same.
  p.previews = false;
  auto bare = pipeline::analyze_frame(sky, 900, 700, "t", nullptr, p);
  ASSERT_TRUE(full.ok() && bare.ok());
  EXPECT_TRUE(bare->preview.png.empty());
  EXPECT_TRUE(bare->snr_preview.png.empty());
  EXPECT_TRUE(bare->thumbnail.empty());
  json expected = without_times(lib::report_to_json(*full));
  // The full report must hold its images first: were they empty there too, blanking them below
  // would change nothing and the comparison would prove nothing about the flag.
  ASSERT_FALSE(expected["preview"]["png"].get<std::string>().empty());
  ASSERT_FALSE(expected["snr_preview"]["png"].get<std::string>().empty());
  ASSERT_FALSE(expected["preview_luma"].empty());
  ASSERT_FALSE(expected["sources"][0]["crop_png"].get<std::string>().empty());
  expected["preview"]["png"] = "";
  expected["snr_preview"]["png"] = "";
  expected["preview_luma"] = json::array();
  EXPECT_TRUE(without_times(lib::report_to_json(*bare)) == expected);  // not printed: megabytes
}

TEST(AnalyzeSkyFrame, RepliesTheReportsScoreHotPixelsAndDetections) {
  auto state = test_support::fresh_state();
  const auto sky = pipeline::generate_demo_sky(320, 240, "satellite");
  json frame = json::array();
  for (float v : sky) frame.push_back(v);
  // The threshold becomes k_sigma only from 2 up and is held to 12: 1 gives 5, 3 stays 3 and 20
  // gives 12.
  for (float threshold : {1.0f, 3.0f, 20.0f}) {
    SCOPED_TRACE(threshold);
    // The command's parameters, with the previews its reply does not show.
    const pipeline::AnalysisParams p{.tile = 64, .max_sources = 64, .max_crops = 0,
                                     .k_sigma = threshold >= 2.0f ? std::min(threshold, 12.0f) : 5.0f,
                                     .psf_fwhm = 3.0f};
    json report;
    {
      // The lock lives only in this block, so the engine is given back before the command is
      // called on the same state.
      auto engine = lib::lock_engine(*state, false);
      ASSERT_TRUE(engine.ok());
      auto r = pipeline::analyze_frame(sky, 320, 240, "frame", (*engine)->get(), p);
      ASSERT_TRUE(r.ok()) << r.error();
      report = lib::report_to_json(*r);
    }
    json detections = json::array();
    for (const auto& d : report["detections"]) detections.push_back(static_cast<std::int32_t>(d.get<std::int64_t>()));
    // A score that is not a number is expected as 0. The value is narrowed to float first, so that
    // the exact comparison is made in single precision; the reply repeats it in first and third
    // place.
    const float score = report["anomaly_score"].is_number() ? report["anomaly_score"].get<float>() : 0.0f;
    const json expected = json::array({score, report["hot_pixels"].get<std::int32_t>(), score, detections});
    auto o = test_support::call(*state, "analyze_sky_frame",
                                {{"frame", frame}, {"width", 320}, {"height", 240}, {"threshold", threshold}});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.reply.value, expected);
    EXPECT_FALSE(detections.empty());
  }
}

}  // namespace
