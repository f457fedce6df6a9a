// Verification files in the published layout: element sets with their schedule, expected
// states per set, and the published schedule of times.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sgp4/sgp4.hpp"

namespace sgp4_test {


struct Case {
  sgp4::ElementSet set;
  double start = 0, stop = 0, step = 0;
};

// One expected line: a state, or a failure with its code.
struct Expected {
  double t = 0;
  bool failed = false;
  int code = 0;
  double s[6] = {};
};

struct Block {
  std::uint64_t number = 0;
  std::vector<Expected> lines;
};

inline std::string data_path(const char* name) { return std::string(HC_TEST_DATA_DIR) + "/sgp4/" + name; }

inline std::vector<Case> read_cases(const std::string& path) {
  std::vector<Case> cases;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line, line1;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '1') {
      line1 = line;
      continue;
    }
    if (line[0] != '2' || line.size() < 69) continue;
    auto set = sgp4::read_element_set("", std::string_view(line1).substr(0, 69), std::string_view(line).substr(0, 69),
                                      {.checksums = false});
    EXPECT_TRUE(set.ok()) << set.error();
    if (!set) continue;
    Case c{*set};
    std::istringstream rest(line.substr(69));
    rest >> c.start >> c.stop >> c.step;
    cases.push_back(c);
  }
  return cases;
}

inline std::vector<Block> read_blocks(const std::string& path) {
  std::vector<Block> blocks;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string a, b;
    if (!(f >> a >> b)) continue;
    if (b == "xx") {
      blocks.push_back(Block{std::stoull(a), {}});
      continue;
    }
    Expected e;
    e.t = std::stod(a);
    if (b == "error") {
      e.failed = true;
      f >> e.code;
    } else {
      e.s[0] = std::stod(b);
      for (int k = 1; k < 6; ++k) f >> e.s[k];
    }
    blocks.back().lines.push_back(e);
  }
  return blocks;
}

// 0; the start when it is not 0; then steps while below the stop, the last clamped to it.
inline std::vector<double> schedule(const Case& c) {
  std::vector<double> t{0.0};
  double ts = c.start;
  if (std::fabs(ts) > 1.0e-8) ts -= c.step;
  while (ts < c.stop) {
    ts += c.step;
    if (ts > c.stop) ts = c.stop;
    t.push_back(ts);
  }
  return t;
}

}  // namespace sgp4_test
