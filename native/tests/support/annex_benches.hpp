// The figures of the investigation report's annex, each measured here on a seeded synthetic
// bench, through the commands as the page calls them where a command exists. The page reads
// them from src/bench_figures.js, which tools/annex_figures writes with the program
// annex_figures; the annex test fails when that file and a fresh run disagree.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace test_support {

// One object per annex row (keys as the page's rows), plus `n_benches`: the number of benches
// behind the figures. Every number is rounded to the decimals the page prints.
nlohmann::json annex_figures();

// The text of src/bench_figures.js for these figures.
std::string annex_figures_file(const nlohmann::json& figures);

}  // namespace test_support
