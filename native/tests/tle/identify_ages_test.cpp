// An identification judges each set's age once and takes the catalogue's median age from the
// epochs it keeps in order between identifications: its counts and median must be those of
// age_summary at the same instant, whatever the instant and however the epochs fall around it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace identify_ages_test {
namespace {

constexpr double kDayMs = 86'400'000.0;
// 2008-09-20T12:25:39Z, the fixture set's epoch (day 264.51782528 of 2008).
constexpr double kFixtureEpochMs = 1'221'913'539'000.0;

// A catalogue whose sets have the epochs given (days of 2008, fractional), low orbits first and
// then, for every third set, a geostationary one (its age bounds are another class's).
std::string catalogue_text(const std::vector<double>& days) {
  std::string text;
  for (std::size_t i = 0; i < days.size(); ++i) {
    auto s = test_support::tle_set(test_support::padded_number(unsigned(1000 + i)), double(i * 37 % 360) + 0.25,
                                   double(i * 53 % 360) + 0.5);
    char epoch[16];
    std::snprintf(epoch, sizeof epoch, "08%012.8f", days[i]);
    s.line1.replace(18, 14, epoch);
    s.line1 = test_support::with_check_digit(s.line1.substr(0, 68));
    if (i % 3 == 2) {
      s.line2.replace(8, 8, "  0.0500");
      s.line2.replace(26, 7, "0002000");
      s.line2.replace(52, 11, " 1.00270000");
      s.line2 = test_support::with_check_digit(s.line2.substr(0, 68));
    }
    text += "SAT " + std::to_string(i) + "\n" + s.line1 + "\n" + s.line2 + "\n";
  }
  return text;
}

struct Case {
  const char* what;
  std::vector<double> days;
};

TEST(IdentifyAges, CountsAndMedianAsTheCatalogueSummaryAtEveryInstant) {
  const std::vector<Case> cases = {
      {"one set", {264.5}},
      {"two sets", {200.25, 264.5}},
      {"an odd count", {100.0, 150.5, 200.25, 250.75, 264.5}},
      {"an even count with ties", {150.0, 150.0, 200.0, 200.0, 264.5, 264.5}},
      {"epochs spread over the year", {3.5, 30.0, 61.25, 90.0, 120.5, 151.0, 182.75, 213.0, 244.5, 264.51782528, 275.0, 305.0,
                                       335.5, 365.0}},
  };
  // Instants before every epoch, at one, between them and after all, a day's fractions apart.
  const std::vector<double> offsets_d = {-400.0, -120.0, -30.5, -3.0, -0.25, 0.0, 0.25, 2.9, 3.1, 29.9, 30.1, 45.0, 364.0, 366.0, 900.0};
  for (const auto& c : cases) {
    auto cat = tle::parse_tle_text(catalogue_text(c.days), "cache", kFixtureEpochMs);
    ASSERT_TRUE(cat) << c.what;
    ASSERT_EQ(cat->satellites.size(), c.days.size()) << c.what;
    for (const double off : offsets_d) {
      const double t = kFixtureEpochMs + off * kDayMs + 417;
      tle::Context ctx;
      ctx.now_unix_ms = [t] { return std::int64_t(t); };
      const auto got = tle::local_identify(*cat, 48.8, 2.35, t, 123.4, 35.6, 6.0, ctx).ages;
      const auto want = tle::age_summary(*cat, t);
      EXPECT_EQ(got.median_days, want.median_days) << c.what << ", " << off << " d";
      EXPECT_EQ(got.flagged, want.flagged) << c.what << ", " << off << " d";
      EXPECT_EQ(got.left_out, want.left_out) << c.what << ", " << off << " d";
    }
  }
}

// The epochs kept between identifications follow the catalogue: a catalogue whose sets changed
// epochs under the same numbers gets its own median, not the last one's.
TEST(IdentifyAges, AnotherCatalogueThroughTheSameCarryGetsItsOwnMedian) {
  auto first = tle::parse_tle_text(catalogue_text({100.0, 150.0, 200.0}), "cache", kFixtureEpochMs);
  auto second = tle::parse_tle_text(catalogue_text({260.0, 262.0, 264.0}), "cache", kFixtureEpochMs);
  ASSERT_TRUE(first && second);
  second->identify_carry = first->identify_carry;
  const double t = kFixtureEpochMs + 417;
  tle::Context ctx;
  ctx.now_unix_ms = [t] { return std::int64_t(t); };
  const auto a = tle::local_identify(*first, 48.8, 2.35, t, 123.4, 35.6, 6.0, ctx).ages;
  const auto b = tle::local_identify(*second, 48.8, 2.35, t, 123.4, 35.6, 6.0, ctx).ages;
  EXPECT_EQ(a.median_days, tle::age_summary(*first, t).median_days);
  EXPECT_EQ(b.median_days, tle::age_summary(*second, t).median_days);
  EXPECT_NE(a.median_days, b.median_days);
}

}  // namespace
}  // namespace identify_ages_test
