/*
 * Gives tests parsed JSON fixtures from a cache kept for the whole process, and the angle between
 * two sky positions.
 */
#include "support/sky_fixture.hpp"

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

namespace test_support {

const nlohmann::json& data_json(const std::string& relative_path) {
  static std::mutex m;
  static std::map<std::string, nlohmann::json> cache;
  std::lock_guard<std::mutex> lock(m);
  auto it = cache.find(relative_path);
  if (it == cache.end()) {
    std::ifstream f(std::string(HC_TEST_DATA_DIR) + "/" + relative_path);
    // A missing or malformed file throws from the parse, before anything is cached.
    it = cache.emplace(relative_path, nlohmann::json::parse(f)).first;
  }
  // References into a std::map survive later insertions, so the caller may keep this one.
  return it->second;
}

double sky_separation_deg(double ra1, double dec1, double ra2, double dec2) {
  constexpr double kDeg = 0.017453292519943295;
  auto u = [](double ra, double dec) {
    return std::array<double, 3>{std::cos(dec * kDeg) * std::cos(ra * kDeg), std::cos(dec * kDeg) * std::sin(ra * kDeg),
                                 std::sin(dec * kDeg)};
  };
  const auto a = u(ra1, dec1), b = u(ra2, dec2);
  const double c0 = a[1] * b[2] - a[2] * b[1], c1 = a[2] * b[0] - a[0] * b[2], c2 = a[0] * b[1] - a[1] * b[0];
  // Cross product length against dot product stays precise where an arc cosine flattens out.
  return std::atan2(std::sqrt(c0 * c0 + c1 * c1 + c2 * c2), a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / kDeg;
}

}  // namespace test_support
