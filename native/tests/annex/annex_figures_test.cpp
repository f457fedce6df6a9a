// The investigation report's annex prints only what the benches measure: the committed figures
// file the page reads must be exactly what a fresh run of the benches writes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/annex_benches.hpp"

namespace {

using nlohmann::json;

const char* const kFile = HC_SOURCE_DIR "/src/bench_figures.js";

// The object after "BENCH_FIGURES = " up to the closing "};".
json committed_figures(std::string& text) {
  std::ifstream in(kFile, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  const auto from = text.find("BENCH_FIGURES = ");
  const auto to = text.rfind("};");
  if (from == std::string::npos || to == std::string::npos || to < from) return json();
  return json::parse(text.substr(from + 16, to + 1 - (from + 16)), nullptr, false);
}

// Figures of the fisheye fields: the solver's parallel search may stop at another of the equally
// good star triangles, which moves a fisheye solution slightly from run to run; these figures
// agree when they are this close (the annex prints the committed ones).
const struct {
  const char* pointer;
  double tolerance;
} kLoose[] = {{"/anchor/fisheye/worst_centre_arcmin", 0.5},
              {"/anchor/fisheye/worst_scale_pct", 0.03},
              {"/anchor/fisheye/worst_azel_deg", 0.05}};

}  // namespace

TEST(AnnexFigures, TheCommittedFileIsWhatTheBenchesMeasure) {
  std::string text;
  const json committed = committed_figures(text);
  ASSERT_TRUE(committed.is_object()) << kFile << " holds no figures object";
  const json measured = test_support::annex_figures();
  json agreed = committed;
  for (const auto& l : kLoose) {
    const json::json_pointer p(l.pointer);
    ASSERT_TRUE(committed.contains(p) && committed[p].is_number()) << l.pointer;
    EXPECT_NEAR(committed[p].get<double>(), measured[p].get<double>(), l.tolerance) << l.pointer;
    agreed[p] = measured[p];
  }
  for (const auto& [row, figures] : measured.items())
    EXPECT_EQ(agreed.value(row, json()), figures)
        << "row " << row << " differs: run tools/annex_figures/run.sh and review the annex texts";
  for (const auto& [row, figures] : committed.items()) EXPECT_TRUE(measured.contains(row)) << "no bench for row " << row;
  // The file is the writer's own text of its figures, not edited by hand.
  EXPECT_EQ(text, test_support::annex_figures_file(committed));
  // The annex sentence counts one bench per row.
  int rows = 0;
  for (const auto& [row, figures] : measured.items()) rows += figures.is_object();
  EXPECT_EQ(measured["n_benches"], rows);
}
