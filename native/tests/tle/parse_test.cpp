// The element-set parser: which lines form a set, names, the first set of a number, the four
// failure texts, check digits, and the published verification file.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>

#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace {

using test_support::named_set;
using test_support::tle_set;

// One input and its outcome. An empty list of names stands for a failure, and only then is the
// error text compared, so a successful case can leave it out.
struct ParseCase {
  const char* what;
  std::string text;
  std::vector<std::string> names;  // expected satellites, in order; empty: a failure
  std::string error = "";
};

// A set without a name line, which the parser must name by its number.
std::string two(std::string_view number) {
  const auto s = tle_set(number);
  return s.line1 + "\n" + s.line2 + "\n";
}

std::vector<ParseCase> parse_cases() {
  const auto iss = tle_set("25544");
  const auto other = tle_set("11111", 10.0, 20.0);
  std::string bad1 = iss.line1;
  // Moves the check digit on by one, with 9 going to 0. It stays a digit and is wrong for certain,
  // while the rest of the line is untouched. Index 68 is column 69.
  bad1[68] = bad1[68] == '9' ? '0' : char(bad1[68] + 1);
  std::string bad2 = iss.line2;
  bad2[68] = bad2[68] == '9' ? '0' : char(bad2[68] + 1);
  return {
      {"three-line set keeps its name", "ISS (ZARYA)\n" + iss.line1 + "\n" + iss.line2 + "\n", {"ISS (ZARYA)"}},
      {"two-line set is named by its number", two("25544"), {"NORAD 25544"}},
      {"leading spaces of the number are trimmed", two("    5"), {"NORAD 5"}},
      {"CelesTrak name with a leading zero", "0 VANGUARD 1\n" + two("00005"), {"0 VANGUARD 1"}},
      {"CR, leading and trailing spaces", "  ISS (ZARYA)  \r\n   " + iss.line1 + "   \r\n\t" + iss.line2 + " \r\n", {"ISS (ZARYA)"}},
      {"a line 1 of 72 characters is cut to 69", iss.line1 + "XYZ\n" + iss.line2 + "\n", {"NORAD 25544"}},
      {"a line 2 of 68 characters gets a blank check digit", iss.line1 + "\n" + iss.line2.substr(0, 68) + "\n", {"NORAD 25544"}},
      {"first set of a number wins across groups",
       named_set("ISS (VISUAL)", "25544") + named_set("ISS (STATIONS)", "25544") + two("11111"),
       {"ISS (VISUAL)", "NORAD 11111"}},
      {"comments, blank lines and stray lines between sets",
       "# visual\n\nstray words\n" + two("25544") + "# between\n   \nOTHER\n" + other.line1 + "\n" + other.line2,
       {"stray words", "OTHER"}},
      {"name, line 1 and a line that is not line 2: skipped one by one",
       "LOST\n" + iss.line1 + "\n3 not a line two\n", {}, "aucun TLE reconnu (lignes 1/2 attendues)"},
      {"a line 1 followed by line 2 is never a name", iss.line1 + "\n" + iss.line2 + "\n" + other.line1 + "\n" + other.line2,
       {"NORAD 25544", "NORAD 11111"}},
      {"a refused set among good ones is silent", bad1 + "\n" + iss.line2 + "\n" + two("11111"), {"NORAD 11111"}},
      {"blank check digits pass", iss.line1.substr(0, 68) + " \n" + iss.line2.substr(0, 68) + " \n", {"NORAD 25544"}},
      {"empty text", "", {}, "fichier TLE vide"},
      {"comments only", "# one\n#two\n  \r\n", {}, "fichier TLE vide"},
      {"prose", "Bonjour,\nle service est en maintenance.\n", {}, "aucun TLE reconnu (lignes 1/2 attendues)"},
      {"line 1 check digit wrong", bad1 + "\n" + iss.line2, {}, "TLE illisibles : TLE 25544 : somme de contrôle fausse (ligne 1)"},
      {"line 2 check digit wrong", iss.line1 + "\n" + bad2, {}, "TLE illisibles : TLE 25544 : somme de contrôle fausse (ligne 2)"},
  };
}

