// Image input and output: photographs and FITS files read as luminance frames for the analyses,
// the date a photo was taken, and the FITS files the program writes, laid out from the header
// cards their caller builds. Uses the image libraries (libjpeg-turbo, libspng, libtiff, libwebp,
// stb, exiv2) and the platform only (the frame limit, safe file opening); it never reads command
// arguments and knows no solution record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace imageio {

// FITS images: the reader that feeds still-image analysis (first plane, luminance in 0..1, rows
// from the top) and the card layout of the files the program writes (80-column ASCII cards in
// 2880-byte blocks, big-endian data, first stored row at the bottom of the image).

inline constexpr std::size_t kBlockBytes = 2880;
inline constexpr std::size_t kCardBytes = 80;
// Pixel cap of the reader: bounds the float image at 320 MB.
inline constexpr std::uint64_t kMaxFitsPixels = 80'000'000;

struct FitsImage {
  std::vector<float> pixels;  // width * height, row-major, row 0 at the top, within 0..1
  std::size_t width = 0;      // NAXIS1
  std::size_t height = 0;     // NAXIS2
  std::int32_t bitpix = 0;
  std::size_t finite = 0;     // samples that were finite numbers before the stretch
};

// Reads the header, then only the primary data it declares, and decodes them; every error text
// begins "FITS : ". A path that is not a regular file is refused without being opened.
hc::Expected<FitsImage> read_fits(const std::string& path);
// The same from a regular file already opened (by the path guards' open).
hc::Expected<FitsImage> read_fits_fd(int fd);
// The same decoding on bytes already in memory (the file's whole content).
hc::Expected<FitsImage> parse_fits(std::span<const std::uint8_t> file);

// Writer layout. Every card is exactly 80 characters; a card that cannot be laid out in 80
// columns is refused rather than written as a card of another width.

// One header card: the keyword padded to 8 columns; with a value, "= " and the value, a quoted
// string ('RA---TAN') from column 11, any other value right-aligned in columns 11 to 30; then
// " / " and the comment when there is one. A card without a value (COMMENT) is the keyword, a
// space and the comment's text.
struct FitsCard {
  std::string keyword;
  std::string value;
  std::string comment;
};

// The card's 80 columns. Refused when the keyword is longer than 8 characters, an unquoted
// value longer than 20, or the whole card longer than 80; the error text names the keyword.
hc::Expected<std::string> card_text(const FitsCard& card);

// Value forms. Fixed-point: optional minus sign, integer part, point, `decimals` digits,
// rounded to nearest. Exponent form: one digit, point, 10 decimals, 'E', the exponent with a
// minus sign when negative and neither plus sign nor leading zeros (2.5000000000E-1,
// 0.0000000000E0). A negative zero keeps its sign. Non-finite values are refused.
hc::Expected<std::string> fixed_point(double x, int decimals);
hc::Expected<std::string> exponent_form(double x);

// The header: the cards laid out in order, then the END card, padded with spaces to a 2880
// multiple. The first card refused gives the error.
hc::Expected<std::string> fits_header(std::span<const FitsCard> cards);

// The header followed by the image as big-endian 32-bit floats, bottom row first, zero-padded
// to a 2880 multiple. `pixels` is row-major with row 0 at the top and holds width * height
// values (checked by the caller).
hc::Expected<std::vector<std::uint8_t>> write_f32_fits(std::span<const FitsCard> cards, std::span<const float> pixels,
                                                       std::size_t width, std::size_t height);

// Photographs as luminance frames for the detection pipeline: the decoder is chosen by the
// file's extension (never by its content), the stored pixels are turned into 16-bit Rec. 709
// luminance (no linearisation, alpha dropped) and each sample s into s / 65535 in single
// precision, rows top first as stored (orientation tags are not applied).

// Images beyond the frame limit (platform::kMaxFramePixels) are refused from their header,
// before any pixel buffer is allocated.

struct LumaImage {
  std::vector<float> pixels;  // width * height, row-major, row 0 at the top, within 0..1
  std::size_t width = 0;
  std::size_t height = 0;
};

// Reads the file at `path` whole and decodes it with the decoder that `ext` (the lower-case
// extension of the path the user gave) names: png, jpg/jpeg, tif/tiff, webp, bmp. The error is
// the decoder's description (the command adds its own prefix).
// A path that is not a regular file (a named pipe, a folder) is refused without being opened.
hc::Expected<LumaImage> decode_image_file(const std::string& path, std::string_view ext);
// The same from a regular file already opened (by lib::open_guarded), read from its offset.
hc::Expected<LumaImage> decode_image_fd(int fd, std::string_view ext);
// The same on a file's bytes.
hc::Expected<LumaImage> decode_image_bytes(std::span<const std::uint8_t> bytes, std::string_view ext);

// The date a photo was taken, from its EXIF block (exiv2: JPEG, TIFF, PNG, WebP and the other
// containers it knows), as the camera's wall-clock text: no time zone is applied.

// One stored date tag: its characters up to the first NUL when the tag is ASCII text,
// otherwise the reader's rendering of the value.
struct ExifDateValue {
  bool is_text = false;
  std::string text;
};

// "datetime_local" from a stored value: "YYYY:MM:DD HH:MM:SS..." becomes "YYYY-MM-DD HH:MM:SS"
// (first 19 characters, no range test); 19 blanks, or blanks with the four colons, give
// "unknown"; any other text is given within double quotes, other values as rendered. The
// answer is always valid UTF-8.
std::string format_exif_datetime(const ExifDateValue& v);

// The first of DateTimeOriginal (Exif sub-directory) and DateTime (IFD0) present in the
// primary image of a regular file already opened (by the path guards' open), formatted as
// above. Absent when the file holds no EXIF block the reader can parse, or carries neither
// tag; no failure is reported.
std::optional<std::string> read_exif_datetime_fd(int fd);

}  // namespace imageio
