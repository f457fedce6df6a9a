// Reader of the two-line element format: fixed columns 1-69 of each line, numbers read without
// any locale, an optional modulo-10 check digit in column 69. Refusals name the catalogue
// number and the field, never the content of the line.
#include <charconv>
#include <cmath>
#include <string>

#include "sgp4/sgp4.hpp"

namespace sgp4 {

namespace {

// Turns a name and two lines of text into an ElementSet, or into a refusal at the first check that
// fails. read_element_set cuts both lines to one fixed length, slices them by column and hands
// each slice to the reader that fits its notation. Those readers return an empty optional on bad
// input, and the caller turns that into a message naming the field. Some helpers index characters
// without testing the length, so the length checks must run before them. No state is kept between
// calls.
constexpr std::size_t kColumns = 69;

// Columns are 1-based and inclusive, so field(line, 3, 7) is substr(2, 5). A line that ends early
// gives a shortened slice, or an exception if it ends before first_col - 1, hence the size checks
// in the caller.
std::string_view field(std::string_view line, std::size_t first_col, std::size_t last_col) {
  return line.substr(first_col - 1, last_col - first_col + 1);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

template <class I>
std::optional<I> read_integer(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  I v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// [+|-] digits [. digits] or [+|-] . digits: at least one digit, no exponent, no spaces inside.
std::optional<double> read_decimal(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t digits = 0, dots = 0;
  for (char c : s) {
    if (is_digit(c))
      ++digits;
    else if (c == '.')
      ++dots;
    else
      return std::nullopt;
  }
  // Refuses an empty or blank field, a lone sign and a lone point, while "5." and ".5" both pass.
  if (digits == 0 || dots > 1) return std::nullopt;
  std::string text = "0";  // "0.5" for ".5", "05" for "5": from_chars reads both
  text.append(s);
  double v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc{} || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

// Mantissa with an implied leading decimal point and a power of ten: "-12345-3" = -0.12345e-3.
// Blanks in the mantissa count as zeros; a blank exponent sign as "+".
std::optional<double> read_implied(std::string_view s) {
  // Needs exactly eight characters: sign, five mantissa columns, exponent sign, exponent digit.
  // For " 28098-4" the text becomes "0.28098" and the exponent -4, giving 0.000028098.
  const char sign = s[0];
  if (sign != ' ' && sign != '+' && sign != '-') return std::nullopt;
  std::string text = "0.";
  for (char c : s.substr(1, 5)) {
    if (c == ' ')
      text.push_back('0');
    else if (is_digit(c))
      text.push_back(c);
    else
      return std::nullopt;
  }
  const char esign = s[6];
  // The exponent digit is mandatory, so a wholly blank field is refused here rather than read as
  // zero.
  if ((esign != ' ' && esign != '+' && esign != '-') || !is_digit(s[7])) return std::nullopt;
  double mantissa = 0;
  // The result needs no test: the text is by now "0." followed by five digits.
  std::from_chars(text.data(), text.data() + text.size(), mantissa, std::chars_format::fixed);
  const int exponent = (esign == '-' ? -1 : 1) * (s[7] - '0');
  const double v = mantissa * std::pow(10.0, exponent);
  return sign == '-' ? -v : v;
}

// Five columns: up to five digits after leading blanks, or a letter and four digits
// (A = 10 ... Z = 33, without I and O: A0000 = 100000).
std::optional<std::uint64_t> read_catalogue_number(std::string_view s) {
  s = trim(s);
  if (s.size() == 5 && s[0] >= 'A' && s[0] <= 'Z' && s[0] != 'I' && s[0] != 'O') {
    const auto rest = read_integer<std::uint64_t>(s.substr(1));
    if (!rest) return std::nullopt;
    // Each skipped letter shifts those after it down by one: J gives 19 - 1 = 18 and P gives 25 -
    // 2 = 23, so "J2345" is 182345.
    int letter = s[0] - 'A' + 10;
    if (s[0] > 'I') --letter;
    if (s[0] > 'O') --letter;
    return static_cast<std::uint64_t>(letter) * 10000 + *rest;
  }
  return read_integer<std::uint64_t>(s);
}

// Blank counts as zero.
template <class I>
std::optional<I> read_count(std::string_view s) {
  s = trim(s);
  if (s.empty()) return I{0};
  return read_integer<I>(s);
}

// Adds the digits of the first 68 columns, a minus counting as 1 and other characters as 0. A sum
// of 247 needs the check digit 7; a blank in the last column passes unchecked. The line must
// already have 69 characters.
bool checksum_ok(std::string_view line) {
  const char check = line[kColumns - 1];
  if (check == ' ') return true;
  if (!is_digit(check)) return false;
  int sum = 0;
  for (char c : line.substr(0, kColumns - 1)) {
    if (is_digit(c))
      sum += c - '0';
    else if (c == '-')
      sum += 1;
  }
  return sum % 10 == check - '0';
}

}  // namespace

hc::Expected<ElementSet> read_element_set(std::string_view name, std::string_view line1, std::string_view line2,
                                          ReadOptions options) {
  // The number goes in every refusal; it is read first, from whichever line gives it.
  std::optional<std::uint64_t> n1, n2;
  if (line1.size() >= 7) n1 = read_catalogue_number(field(line1, 3, 7));
  if (line2.size() >= 7) n2 = read_catalogue_number(field(line2, 3, 7));
  const std::string number = n1 ? std::to_string(*n1) : n2 ? std::to_string(*n2) : std::string("?");
  const auto refuse = [&](const char* what) { return hc::fail("TLE " + number + " : " + what); };
  const auto unreadable = [&](const char* what) {
    return hc::fail("TLE " + number + " : champ illisible (" + what + ")");
  };

  if (line1.empty() || line1[0] != '1') return refuse("ligne 1 sans son numéro de ligne");
  if (line2.empty() || line2[0] != '2') return refuse("ligne 2 sans son numéro de ligne");
  if (line1.size() < kColumns) return refuse("ligne 1 de moins de 69 colonnes");
  if (line2.size() < kColumns) return refuse("ligne 2 de moins de 69 colonnes");
  // Anything beyond column 69, such as a trailing carriage return, is ignored.
  line1 = line1.substr(0, kColumns);
  line2 = line2.substr(0, kColumns);
  if (!n1 || !n2) return unreadable("numéro de catalogue");
  // Values are compared, not text, so "00005" and "    5" agree.
  if (*n1 != *n2) return refuse("numéros de catalogue différents entre les lignes 1 et 2");
  if (options.checksums) {
    if (!checksum_ok(line1)) return refuse("somme de contrôle fausse (ligne 1)");
    if (!checksum_ok(line2)) return refuse("somme de contrôle fausse (ligne 2)");
  }

  ElementSet s;
  s.name = std::string(name);
  s.catalogue_number = *n1;
  s.classification = line1[7] == ' ' ? 'U' : line1[7];
  s.designator = std::string(trim(field(line1, 10, 17)));

  const auto year = read_integer<int>(field(line1, 19, 20));
  if (!year) return unreadable("année de l'époque");
  {
    const std::string_view day = trim(field(line1, 21, 32));
    const std::size_t dot = day.find('.');
    // Without a point, dot is npos: substr then takes the whole text and the fraction stays 0.
    // With "264.5", the whole part is 264 and ".5" is read separately.
    const auto whole = read_integer<int>(day.substr(0, dot));
    std::optional<double> fraction = 0.0;
    if (dot != std::string_view::npos) {
      const std::string_view digits = day.substr(dot + 1);
      fraction = digits.empty()       ? std::optional<double>(0.0)
                 : all_digits(digits) ? read_decimal(day.substr(dot))
                                      : std::nullopt;
    }
    if (!whole || !fraction || *whole < 1 || *whole > 366) return unreadable("jour de l'époque");
    // Two-digit years pivot at 57: 57 becomes 1957 and 56 becomes 2056.
    s.epoch_year = *year >= 57 ? 1900 + *year : 2000 + *year;
    s.epoch_day = *whole + *fraction;
    // Takes the day and its fraction apart, because the sum in epoch_day rounds away low bits of
    // the fraction.
    s.epoch = epoch_from_tle(*year, *whole, *fraction);
  }

  const auto ndot = read_decimal(field(line1, 34, 43));
  if (!ndot) return unreadable("dérivée du mouvement moyen");
  s.mean_motion_dot = *ndot;
  const auto nddot = read_implied(field(line1, 45, 52));
  if (!nddot) return unreadable("dérivée seconde du mouvement moyen");
  s.mean_motion_ddot = *nddot;
  const auto bstar = read_implied(field(line1, 54, 61));
  if (!bstar) return unreadable("terme de freinage B*");
  s.bstar = *bstar;
  const auto ephemeris = read_count<int>(field(line1, 63, 63));
  if (!ephemeris) return unreadable("type d'éphéméride");
  s.ephemeris_type = *ephemeris;
  const auto element = read_count<int>(field(line1, 65, 68));
  if (!element) return unreadable("numéro d'élément");
  s.element_number = *element;

  const auto incl = read_decimal(field(line2, 9, 16));
  if (!incl) return unreadable("inclinaison");
  s.inclination_deg = *incl;
  const auto raan = read_decimal(field(line2, 18, 25));
  if (!raan) return unreadable("ascension droite du nœud");
  s.raan_deg = *raan;
  {
    // Seven digits behind an implied decimal point (blanks count as zeros), or a number
    // written with its own point.
    const std::string_view e = field(line2, 27, 33);
    std::optional<double> ecc;
    if (trim(e).find_first_of(".+-") != std::string_view::npos) {
      ecc = read_decimal(e);
    } else {
      // "0006703" becomes ".0006703", and a blank field becomes zero. The digit test skips the
      // added point and refuses any other character.
      std::string digits = ".";
      for (char c : e) digits.push_back(c == ' ' ? '0' : c);
      ecc = all_digits(std::string_view(digits).substr(1)) ? read_decimal(digits) : std::nullopt;
    }
    if (!ecc) return unreadable("excentricité");
    // Only a value written with its own point or sign can fail here, such as "1.00000" or
    // "-.00012"; the implied form stays below 1.
    if (!(*ecc >= 0.0 && *ecc < 1.0)) return refuse("excentricité hors de [0, 1)");
    s.eccentricity = *ecc;
  }
  const auto argp = read_decimal(field(line2, 35, 42));
  if (!argp) return unreadable("argument du périgée");
  s.arg_perigee_deg = *argp;
  const auto mean_anomaly = read_decimal(field(line2, 44, 51));
  if (!mean_anomaly) return unreadable("anomalie moyenne");
  s.mean_anomaly_deg = *mean_anomaly;
  const auto motion = read_decimal(field(line2, 53, 63));
  if (!motion) return unreadable("mouvement moyen");
  if (!(*motion > 0.0)) return refuse("mouvement moyen nul ou négatif");
  s.mean_motion = *motion;
  // Starts in the column right after the mean motion, with no separator, so only the column
  // numbers keep the two apart.
  const auto revs = read_count<std::uint64_t>(field(line2, 64, 68));
  if (!revs) return unreadable("numéro de révolution");
  s.revolution_number = *revs;
  return s;
}

}  // namespace sgp4