TEST(TleParse, EdgeCasesAsOneTable) {
  for (const auto& c : parse_cases()) {
    auto cat = tle::parse_tle_text(c.text, "import", 42.0);
    if (c.names.empty()) {
      ASSERT_FALSE(cat) << c.what;
      EXPECT_EQ(cat.error(), c.error) << c.what;
      // A failure holds no catalogue, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(cat) << c.what << ": " << cat.error();
    std::vector<std::string> names;
    for (const auto& s : cat->satellites) names.push_back(s.name);
    // Comparing the whole list checks the order and the count too, so a duplicate that slipped
    // through would fail here.
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(cat->source, "import") << c.what;
    EXPECT_EQ(cat->fetched_unix_ms, 42.0) << c.what;
  }
}

TEST(TleParse, RecordsCarryTheNumberAndUsableConstants) {
  auto cat = tle::parse_tle_text(named_set("ISS (ZARYA)", "25544"), "cache", 0);
  ASSERT_TRUE(cat) << cat.error();
  ASSERT_EQ(cat->satellites.size(), 1u);
  const auto& s = cat->satellites[0];
  EXPECT_EQ(s.norad, 25544u);
  EXPECT_EQ(s.elements.catalogue_number, 25544u);
  EXPECT_NEAR(s.elements.inclination_deg, 51.6416, 1e-9);
  // Zero minutes after the epoch, the position must lie at the radius of a low orbit. Constants
  // that were built wrongly would miss the range of 6500 to 7000 km.
  const auto state = sgp4::propagate(s.constants, 0.0);
  ASSERT_TRUE(state.ok());
  const double r = std::hypot(state.value.r[0], state.value.r[1], state.value.r[2]);
  EXPECT_GT(r, 6500.0);
  EXPECT_LT(r, 7000.0);
}

// A refusal names the catalogue number and the line, never what the line holds: an import can
// read any file, and its text must not come back in a message.
TEST(TleParse, ACheckDigitRefusalNeverQuotesTheLine) {
  auto iss = tle_set("25544");
  // Only the check digit is changed, so the other fields are still readable and could leak into
  // the message.
  iss.line1[68] = iss.line1[68] == '9' ? '0' : char(iss.line1[68] + 1);
  auto cat = tle::parse_tle_text(iss.line1 + "\n" + iss.line2, "import", 0);
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().find("98067A"), std::string::npos) << cat.error();
  EXPECT_EQ(cat.error().find("51.6416"), std::string::npos) << cat.error();
  EXPECT_NE(cat.error().find("25544"), std::string::npos) << cat.error();
  EXPECT_NE(cat.error().find("ligne 1"), std::string::npos) << cat.error();

  // A damaged digit inside the line (a transmission error) is caught the same way.
  auto damaged = tle_set("25544");
  // Index 10 is the second digit of the inclination, so 51.6416 becomes 52.6416. That is still a
  // possible orbit, and the check digit alone shows the damage, as a change of one in a digit
  // always shifts the sum modulo ten.
  damaged.line2[10] = damaged.line2[10] == '9' ? '8' : char(damaged.line2[10] + 1);
  auto refused = tle::parse_tle_text(damaged.line1 + "\n" + damaged.line2, "celestrak", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TLE illisibles : TLE 25544 : somme de contrôle fausse (ligne 2)");
}

TEST(TleParse, ASetWithoutUsableConstantsIsDroppedSilently) {
  // Eccentricity 0.95 at 15 revolutions a day: the perigee lies inside the Earth.
  auto lost = tle_set("22222", 247.4627, 0.0);
  // The field has an implied decimal point, so 9500000 means 0.95. With a semi-major axis near
  // 6945 km, the perigee is about 0.05 * 6945 = 347 km from the Earth's centre.
  lost.line2.replace(26, 7, "9500000");
  // The check digit is made right again so that the set passes the line checks and fails only when
  // its constants are built, which has its own error text.
  lost.line2 = test_support::with_check_digit(lost.line2.substr(0, 68));
  auto alone = tle::parse_tle_text(lost.line1 + "\n" + lost.line2, "import", 0);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "aucun satellite SGP4 utilisable");
  // The unusable set comes first, so this also shows that the parser goes on after it and reports
  // nothing.
  auto mixed = tle::parse_tle_text(lost.line1 + "\n" + lost.line2 + "\n" + two("25544"), "import", 0);
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ(mixed->satellites.size(), 1u);
  EXPECT_EQ(mixed->satellites[0].norad, 25544u);
}

TEST(TleParse, SignificantLines) {
  // Blanks are trimmed before the test for "#", so the indented comment goes too. The trimming
  // takes tabs, the CR and the non-breaking space, and the last line counts without a newline.
  const std::string text = "a\r\n  # c\n\n \t b \u00a0\r\n#x\nc";
  const auto lines = tle::significant_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "c");
}

TEST(TleParse, PublishedVerificationFile) {
  std::ifstream in(std::string(HC_TEST_DATA_DIR) + "/sgp4/SGP4-VER.TLE", std::ios::binary);
  ASSERT_TRUE(in) << "SGP4-VER.TLE missing from the test data";
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto cat = tle::parse_tle_text(text, "import", 0);
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->satellites.size(), 29u);
  // The count above does not stop the test when it fails, and front() on an empty list would be
  // undefined.
  ASSERT_FALSE(cat->satellites.empty());
  // Leading zeros of the number stay in the name, unlike leading spaces, which are trimmed ("
  // 5" gives NORAD 5).
  EXPECT_EQ(cat->satellites.front().name, "NORAD 00005");
  int n20413 = 0;
  for (const auto& s : cat->satellites) {
    EXPECT_TRUE(s.norad < 33333 || s.norad > 33335) << s.norad << " has a wrong check digit and must be refused";
    if (s.norad == 20413) ++n20413;
  }
  // The first set of a number wins, so this one must appear exactly once, neither lost nor
  // doubled.
  EXPECT_EQ(n20413, 1);
}

}  // namespace
