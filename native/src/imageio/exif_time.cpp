// EXIF photo dates through exiv2. The file is read through exiv2's own file reader (never its
// URL-aware factory, so a path can only ever name a local file); only the Exif.Image (IFD0)
// and Exif.Photo groups are consulted, so a date in the thumbnail's directory is never used.
#include "imageio/imageio.hpp"

#include <exiv2/exiv2.hpp>

#include <mutex>

#include "platform/user_file.hpp"
#include "platform/utf8.hpp"

namespace imageio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// exiv2 reports warnings on standard error; the program keeps standard error for debug lines.
void quiet_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
  });
}

std::optional<ExifDateValue> stored_value(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end()) return std::nullopt;
  const Exiv2::Value& v = it->value();
  if (v.typeId() == Exiv2::asciiString) {
    if (const auto* s = dynamic_cast<const Exiv2::StringValueBase*>(&v)) {
      const std::string& raw = s->value_;
      return ExifDateValue{true, raw.substr(0, raw.find('\0'))};
    }
  }
  return ExifDateValue{false, v.toString()};
}

}  // namespace

std::string format_exif_datetime(const ExifDateValue& v) {
  if (!v.is_text) return platform::utf8_lossy(v.text);
  const std::string& s = v.text;
  const auto colon_at = [](std::size_t i) { return i == 4 || i == 7 || i == 13 || i == 16; };
  if (s.size() >= 19) {
    bool date = true;
    for (std::size_t i = 0; i < 19 && date; ++i) {
      if (colon_at(i)) date = s[i] == ':';
      else if (i == 10) date = s[i] == ' ';
      else date = is_digit(s[i]);
    }
    if (date) {
      std::string out = s.substr(0, 19);
      out[4] = '-';
      out[7] = '-';
      return out;
    }
  }
  if (s.size() == 19) {
    bool all_blank = true, blank_with_colons = true;
    for (std::size_t i = 0; i < 19; ++i) {
      all_blank = all_blank && s[i] == ' ';
      blank_with_colons = blank_with_colons && s[i] == (colon_at(i) ? ':' : ' ');
    }
    if (all_blank || blank_with_colons) return "unknown";
  }
  return "\"" + platform::utf8_lossy(s) + "\"";
}

std::optional<std::string> read_exif_datetime_fd(int fd) {
  quiet_exiv2();
  try {
    // exiv2 reads by name: the descriptor's own entry names the very file that was checked,
    // whatever happens to its path meanwhile.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo("/proc/self/fd/" + std::to_string(fd)));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(std::move(io));
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) return std::nullopt;
    for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Image.DateTime"})
      if (auto v = stored_value(exif, key)) return format_exif_datetime(*v);
  } catch (...) {
    // An unknown container, a damaged block, an unreadable file: the caller uses the file time.
  }
  return std::nullopt;
}

}  // namespace imageio
