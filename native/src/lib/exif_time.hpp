// The date a photo was taken, from its EXIF block (exiv2: JPEG, TIFF, PNG, WebP and the other
// containers it knows), as the camera's wall-clock text: no time zone is applied.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace lib {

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
// primary image, formatted as above. Absent when the file cannot be opened, holds no EXIF
// block the reader can parse, or carries neither tag; no failure is reported.
std::optional<std::string> read_exif_datetime(const std::filesystem::path& file);
// The same from a regular file already opened (by lib::open_guarded).
std::optional<std::string> read_exif_datetime_fd(int fd);

}  // namespace lib
