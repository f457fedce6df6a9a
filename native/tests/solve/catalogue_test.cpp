// The built-in star catalogue: parser texts on crafted inputs, invariants and telling rows of
// the embedded file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "astro/catalogue.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low byte first whatever the host's byte order: 1 becomes 1, 0, 0, 0.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// Writes the float's bit pattern, not its rounded value: 1.5f is 0x3FC00000, stored as 00 00 C0
// 3F.
void put_f32(Bytes& b, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  put_u32(b, u);
}

// One star at (10, 20, 1.5) and one name record with the given index and 20 raw name bytes.
Bytes one_star_one_name(std::uint32_t index, const std::string& raw) {
  // The header is the magic, the star count and the name count, 12 bytes. One 12-byte star and one
  // 24-byte name follow, 48 bytes in all.
  Bytes b{'H', 'C', 'A', '1'};
  put_u32(b, 1);
  put_u32(b, 1);
  put_f32(b, 10), put_f32(b, 20), put_f32(b, 1.5f);
  put_u32(b, index);
  std::string n = raw;
  // Pads a short name with zeros and cuts a longer one, so the record keeps its fixed size.
  n.resize(20, '\0');
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

}  // namespace

TEST(CatalogueParse, CraftedInputsGiveTheirTexts) {
  // The magic is right here, but eleven bytes cannot hold the 12-byte header, and the parser
  // reports that with the same text as a wrong magic.
  Bytes eleven{'H', 'C', 'A', '1', 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(astro::parse_star_catalogue(eleven).error(), "magic HCA1 absent");
  Bytes bad{'H', 'C', 'A', '2', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(astro::parse_star_catalogue(bad).error(), "magic HCA1 absent");
  Bytes empty{'H', 'C', 'A', '1', 0, 0, 0, 0, 0, 0, 0, 0};
  auto e = astro::parse_star_catalogue(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->stars.empty() && e->names.empty());

  auto builtin = astro::builtin_star_catalogue_bytes();
  Bytes longer(builtin.begin(), builtin.end());
  longer.push_back(0);
  // The size must match the header's counts exactly, so a single trailing byte is refused.
  const std::size_t expected = builtin.size();
  EXPECT_EQ(astro::parse_star_catalogue(longer).error(),
            "taille " + std::to_string(expected + 1) + " != attendue " + std::to_string(expected));

  // Indices count from 0: with one star, 1 is the first index out of range.
  EXPECT_EQ(astro::parse_star_catalogue(one_star_one_name(1, "Vega")).error(), "nom 'Vega' : index 1 hors catalogue");
}

TEST(CatalogueParse, NamesKeepTwentyBytesAndReplaceInvalidUtf8) {
  // Twenty letters fill the field and leave no terminating zero, so the name's end must come from
  // the field's width.
  auto full = astro::parse_star_catalogue(one_star_one_name(0, "ABCDEFGHIJKLMNOPQRST"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->names[0].name, "ABCDEFGHIJKLMNOPQRST");
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD. The hex escape ends
  // at the g, which is not a hex digit.
  auto bad = astro::parse_star_catalogue(one_star_one_name(0, "Ve\xFFga"));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->names[0].name, "Ve\xEF\xBF\xBDga");
  const auto& s = full->stars[0];
  EXPECT_EQ(s.ra_deg, double(10.0f));
  EXPECT_NEAR(s.z, std::sin(20 * 0.017453292519943295), 1e-15);
  EXPECT_EQ(s.mag, 1.5f);
}

TEST(CatalogueBuiltin, InvariantsHold) {
  const auto& c = astro::star_catalogue();
  ASSERT_EQ(c.stars.size(), 8858u);
  // With the 320 names checked further down, this is 12 + 106296 + 7680 = 113988 bytes.
  EXPECT_EQ(astro::builtin_star_catalogue_bytes().size(), 12 + 12 * c.stars.size() + 24 * c.names.size());
  std::size_t to5 = 0, to6 = 0;
  for (std::size_t i = 0; i < c.stars.size(); ++i) {
    const auto& s = c.stars[i];
    EXPECT_GE(s.ra_deg, 0.0);
    EXPECT_LT(s.ra_deg, 360.0);
    EXPECT_LE(std::fabs(s.dec_deg), 90.0);
    // Magnitudes are hundredths held in a float, so times 100 they are whole only up to rounding.
    EXPECT_NEAR(s.mag * 100, std::round(s.mag * 100), 1e-3);
    if (i > 0) {
      const auto& p = c.stars[i - 1];
      // Brightest first, ties by ascending right ascension. Names refer to stars by position, so
      // reordering the stars means renumbering the names too.
      EXPECT_TRUE(p.mag < s.mag || (p.mag == s.mag && p.ra_deg <= s.ra_deg)) << i;
    }
    to5 += s.mag <= 5.0f;
    to6 += s.mag <= 6.0f;
  }
  EXPECT_EQ(to5, 1627u);
  EXPECT_EQ(to6, 5035u);
  std::set<std::uint32_t> seen;
  std::uint32_t highest = 0;
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    const auto& n = c.names[i].name;
    EXPECT_LE(n.size(), 17u);
    // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison without
    // the cast.
    for (char ch : n) EXPECT_TRUE(static_cast<unsigned char>(ch) < 0x80);
    if (i > 0) {
      EXPECT_LE(c.names[i - 1].name, n);
    }
    // insert reports false for an index already seen, so a star carries at most one name.
    EXPECT_TRUE(seen.insert(c.names[i].index).second);
    highest = std::max(highest, c.names[i].index);
  }
  EXPECT_EQ(c.names.front().name, "Achernar");
  EXPECT_EQ(c.names.front().index, 8u);
  EXPECT_EQ(c.names.back().name, "Zubeneschamali");
  EXPECT_EQ(c.names.back().index, 102u);
  EXPECT_EQ(highest, 8467u);
}

TEST(CatalogueBuiltin, TellingRows) {
  const auto& c = astro::star_catalogue();
  struct Row { std::size_t pos; float ra, dec, mag; const char* name; };
  const Row rows[] = {{0, 101.2872f, -16.7161f, -1.44f, "Sirius"},  {1, 95.9880f, -52.6957f, -0.62f, "Canopus"},
                      {2, 213.9153f, 19.1824f, -0.05f, "Arcturus"}, {3, 219.9021f, -60.8340f, -0.01f, nullptr},
                      {4, 279.2347f, 38.7837f, 0.03f, "Vega"},      {8857, 352.8813f, -4.0874f, 6.5f, nullptr}};
  for (const auto& r : rows) {
    const auto& s = c.stars[r.pos];
    // The expected values are floats widened to double, as the catalogue's are; a double literal
    // 101.2872 would not compare equal.
    EXPECT_EQ(s.ra_deg, double(r.ra)) << r.pos;
    EXPECT_EQ(s.dec_deg, double(r.dec)) << r.pos;
    EXPECT_EQ(s.mag, r.mag) << r.pos;
    const std::string* n = astro::star_name(c, static_cast<std::uint32_t>(r.pos));
    if (r.name) {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(*n, r.name);
    } else {
      // The message is evaluated only when the check fails, and n is then not null, so *n can be
      // read.
      EXPECT_EQ(n, nullptr) << *n;
    }
  }
  // Later calls return the same object, so references and name pointers taken from it stay usable.
  EXPECT_EQ(&astro::star_catalogue(), &c);
}

// Traditional names that star lists give to several neighbours belong to one star each: a
// matched lambda Cet must not be shown to the user as "Menkar".
TEST(CatalogueBuiltin, EachNameOnOneStar) {
  const auto& c = astro::star_catalogue();
  std::set<std::string> names;
  // Complements the index check in InvariantsHold: there no star has two names, here no name has
  // two stars.
  for (const auto& n : c.names) EXPECT_TRUE(names.insert(n.name).second) << n.name;
  EXPECT_EQ(c.names.size(), 320u);
  struct Row { std::size_t pos; float ra, dec; const char* name; };
  const Row rows[] = {{93, 45.5699f, 4.0897f, "Menkar"},     // alpha Cet
                      {1136, 44.9288f, 8.9074f, nullptr},    // lambda Cet
                      {30, 332.0583f, -46.9610f, "Alnair"}};  // alpha Gru
  for (const auto& r : rows) {
    const auto& s = c.stars[r.pos];
    EXPECT_NEAR(s.ra_deg, r.ra, 1e-3) << r.pos;
    EXPECT_NEAR(s.dec_deg, r.dec, 1e-3) << r.pos;
    const std::string* n = astro::star_name(c, static_cast<std::uint32_t>(r.pos));
    if (r.name) {
      ASSERT_NE(n, nullptr) << r.pos;
      EXPECT_EQ(*n, r.name);
    } else {
      EXPECT_EQ(n, nullptr) << *n;
    }
  }
}
