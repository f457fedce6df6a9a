// Element-set lines for tests and benchmarks: a near-Earth set patterned on a published ISS
// set, with its catalogue number, node and mean anomaly replaced and both check digits made
// again.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace test_support {

// The modulo-10 check digit of columns 1-68: digits count their value, "-" counts 1.
inline char tle_check_digit(std::string_view line) {
  int sum = 0;
  for (char c : line.substr(0, 68)) {
    if (c >= '0' && c <= '9') sum += c - '0';
    else if (c == '-') sum += 1;
  }
  return static_cast<char>('0' + sum % 10);
}

inline std::string with_check_digit(std::string line) {
  line.resize(68, ' ');
  line.push_back(tle_check_digit(line));
  return line;
}

struct TleLines {
  std::string line1, line2;
};

// `number` is the text of columns 3-7 (five characters, e.g. "25544" or "    5").
inline TleLines tle_set(std::string_view number, double raan_deg = 247.4627, double mean_anomaly_deg = 325.0288) {
  std::string l1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  292";
  std::string l2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537";
  l1.replace(2, 5, number);
  l2.replace(2, 5, number);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8.4f", raan_deg);
  l2.replace(17, 8, buf);
  std::snprintf(buf, sizeof buf, "%8.4f", mean_anomaly_deg);
  l2.replace(43, 8, buf);
  return {with_check_digit(l1), with_check_digit(l2)};
}

inline std::string padded_number(unsigned n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05u", n % 100000);
  return buf;
}

// A three-line set text ending with a line feed.
inline std::string named_set(const std::string& name, std::string_view number) {
  const auto s = tle_set(number);
  return name + "\n" + s.line1 + "\n" + s.line2 + "\n";
}

}  // namespace test_support
