// The published verification cases: every state line of the file, by the single propagation,
// by the batch over times and by one mixed batch of every satellite and time, and the seven
// failures of the file at the times where the published run stops.
#include <cstdio>
#include <cstring>
#include <map>

#include "sgp4/verification.hpp"

namespace {

using namespace sgp4_test;

struct Failure {
  std::uint64_t number;
  int run;   // 1 for the first set of that number in the file, 2 for the second
  double t;  // minutes; NaN: the initialisation fails
  int code;
};

const Failure kFailures[] = {
    {22312, 1, 494.2028672, 1}, {28350, 1, 1560.0, 1},    {28872, 1, 55.0, 6},         {29141, 1, 440.0, 6},
    {33333, 1, 25.0, 4},        {20413, 2, 1844345.0, 6}, {33334, 1, std::nan(""), 3},
};

bool same_bits(const sgp4::State& a, const sgp4::State& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Worst {
  double r = 0, v = 0;
  std::string at_r, at_v;
  void take(double dr, double dv, const std::string& where) {
    if (dr > r) r = dr, at_r = where;
    if (dv > v) v = dv, at_v = where;
  }
};

// Compares one verification file; failures come from the table or from the file's own
// "error" lines. Counts the state lines checked.
void check_file(const char* tle, const char* out, const Failure* table, std::size_t table_size, Worst& worst,
                Worst& worst_long_resonance, std::size_t& lines_checked) {
  const std::vector<Case> cases = read_cases(data_path(tle));
  const std::vector<Block> blocks = read_blocks(data_path(out));
  EXPECT_EQ(cases.size(), blocks.size());
  lines_checked = 0;
  std::vector<sgp4::Constants> mixed;
  std::vector<double> mixed_t;
  std::vector<sgp4::State> mixed_expect;
  std::map<std::uint64_t, int> runs;
  for (std::size_t k = 0; k < cases.size() && k < blocks.size(); ++k) {
    const Case& c = cases[k];
    const Block& b = blocks[k];
    const int run = ++runs[c.set.catalogue_number];
    const std::string label = std::to_string(c.set.catalogue_number) + (run > 1 ? " (run 2)" : "");
    SCOPED_TRACE(label);
    EXPECT_EQ(b.number, c.set.catalogue_number);
    std::vector<Expected> lines = b.lines;
    const Failure* fail = nullptr;
    for (std::size_t i = 0; i < table_size; ++i)
      if (table[i].number == c.set.catalogue_number && table[i].run == run) fail = &table[i];
    Failure from_file{};
    if (!lines.empty() && lines.back().failed) {
      from_file = {c.set.catalogue_number, run, lines.back().t, lines.back().code};
      fail = &from_file;
      lines.pop_back();
    }

    const auto init = sgp4::initialise(c.set);
    if (fail && std::isnan(fail->t)) {
      EXPECT_EQ(init.code, fail->code);
      lines_checked += lines.size();  // the stale epoch line printed after the failure
      continue;
    }
    if (fail && fail->t == 0.0) {
      EXPECT_EQ(init.code, fail->code);
      continue;
    }
    ASSERT_TRUE(init.ok()) << init.text();
    const std::vector<double> times = schedule(c);
    sgp4::States batch;
    sgp4::propagate_times(init.value, times, batch);
    const bool long_run = c.set.catalogue_number == 20413 && run == 2;

    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Expected& e = lines[i];
      ASSERT_LT(i, times.size());
      EXPECT_NEAR(times[i], e.t, 1e-6);
      const auto s = sgp4::propagate(init.value, times[i]);
      ASSERT_TRUE(s.ok()) << "t " << times[i] << ": " << s.text();
      double dr = 0, dv = 0;
      for (int j = 0; j < 3; ++j) {
        dr = std::max(dr, std::fabs(s.value.r[j] - e.s[j]));
        dv = std::max(dv, std::fabs(s.value.v[j] - e.s[3 + j]));
      }
      EXPECT_LE(dr, 1e-6) << "t " << e.t;
      EXPECT_LE(dv, 1e-9) << "t " << e.t;
      (long_run ? worst_long_resonance : worst).take(dr, dv, label + " t " + std::to_string(e.t));
      EXPECT_EQ(batch.code[i], sgp4::kOk);
      EXPECT_TRUE(same_bits(batch.at(i), s.value)) << "t " << e.t;
      mixed.push_back(init.value);
      mixed_t.push_back(times[i]);
      mixed_expect.push_back(s.value);
      ++lines_checked;
    }
    if (fail) {
      // The published run stops at the first failure, after the last printed time.
      ASSERT_LT(lines.size(), times.size());
      EXPECT_NEAR(times[lines.size()], fail->t, 1e-6);
      EXPECT_EQ(sgp4::propagate(init.value, times[lines.size()]).code, fail->code);
      EXPECT_EQ(batch.code[lines.size()], fail->code);
    } else {
      EXPECT_EQ(lines.size(), times.size());
    }
  }

  // Every satellite at every time in one batch: near-Earth and deep-space sets mixed.
  const sgp4::Batch all = sgp4::make_batch(mixed);
  sgp4::States got;
  sgp4::propagate_batch(all, mixed_t, got);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < mixed.size(); ++i)
    if (got.code[i] != sgp4::kOk || !same_bits(got.at(i), mixed_expect[i])) ++differ;
  EXPECT_EQ(differ, 0u);
}

TEST(Sgp4Published, EveryStateLineAndFailureByBothPaths) {
  Worst worst, long_run;
  std::size_t n = 0;
  check_file("SGP4-VER.TLE", "tcppver.out", kFailures, std::size(kFailures), worst, long_run, n);
  EXPECT_EQ(n, 667u);
  // The file prints 8 and 9 decimals: a faithful implementation stays within that rounding,
  // except far out in the long resonance integration.
  EXPECT_LE(worst.r, 5.1e-9) << worst.at_r;
  EXPECT_LE(worst.v, 5.1e-10) << worst.at_v;
  EXPECT_LE(long_run.r, 5e-7) << long_run.at_r;
  std::printf("published: worst %.3g km (%s), %.3g km/s (%s); 20413 run 2: %.3g km, %.3g km/s\n", worst.r,
              worst.at_r.c_str(), worst.v, worst.at_v.c_str(), long_run.r, long_run.v);
}

TEST(Sgp4Published, OracleFixture) {
  Worst worst, unused;
  std::size_t n = 0;
  check_file("extra.tle", "extra.out", nullptr, 0, worst, unused, n);
  EXPECT_GT(n, 1000u);
  std::printf("extra fixture: %zu lines, worst %.3g km (%s), %.3g km/s (%s)\n", n, worst.r, worst.at_r.c_str(), worst.v,
              worst.at_v.c_str());
}

}  // namespace
