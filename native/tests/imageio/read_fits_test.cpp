// imageio::read_fits / parse_fits: every error text on a crafted file, card parsing rules, the
// BITPIX decodings with BSCALE/BZERO, the row flip and the stretch onto 0..1.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// FITS headers are runs of 80-character cards without separators, so a card of another length
// would shift all those after it. Longer text is cut at 80.
std::string card(const std::string& text) {
  std::string c = text;
  c.resize(80, ' ');
  return c;
}

// A file of the given cards (END appended unless `end` is false), padded to whole blocks,
// followed by `data` padded with zeros to a whole block.
Bytes make_file(const std::vector<std::string>& cards, const Bytes& data = {}, bool end = true) {
  std::string h;
  for (const auto& c : cards) h += card(c);
  if (end) h += card("END");
  // Rounds up to a multiple of 2880: six cards, 480 characters, become 2880, and a header of
  // exactly 2880 stays as it is.
  h.resize((h.size() + 2879) / 2880 * 2880, ' ');
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.end());
  // With no data nothing is added and the file ends after its header. A single data byte grows to
  // a full block, so a small image made with data is not short of bytes.
  out.resize((out.size() + 2879) / 2880 * 2880, 0);
  return out;
}

// The axes are 64-bit so that a test can write sizes whose product overflows.
std::vector<std::string> image_cards(int bitpix, std::uint64_t w, std::uint64_t h) {
  return {"SIMPLE  =                    T", "BITPIX  = " + std::to_string(bitpix), "NAXIS   =                    2",
          "NAXIS1  = " + std::to_string(w), "NAXIS2  = " + std::to_string(h)};
}

// The marker for success matches none of the expected error texts, so a file accepted by mistake
// shows up in the comparison.
std::string error_of(const Bytes& file) {
  auto r = imageio::parse_fits(file);
  return r ? std::string("<ok>") : r.error();
}

// Going through int16_t keeps the sign bits: -32768 becomes 0x8000 and is stored as 80 00, high
// byte first as FITS requires.
Bytes be_u16(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(x));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
    b.push_back(static_cast<std::uint8_t>(u));
  }
  return b;
}
// Stores the IEEE bits high byte first: 1.0f is 3F 80 00 00.
Bytes be_f32(std::initializer_list<float> v) {
  Bytes b;
  for (float x : v) {
    const auto u = std::bit_cast<std::uint32_t>(x);
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(u >> s));
  }
  return b;
}

TEST(ReadFits, ErrorTexts) {
  const Bytes one_px = {7};
  Bytes partial_end = make_file({"SIMPLE  =                    T"}, {}, false);
  {
    std::string h = card("BITPIX  = 8") + card("END");
    // The first card fills one block of 2880 bytes; these 160 bytes make the file 3040 long, so
    // END lies beyond the last whole block.
    partial_end.insert(partial_end.end(), h.begin(), h.end());  // a trailing partial block is never visited
  }
  struct Case {
    const char* what;
    Bytes file;
    const char* text;
  };
  // Several cases sit just past a limit: 18446744073709551616 is 2^64 and 2147483648 is 2^31.
  // 10000 x 8001 is refused while 10000 x 8000 gets as far as the data check, so 80000000 pixels
  // is still accepted. 2^33 x 2^33 is 2^66, which wraps to 0 in 64 bits and would pass an
  // unguarded product.
  const std::vector<Case> cases = {
      {"2879 bytes", Bytes(2879, ' '), "FITS : fichier trop court"},
      {"2880 bytes without END", Bytes(2880, ' '), "FITS : pas de carte END"},
      {"END in a trailing partial block", partial_end, "FITS : pas de carte END"},
      {"END after leading spaces", make_file({"SIMPLE  =                    T", "   END"}, {}, false),
       "FITS : pas de carte END"},
      {"BITPIX not an integer", make_file({"BITPIX  = 'abc'"}), "FITS : BITPIX invalide"},
      {"NAXIS 2.0", make_file({"NAXIS   = 2.0"}), "FITS : NAXIS invalide"},
      {"NAXIS1 -5", make_file({"NAXIS   = 2", "NAXIS1  = -5"}), "FITS : NAXIS1 invalide"},
      {"NAXIS1 -0", make_file({"NAXIS1  = -0"}), "FITS : NAXIS1 invalide"},
      {"NAXIS2 empty", make_file({"NAXIS2  =  / nothing"}), "FITS : NAXIS2 invalide"},
      {"NAXIS2 beyond 64 bits", make_file({"NAXIS2  = 18446744073709551616"}), "FITS : NAXIS2 invalide"},
      {"BITPIX beyond 32 bits", make_file({"BITPIX  = 2147483648"}), "FITS : BITPIX invalide"},
      {"a later card does not mend a parse error", make_file({"NAXIS   = two", "NAXIS   = 2"}), "FITS : NAXIS invalide"},
      {"no axes", make_file({"SIMPLE  =                    T"}), "FITS : image 2D requise (NAXIS1/NAXIS2)"},
      {"NAXIS 1", make_file({"NAXIS   = 1", "NAXIS1  = 5", "NAXIS2  = 5"}), "FITS : image 2D requise (NAXIS1/NAXIS2)"},
      {"zero axis", make_file(image_cards(8, 0, 5)), "FITS : image 2D requise (NAXIS1/NAXIS2)"},
      {"10000 x 8001", make_file(image_cards(8, 10000, 8001)), "FITS : image trop grande"},
      {"product overflows", make_file(image_cards(8, 1ull << 33, 1ull << 33)), "FITS : image trop grande"},
      {"BITPIX 64", make_file(image_cards(64, 1, 1), one_px), "FITS : BITPIX 64 non supporté"},
      {"BITPIX -16", make_file(image_cards(-16, 1, 1), one_px), "FITS : BITPIX -16 non supporté"},
      {"10000 x 8000 passes the size check", make_file(image_cards(8, 10000, 8000)), "FITS : données tronquées"},
      {"data shorter than announced", make_file(image_cards(16, 60, 50)), "FITS : données tronquées"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.file), c.text) << c.what;
}

