// The UTC time texts of the pass records and the reader of the ISO 8601 times of sightings.
#include <date/date.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "platform/numbers.hpp"
#include "tle/tle.hpp"

namespace tle {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division rounds towards zero: second -1 falls in day -1, not day 0. `b`
// must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The first and last days date::year can represent; format_utc_iso checks against them before it
// builds a calendar date.
const std::int64_t kFirstDay = date::sys_days{date::year::min() / date::January / 1}.time_since_epoch().count();
const std::int64_t kLastDay = date::sys_days{date::year::max() / date::December / 31}.time_since_epoch().count();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `n` digits at `i`; false when they are not there.
bool digits(std::string_view s, std::size_t& i, int n, int& out) {
  // `i` moves only on success, while `out` may hold a partial number after a failure.
  if (i + n > s.size()) return false;
  out = 0;
  for (int k = 0; k < n; ++k) {
    if (!is_digit(s[i + k])) return false;
    out = out * 10 + (s[i + k] - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// RFC 3339: date, "T" (or "t" or a space), time with an optional fraction, "Z" or +hh:mm / -hh:mm.
// Unix ms, the fraction below the millisecond dropped.
std::optional<double> read_rfc3339(std::string_view s) {
  std::size_t i = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, i, 4, y) || !expect(s, i, '-') || !digits(s, i, 2, mo) || !expect(s, i, '-') || !digits(s, i, 2, d))
    return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!digits(s, i, 2, h) || !expect(s, i, ':') || !digits(s, i, 2, mi) || !expect(s, i, ':') || !digits(s, i, 2, sec))
    return std::nullopt;
  std::int64_t frac_ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t first = i;
    while (i < s.size() && is_digit(s[i])) {
      // Digits past the third are consumed but not counted, so .1239 gives 123 ms.
      if (i - first < 3) frac_ms = frac_ms * 10 + (s[i] - '0');
      ++i;
    }
    if (i == first) return std::nullopt;
    // Short fractions are scaled up to milliseconds: .5 reads as 5 and becomes 500.
    for (std::size_t k = i - first; k < 3; ++k) frac_ms *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(s, i, 2, oh) || !expect(s, i, ':') || !digits(s, i, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign covers hours and minutes together, so -02:30 is -150. The offset is subtracted
    // below: 12:00+02:00 is 10:00 UTC.
    offset_min = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{unsigned(mo)}, date::day{unsigned(d)}};
  // digits checks only the count of digits, so impossible dates such as 30 February are refused
  // here, before the conversion to days.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t ms = (days * kSecondsPerDay + h * 3600 + mi * 60 + sec - offset_min * 60) * 1000 + frac_ms;
  return double(ms);
}

// The plain pattern "%Y-%m-%dT%H:%M:%S" as UTC, with nothing after the seconds.
hc::Expected<double> read_plain(const std::string& s) {
  std::istringstream in(s);
  date::sys_seconds tp;
  in >> date::parse("%Y-%m-%dT%H:%M:%S", tp);
  // Running out of text is told apart from a bad character by the stream's end flag.
  if (in.fail()) return hc::fail(in.eof() ? "premature end of input" : "input contains invalid characters or is out of range");
  if (in.peek() != std::char_traits<char>::eof()) return hc::fail("trailing input");
  return double(tp.time_since_epoch().count()) * 1000.0;
}

}  // namespace

std::string format_utc_iso(double t_ms) {
  // Flooring before the cast puts -1 ms in second -1, shown as 23:59:59 on 31 December 1969.
  const std::int64_t s = hc::saturate_cast<std::int64_t>(std::floor(t_ms / 1000));
  const std::int64_t days = floor_div(s, kSecondsPerDay);
  // Times outside the calendar's range get the epoch's text, which keeps the function free of a
  // failure result.
  if (days < kFirstDay || days > kLastDay) return "1970-01-01T00:00:00+00:00";
  // Because the day was rounded down, this lies between 0 and 86399 even before 1970.
  const std::int64_t sod = s - days * kSecondsPerDay;
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(sod / 3600), int(sod / 60 % 60), int(sod % 60));
  return buf;
}

hc::Expected<double> parse_iso_time(std::string_view text) {
  const std::string_view s = trim_space(text);
  std::string bare(s);
  std::string adjusted(s);
  // Two forms are prepared: `adjusted` carries an explicit offset for the RFC 3339 reader, and
  // `bare` drops the closing Z because the plain pattern has no zone.
  if (!s.empty() && s.back() == 'Z') {
    while (!bare.empty() && bare.back() == 'Z') bare.pop_back();
    adjusted = bare + "+00:00";
  } else if (s.find('+') != std::string_view::npos) {
    // an explicit positive offset
  } else {
    const std::size_t dash = s.rfind('-');
    // The date's own dashes stand at indexes 4 and 7 and the time begins at 11, so only a later
    // dash can start an offset. In 2024-05-01T12:00:00-02:00 it is at 19 and nothing is added.
    if (dash == std::string_view::npos || dash < 11) adjusted += "+00:00";
  }
  // The plain reader runs only after this one refuses, and its error is the one reported. Empty
  // text fails both.
  if (auto ms = read_rfc3339(adjusted)) return *ms;
  auto plain = read_plain(bare);
  if (plain) return *plain;
  return hc::fail("horodatage ISO : " + plain.error());
}

}  // namespace tle
