// The written FITS layout: number forms, card widths, and the header and data of a written file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"

namespace {

// Pins the exact text and bytes of FITS output along the path a value takes: exponent_form and
// fixed_point turn a number into text, card_text lays one card out in 80 columns, and fits_header
// and write_f32_fits assemble cards and pixels into 2880-byte blocks. Expected strings are
// compared whole, so a changed digit, space or error text fails a test.
TEST(FitsNumbers, ExponentForm) {
  const std::pair<double, const char*> cases[] = {
      {-0.005729577951308232, "-5.7295779513E-3"},
      {0.25, "2.5000000000E-1"},
      {125.0, "1.2500000000E2"},
      {0.0, "0.0000000000E0"},
      {-0.0, "-0.0000000000E0"},
      {-1e-4 * 57.29577951308232, "-5.7295779513E-3"},
      {1e300, "1.0000000000E300"},
      {-2.5e-308, "-2.5000000000E-308"},
  };
  for (const auto& [x, text] : cases) {
    auto r = imageio::exponent_form(x);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, text) << x;
  }
  // NaN and infinity give a failed result, not a word that could end up as a card's value.
  EXPECT_FALSE(imageio::exponent_form(std::nan("")));
  EXPECT_FALSE(imageio::exponent_form(-std::numeric_limits<double>::infinity()));
}

TEST(FitsNumbers, FixedPoint) {
  EXPECT_EQ(*imageio::fixed_point(83.82208333333, 10), "83.8220833333");
  EXPECT_EQ(*imageio::fixed_point(640.5, 4), "640.5000");
  EXPECT_EQ(*imageio::fixed_point(-0.0, 4), "-0.0000");
  // As written, -22.01445 lies halfway between -22.0144 and -22.0145; the expected text is the one
  // farther from zero.
  EXPECT_EQ(*imageio::fixed_point(-22.01445, 4), "-22.0145");
  EXPECT_FALSE(imageio::fixed_point(std::numeric_limits<double>::infinity(), 4));
}

// A number ends at column 30: eight for the keyword, two for "= ", twenty for the value, so 20
// nines fit and 21 are refused. A quoted string starts at column 11 instead. COMMENT text starts
// after the keyword field and one space, which leaves 80 - 9 = 71 characters.
TEST(FitsCards, Widths) {
  const struct {
    imageio::FitsCard card;
    const char* text;  // the card without its trailing spaces, or the error
    bool ok;
  } cases[] = {
      {{"NAXIS1", "1280", ""}, "NAXIS1  =                 1280", true},
      {{"SIMPLE", "T", "Halvorn Corvada"}, "SIMPLE  =                    T / Halvorn Corvada", true},
      {{"CTYPE1", "'RA---TAN'", ""}, "CTYPE1  = 'RA---TAN'", true},
      {{"COMMENT", "", "Empilement de 3 frames"}, "COMMENT  Empilement de 3 frames", true},
      {{"CRVAL1", std::string(20, '9'), ""}, "CRVAL1  = 99999999999999999999", true},
      {{"CRVAL1", std::string(21, '9'), ""}, "FITS : valeur de CRVAL1 trop longue pour une carte", false},
      {{"NCOMBINE9", "1", ""}, "FITS : mot-clé trop long (NCOMBINE9)", false},
      {{"COMMENT", "", std::string(72, 'A')}, "FITS : carte de plus de 80 caractères (COMMENT )", false},
  };
  for (const auto& c : cases) {
    auto r = imageio::card_text(c.card);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(*r, c.text + std::string(80 - std::string(c.text).size(), ' '));
    else EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(imageio::card_text({"COMMENT", "", std::string(71, 'A')})->size(), 80u);
}

// The header's END card and space padding, then big-endian floats from the bottom row up and
// zero padding; the first card refused is the error.
TEST(FitsWriter, HeaderThenBottomRowFirst) {
  const std::vector<imageio::FitsCard> cards = {{"SIMPLE", "T", ""}, {"NAXIS1", "3", ""}};
  const std::vector<float> img = {0.0f, 0.1f, 0.2f, 1.0f, 1.1f, 1.2f};  // 3 x 2, top row first
  auto f = imageio::write_f32_fits(cards, img, 3, 2);
  ASSERT_TRUE(f) << f.error();
  // Six floats take 24 bytes, padded to one data block after the single header block.
  ASSERT_EQ(f->size(), 2u * 2880);
  const std::string header(f->begin(), f->begin() + 2880);
  // Two cards of 80 bytes put END at offset 160.
  EXPECT_EQ(header.substr(160, 3), "END");
  EXPECT_EQ(header.find_first_not_of(' ', 163), std::string::npos);
  for (std::size_t i = 0; i < img.size(); ++i) {
    std::uint32_t u = 0;
    for (std::size_t k = 0; k < 4; ++k) u = u << 8 | (*f)[2880 + 4 * i + k];
    float v;
    std::memcpy(&v, &u, 4);
    // File order is bottom row first: i = 0 maps to img[3] (1.0) and i = 4 to img[1] (0.1).
    EXPECT_EQ(v, img[(1 - i / 3) * 3 + i % 3]) << i;
  }
  EXPECT_TRUE(std::all_of(f->begin() + 2880 + 24, f->end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(*imageio::fits_header(cards), header);

  const std::vector<imageio::FitsCard> refused = {{"CRVAL1", std::string(21, '1'), ""}, {"CRVAL2", std::string(22, '2'), ""}};
  EXPECT_EQ(imageio::write_f32_fits(refused, img, 3, 2).error(), "FITS : valeur de CRVAL1 trop longue pour une carte");
  EXPECT_EQ(imageio::fits_header({}).value(), "END" + std::string(2877, ' '));
}

}  // namespace