// ru_maxrss is the peak for the whole process, in KiB on Linux, and does not fall when memory is
// freed. A difference of two readings shows only growth beyond the earlier peak.
long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The reader takes the header, then only the primary data it declares: 4 GiB after the data
// (a sparse tail here) are never read, and a header declaring far more data than the file holds
// is refused without a buffer of that size.
TEST(ReadFits, ReadsOnlyTheDeclaredData) {
  const auto dir = std::filesystem::temp_directory_path() / ("hc_fits_tail_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Bytes file = make_file(image_cards(8, 2, 1), {10, 20});
  const auto path = dir / "tail.fits";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // truncate extends it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Extending with truncate leaves a hole that reads as zeros and needs no 4 GiB of disk space.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(file.size()) + (off_t{4} << 30)), 0);
  // Taken after the first file is built, so that only the reader and the small second file count
  // towards the gain.
  const long before = peak_rss_kib();
  auto img = imageio::read_fits(path.string());
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->pixels, (std::vector<float>{0.0f, 1.0f}));

  const Bytes liar = make_file(image_cards(8, 10000, 8000));  // 80 MB declared, none there
  const auto liar_path = dir / "liar.fits";
  std::ofstream(liar_path, std::ios::binary).write(reinterpret_cast<const char*>(liar.data()), static_cast<std::streamsize>(liar.size()));
  auto refused = imageio::read_fits(liar_path.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FITS : données tronquées");
  // 32 MiB is well below both the 80 MB declared by the second file and the tail of the first, so
  // buffering either would exceed it.
  EXPECT_LT(peak_rss_kib() - before, 32 * 1024) << "KiB of peak memory gained";
  std::filesystem::remove_all(dir);
}

TEST(ReadFits, FileErrors) {
  const auto dir = std::filesystem::temp_directory_path() / ("hc_fits_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = imageio::read_fits((dir / "absent.fits").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "FITS : lecture : No such file or directory");
  // A directory has its own text instead of a system message, so it must be told apart from a file
  // that cannot be opened.
  auto folder = imageio::read_fits(dir.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "FITS : lecture : un fichier est attendu");

  const Bytes file = make_file(image_cards(8, 2, 1), {10, 20});
  const auto path = dir / "ok.fits";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  auto img = imageio::read_fits(path.string());
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->pixels, (std::vector<float>{0.0f, 1.0f}));
  std::filesystem::remove_all(dir);
}

TEST(ReadFits, CardRules) {
  const Bytes data = {0, 100, 200, 50};
  struct Case {
    const char* what;
    std::vector<std::string> cards;
    bool ok;
  };
  // Most cases contain a card that would change the width or break parsing if its rule were not
  // applied. "NAXIS    = 7" has its equals sign in column 10, so it is not taken as a value. The
  // last two cases differ only in the END card: after a real END the bad NAXIS1 is not looked at,
  // after ENDX it is an error.
  const std::vector<Case> cases = {
      {"comment after the value", {"BITPIX  = 8", "NAXIS   =                    2 / two axes", "NAXIS1  = 2", "NAXIS2  = 2"}, true},
      {"plus sign", {"NAXIS   = 2", "NAXIS1  = +2", "NAXIS2  = +2"}, true},
      {"no BITPIX card reads 8-bit", {"NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2"}, true},
      {"quoted value", {"NAXIS   = '2'", "NAXIS1  = ' 2 '", "NAXIS2  = 2"}, true},
      {"last card wins", {"NAXIS   = 2", "NAXIS1  = 9", "NAXIS1  = 2", "NAXIS2  = 2"}, true},
      {"keyword padded on both sides", {" NAXIS  = 2", "NAXIS1  = 2", "NAXIS2  = 2"}, true},
      {"no equals in column 9 is not a keyword card", {"NAXIS    = 7", "NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2"}, true},
      {"card with invalid UTF-8 is empty", {"NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2", "NAXIS1  = 5 \xff"}, true},
      {"END then spaces and text", {"NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2", "END   trailing words", "NAXIS1  = x"}, true},
      {"ENDX is not END", {"NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2", "ENDX", "NAXIS1  = x"}, false},
  };
  for (const auto& c : cases) {
    auto r = imageio::parse_fits(make_file(c.cards, data));
    EXPECT_EQ(bool(r), c.ok) << c.what << (r ? "" : ": " + r.error());
    if (r) {
      // Success alone is not enough: with the zero padding, a width of 9 or 5 taken from the wrong
      // card would still parse.
      EXPECT_EQ(r->width, 2u) << c.what;
      EXPECT_EQ(r->bitpix, 8) << c.what;
    }
  }
}

// Multiplies by the reciprocal because a plain division can round differently, and the tests
// compare floats exactly. stretch(50, 0, 200) is 0.25.
float stretch(float v, float lo, float hi) { return std::clamp((v - lo) * (1.0f / (hi - lo)), 0.0f, 1.0f); }

TEST(ReadFits, ThirdAxisReadsFirstPlane) {
  // The plane is one byte longer than a block, so the data is padded to 5760 bytes. All four
  // planes would need 11524, so a reader that insisted on them would report truncated data.
  auto r = imageio::parse_fits(make_file({"BITPIX  = 8", "NAXIS   = 3", "NAXIS1  = 2881", "NAXIS2  = 1", "NAXIS3  = 4"},
                                      Bytes(2881, 3)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pixels.size(), 2881u);
}

// Top-first rows after the flip: file row 0 (bottom) holds 0 and 100, file row 1 holds 200, 50.
TEST(ReadFits, RowsFlippedAndStretched) {
  auto r = imageio::parse_fits(make_file(image_cards(8, 2, 2), {0, 100, 200, 50}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->height, 2u);
  // In numbers: 1.0, 0.25, 0.0, 0.5.
  EXPECT_EQ(r->pixels, (std::vector<float>{stretch(200, 0, 200), stretch(50, 0, 200), 0.0f, stretch(100, 0, 200)}));
}

TEST(ReadFits, BitpixDecodings) {
  auto bytes_of = [](int bitpix, const std::vector<double>& v) {
    Bytes b;
    for (double x : v) {
      std::uint64_t u = 0;
      int n = 0;
      // Negative values go through the signed type first, since converting a negative double
      // straight to an unsigned type is undefined.
      switch (bitpix) {
        case 8: u = static_cast<std::uint8_t>(x); n = 1; break;
        case 16: u = static_cast<std::uint16_t>(static_cast<std::int16_t>(x)); n = 2; break;
        case 32: u = static_cast<std::uint32_t>(static_cast<std::int32_t>(x)); n = 4; break;
        case -32: u = std::bit_cast<std::uint32_t>(static_cast<float>(x)); n = 4; break;
        case -64: u = std::bit_cast<std::uint64_t>(x); n = 8; break;
      }
      // Emits the n bytes from the highest down; for n = 2 the shifts are 8 and 0.
      for (int s = (n - 1) * 8; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(u >> s));
    }
    return b;
  };
  struct Case {
    int bitpix;
    // The first value must be the smallest and the second the largest, because the checks below
    // take the range from these two positions.
    std::vector<double> stored;  // file order, one row
  };
  const std::vector<Case> cases = {
      {8, {0, 255, 64}},
      {16, {-32768, 32767, 0}},
      {32, {-2000000000, 2000000000, 5}},
      {-32, {-1.5, 3.25, 0.5}},
      {-64, {-1e10, 1e10, 2.5e9}},
  };
  for (const auto& c : cases) {
    auto r = imageio::parse_fits(make_file(image_cards(c.bitpix, 3, 1), bytes_of(c.bitpix, c.stored)));
    ASSERT_TRUE(r) << c.bitpix << ": " << r.error();
    EXPECT_EQ(r->bitpix, c.bitpix);
    const float lo = static_cast<float>(c.stored[0]), hi = static_cast<float>(c.stored[1]);
    EXPECT_EQ(r->pixels[0], 0.0f) << c.bitpix;
    // Computed with stretch rather than written as 1.0, since the reciprocal can round the top
    // value slightly off.
    EXPECT_EQ(r->pixels[1], stretch(hi, lo, hi)) << c.bitpix;
    EXPECT_EQ(r->pixels[2], stretch(static_cast<float>(c.stored[2]), lo, hi)) << c.bitpix;
  }
}

TEST(ReadFits, ScaleAndZero) {
  // BZERO 32768 maps the stored -32768..32767 onto 0..65535; the stretch then spans 0..1.
  auto r = imageio::parse_fits(make_file(
      {"BITPIX  = 16", "NAXIS   = 2", "NAXIS1  = 3", "NAXIS2  = 1", "BZERO   = 32768", "BSCALE  = 1.0D0"},
      be_u16({-32768, 32767, -32768 + 16384})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pixels[2], stretch(16384, 0, 65535));
  // Exponent forms with e or E; physical values -1 and 7 stretch to the ends.
  auto s = imageio::parse_fits(make_file({"BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 1", "BSCALE  = 2E0",
                                       "BZERO   = -1.0e0"},
                                      {0, 4}));
  ASSERT_TRUE(s) << s.error();
  // 0 * 2 - 1 = -1 and 4 * 2 - 1 = 7, the two ends of the range.
  EXPECT_EQ(s->pixels, (std::vector<float>{0.0f, 1.0f}));
}

TEST(ReadFits, FlatAndNonFinite) {
  // With lowest and highest equal, the reciprocal of the range would be infinite; a flat image is
  // expected to come out as zeros.
  auto flat = imageio::parse_fits(make_file(image_cards(8, 2, 2), {9, 9, 9, 9}));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->pixels, std::vector<float>(4, 0.0f));

  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto all_nan = imageio::parse_fits(make_file(image_cards(-32, 2, 1), be_f32({nan, nan})));
  ASSERT_TRUE(all_nan);
  ASSERT_EQ(all_nan->pixels.size(), 2u);
  EXPECT_TRUE(std::isnan(all_nan->pixels[0]) && std::isnan(all_nan->pixels[1]));

  // Blank (NaN) samples stay blank, for the pipeline to mask; infinities clamp to the ends.
  auto mixed = imageio::parse_fits(make_file(image_cards(-32, 5, 1), be_f32({1.0f, nan, 3.0f, inf, -inf})));
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->pixels.size(), 5u);
  EXPECT_TRUE(std::isnan(mixed->pixels[1]));
  // NaN is unequal to itself, so it would defeat the vector comparison. It is replaced by -1, a
  // value the stretch cannot produce.
  mixed->pixels[1] = -1.0f;
  EXPECT_EQ(mixed->pixels, (std::vector<float>{0.0f, -1.0f, 1.0f, 1.0f, 0.0f}));

  // A scale or offset that is not a number is refused.
  for (const char* card : {"BSCALE  =                  nan", "BZERO   =                  nan", "BSCALE  =                  inf"}) {
    // The samples are valid, so the added card is the sole reason for a refusal. Inside this loop
    // the name card means the text, not the helper function.
    auto cards = image_cards(-32, 2, 1);
    cards.push_back(card);
    auto r = imageio::parse_fits(make_file(cards, be_f32({1.0f, 2.0f})));
    ASSERT_FALSE(r) << card;
    EXPECT_EQ(r.error(), std::string(card).substr(0, 6) == "BSCALE" ? "FITS : BSCALE invalide" : "FITS : BZERO invalide");
  }

  // A finite range wider than the float maximum still stretches.
  const float big = std::numeric_limits<float>::max();
  // The range is twice the float maximum, which is infinite in float and would make the reciprocal
  // 0. Getting 0.5 for the middle sample needs wider arithmetic.
  auto wide = imageio::parse_fits(make_file(image_cards(-32, 3, 1), be_f32({-big, big, 0.0f})));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->pixels, (std::vector<float>{0.0f, 1.0f, 0.5f}));
}

}  // namespace
