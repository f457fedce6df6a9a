// FITS images: the reader that feeds still-image analysis (first plane, luminance in 0..1, rows
// from the top) and the card layout of the files the program writes (80-column ASCII cards in
// 2880-byte blocks, big-endian data, first stored row at the bottom of the image).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace fits {

inline constexpr std::size_t kBlockBytes = 2880;
inline constexpr std::size_t kCardBytes = 80;
// Pixel cap of the reader: bounds the float image at 320 MB.
inline constexpr std::uint64_t kMaxPixels = 80'000'000;

struct FitsImage {
  std::vector<float> pixels;  // width * height, row-major, row 0 at the top, within 0..1
  std::size_t width = 0;      // NAXIS1
  std::size_t height = 0;     // NAXIS2
  std::int32_t bitpix = 0;
};

// Reads the header, then only the primary data it declares, and decodes them; every error text
// begins "FITS : ". A path that is not a regular file is refused without being opened.
hc::Expected<FitsImage> read_fits(const std::string& path);
// The same from a regular file already opened (by the path guards' open).
hc::Expected<FitsImage> read_fits_fd(int fd);
// The same decoding on bytes already in memory (the file's whole content).
hc::Expected<FitsImage> parse_fits(std::span<const std::uint8_t> file);

// Writer layout. Every card is exactly 80 characters; a text that cannot be laid out in one
// card is refused rather than written as a card of another width.

// A card written as given, padded with spaces to 80 columns.
hc::Expected<std::string> text_card(std::string_view text);
// "KEYWORD = " (keyword padded to 8 columns), the value right-aligned in columns 11 to 30,
// then spaces to column 80. `keyword` names the card in the error text.
hc::Expected<std::string> value_card(std::string_view keyword, std::string_view value);

// Value forms. Fixed-point: optional minus sign, integer part, point, `decimals` digits,
// rounded to nearest. Exponent form: one digit, point, 10 decimals, 'E', the exponent with a
// minus sign when negative and neither plus sign nor leading zeros (2.5000000000E-1,
// 0.0000000000E0). A negative zero keeps its sign. Non-finite values are refused.
hc::Expected<std::string> fixed_point(double x, int decimals);
hc::Expected<std::string> exponent_form(double x);

// The header (cards joined, then the END card, padded with spaces to a 2880 multiple) followed
// by the image as big-endian 32-bit floats, bottom row first, zero-padded to a 2880 multiple.
// `pixels` is row-major with row 0 at the top and holds width * height values (checked by
// the caller).
std::vector<std::uint8_t> assemble_f32_image(std::span<const std::string> cards, std::span<const float> pixels,
                                             std::size_t width, std::size_t height);

}  // namespace fits
