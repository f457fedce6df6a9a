// The element-set reader: what it accepts and its refusal texts, as a table of line edits.
#include <gtest/gtest.h>

#include <string>

#include "sgp4/sgp4.hpp"

namespace reader_test {

namespace {


// Both lines are 69 characters long and carry correct check digits, 7 in each case, so a test that
// edits one field starts from a pair the reader accepts. The refusal texts quote catalogue number
// 25544 from here.
const std::string kLine1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927";
const std::string kLine2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537";

// Text put at a 1-based column.
std::string put(std::string line, std::size_t col, const std::string& text) {
  // Overwrites as many characters as the text holds, so the length and the other columns stay put
  // as long as the text ends within the line. Column 3 with "A0000" replaces indices 2 to 6, the
  // catalogue number.
  return line.replace(col - 1, text.size(), text);
}

// Column 69 set to the modulo-10 check of columns 1-68.
std::string with_check(std::string line) {
  // Digits count at their value and a minus sign as 1; letters, spaces, points and plus signs add
  // nothing. Putting "    5" over 25544 lowers the sum by 15, which turns the check digit of
  // either line from 7 to 2.
  int sum = 0;
  for (std::size_t i = 0; i < 68; ++i) {
    if (line[i] >= '0' && line[i] <= '9') sum += line[i] - '0';
    if (line[i] == '-') sum += 1;
  }
  // Writes index 68, so the line must already have at least 69 characters. Anything after column
  // 69 is neither summed nor changed.
  line[68] = static_cast<char>('0' + sum % 10);
  return line;
}

TEST(Sgp4Reader, ReadsEveryField) {
  // Checks the helper against the digits written in the two lines first, since the later tests
  // rely on it to recompute column 69.
  ASSERT_EQ(with_check(kLine1), kLine1);
  ASSERT_EQ(with_check(kLine2), kLine2);
  const auto s = sgp4::read_element_set("ISS (ZARYA)", kLine1, kLine2);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->name, "ISS (ZARYA)");
  EXPECT_EQ(s->catalogue_number, 25544u);
  EXPECT_EQ(s->classification, 'U');
  EXPECT_EQ(s->designator, "98067A");
  EXPECT_EQ(s->epoch_year, 2008);
  EXPECT_DOUBLE_EQ(s->epoch_day, 264.51782528);
  EXPECT_DOUBLE_EQ(s->mean_motion_dot, -0.00002182);
  EXPECT_DOUBLE_EQ(s->mean_motion_ddot, 0.0);
  // The field reads "-11606-4": the decimal point before the first digit is implied, and the last
  // two characters are a signed power of ten.
  EXPECT_DOUBLE_EQ(s->bstar, -0.11606e-4);
  EXPECT_EQ(s->ephemeris_type, 0);
  EXPECT_EQ(s->element_number, 292);
  EXPECT_DOUBLE_EQ(s->inclination_deg, 51.6416);
  EXPECT_DOUBLE_EQ(s->raan_deg, 247.4627);
  // Stored as "0006703", with the decimal point implied before the first digit.
  EXPECT_DOUBLE_EQ(s->eccentricity, 0.0006703);
  EXPECT_DOUBLE_EQ(s->arg_perigee_deg, 130.5360);
  EXPECT_DOUBLE_EQ(s->mean_anomaly_deg, 325.0288);
  EXPECT_DOUBLE_EQ(s->mean_motion, 15.72125391);
  EXPECT_EQ(s->revolution_number, 56353u);
  // 2008-09-20 (day 264) 12:25:40.104192 UTC.
  EXPECT_EQ(s->epoch.days, 14142);
  // Doubles near 264 are about 5.7e-14 apart, so a fraction obtained by subtracting 264 from the
  // parsed day could miss this 1e-15 tolerance.
  EXPECT_NEAR(s->epoch.fraction, 0.51782528, 1e-15);
}

// Rows are filled by position and leave out trailing members that keep their defaults, so a row
// that expects another number must also spell out the flags and a null refusal.
struct Case {
  const char* what;
  std::string line1, line2;  // column 69 recomputed unless keep_check
  // Handed to the reader as its option; false lets a wrong check digit through.
  bool checksums = true;
  // Set where column 69 or the line length is itself under test, so that the edit is not repaired
  // before reading.
  bool keep_check = false;
  const char* refusal = nullptr;  // nullptr: accepted
  std::uint64_t number = 25544;
};

TEST(Sgp4Reader, AcceptsAndRefuses) {
  const Case cases[] = {
      {"plain", kLine1, kLine2},
      {"blank designator", put(kLine1, 10, "        "), kLine2},
      {"blank ephemeris type", put(kLine1, 63, " "), kLine2},
      {"blank element number", put(kLine1, 65, "    "), kLine2},
      {"leading spaces in the number", put(kLine1, 3, "    5"), put(kLine2, 3, "    5"), true, false, nullptr, 5},
      {"alpha-5 A0000", put(kLine1, 3, "A0000"), put(kLine2, 3, "A0000"), true, false, nullptr, 100000},
      {"alpha-5 J1234", put(kLine1, 3, "J1234"), put(kLine2, 3, "J1234"), true, false, nullptr, 181234},
      {"alpha-5 Z9999", put(kLine1, 3, "Z9999"), put(kLine2, 3, "Z9999"), true, false, nullptr, 339999},
      {"line 2 longer than 69 columns", kLine1, kLine2 + "      0.00   1440.00  360.00"},
      {"blank check digit", put(kLine1, 69, " "), kLine2, true, true},
      {"wrong check digit, checks off", put(kLine1, 69, "0"), kLine2, false, true},
      {"wrong check digit", put(kLine1, 69, "0"), kLine2, true, true, "TLE 25544 : somme de contrôle fausse (ligne 1)"},
      {"wrong check digit line 2", kLine1, put(kLine2, 69, "1"), true, true,
       "TLE 25544 : somme de contrôle fausse (ligne 2)"},
      {"alpha-5 with I", put(kLine1, 3, "I0000"), put(kLine2, 3, "I0000"), true, false,
       "TLE ? : champ illisible (numéro de catalogue)"},
      {"no line number 1", put(kLine1, 1, " "), kLine2, true, false, "TLE 25544 : ligne 1 sans son numéro de ligne"},
      {"no line number 2", kLine1, put(kLine2, 1, "3"), true, false, "TLE 25544 : ligne 2 sans son numéro de ligne"},
      {"short line 2", kLine1, kLine2.substr(0, 68), true, true, "TLE 25544 : ligne 2 de moins de 69 colonnes"},
      {"different numbers", kLine1, put(kLine2, 3, "25545"), true, false,
       "TLE 25544 : numéros de catalogue différents entre les lignes 1 et 2"},
      {"number unreadable on line 2", kLine1, put(kLine2, 3, "2x544"), true, false,
       "TLE 25544 : champ illisible (numéro de catalogue)"},
      {"epoch year", put(kLine1, 19, "0x"), kLine2, true, false, "TLE 25544 : champ illisible (année de l'époque)"},
      {"epoch day", put(kLine1, 21, "264.5178x528"), kLine2, true, false,
       "TLE 25544 : champ illisible (jour de l'époque)"},
      {"epoch day 0", put(kLine1, 21, "000.51782528"), kLine2, true, false,
       "TLE 25544 : champ illisible (jour de l'époque)"},
      {"mean motion derivative", put(kLine1, 34, "-.000,2182"), kLine2, true, false,
       "TLE 25544 : champ illisible (dérivée du mouvement moyen)"},
      {"drag term", put(kLine1, 54, "-11606*4"), kLine2, true, false,
       "TLE 25544 : champ illisible (terme de freinage B*)"},
      {"inclination", kLine1, put(kLine2, 9, " 51.64x6"), true, false, "TLE 25544 : champ illisible (inclinaison)"},
      {"decimal comma", kLine1, put(kLine2, 9, " 51,6416"), true, false, "TLE 25544 : champ illisible (inclinaison)"},
      {"node", kLine1, put(kLine2, 18, "        "), true, false,
       "TLE 25544 : champ illisible (ascension droite du nœud)"},
      {"eccentricity", kLine1, put(kLine2, 27, "00a6703"), true, false, "TLE 25544 : champ illisible (excentricité)"},
      {"negative eccentricity", kLine1, put(kLine2, 27, "-000670"), true, false,
       "TLE 25544 : excentricité hors de [0, 1)"},
      {"eccentricity 1", kLine1, put(kLine2, 27, "1.00000"), true, false, "TLE 25544 : excentricité hors de [0, 1)"},
      {"mean motion 0", kLine1, put(kLine2, 53, "00.00000000"), true, false,
       "TLE 25544 : mouvement moyen nul ou négatif"},
      {"negative mean motion", kLine1, put(kLine2, 53, "-5.72125391"), true, false,
       "TLE 25544 : mouvement moyen nul ou négatif"},
      {"mean motion", kLine1, put(kLine2, 53, "15.72.25391"), true, false,
       "TLE 25544 : champ illisible (mouvement moyen)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recomputing the digit keeps a checksum refusal from hiding the field refusal a row expects.
    // Lines under 69 characters are left alone because with_check writes at index 68.
    const std::string l1 = c.keep_check || c.line1.size() < 69 ? c.line1 : with_check(c.line1);
    const std::string l2 = c.keep_check || c.line2.size() < 69 ? c.line2 : with_check(c.line2);
    const auto s = sgp4::read_element_set("", l1, l2, {.checksums = c.checksums});
    if (c.refusal) {
      ASSERT_FALSE(s.ok());
      // The whole text is compared, accents included, so any change of wording in the reader must
      // be made in the table too.
      EXPECT_EQ(s.error(), c.refusal);
    } else {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(s->catalogue_number, c.number);
      EXPECT_DOUBLE_EQ(s->mean_motion, 15.72125391);
    }
  }
}

// The table above only shows that blank fields are accepted; this pins the values they give. The
// check digit is computed last, after both edits.
TEST(Sgp4Reader, BlankFieldsReadAsEmpty) {
  const auto s = sgp4::read_element_set("", with_check(put(put(kLine1, 10, "        "), 63, " ")), kLine2);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->designator, "");
  EXPECT_EQ(s->ephemeris_type, 0);
}

}  // namespace

}  // namespace reader_test
