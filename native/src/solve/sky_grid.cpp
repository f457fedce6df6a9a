// The sky grid: catalogue stars filed by cell of about 4 x 4 degrees, and the near-star probe.
#include <algorithm>
#include <cmath>

#include "astro/astro.hpp"
#include "platform/numbers.hpp"
#include "solve/solver.hpp"

namespace solve {

namespace {
using astro::kDeg;
// Each half keeps only the low 16 bits, so a negative cell still gets a distinct key (-1 becomes
// 65535), but values 65536 apart would collide.
std::uint32_t pack_cell(std::int32_t ra, std::int32_t dec) {
  return (std::uint32_t(static_cast<std::uint16_t>(ra)) << 16) | std::uint32_t(static_cast<std::uint16_t>(dec));
}
bool in_i16(std::int32_t v) { return v >= -32768 && v <= 32767; }
}  // namespace

SkyCell sky_cell(double ra_deg, double dec_deg) {
  // RA cells widen as 4 / cos(dec), 8 degrees at declination 60; the 0.05 floor caps them at 80
  // near the poles, where the cosine nears zero.
  const double c = std::max(std::cos(dec_deg * kDeg), 0.05);
  return SkyCell{hc::saturate_cast<std::int16_t>(ra_deg / (4.0 / c)), hc::saturate_cast<std::int16_t>((dec_deg + 90.0) * 0.25)};
}

const std::vector<std::uint32_t>* SkyGrid::stars_in(std::int32_t ra_cell, std::int32_t dec_cell) const {
  // A neighbour offset can step past the 16-bit range; unchecked, 32768 would pack to the same key
  // as -32768.
  if (!in_i16(ra_cell) || !in_i16(dec_cell)) return nullptr;
  auto it = cells.find(pack_cell(ra_cell, dec_cell));
  // Points into the grid's own map, so the list must not outlive the grid.
  return it == cells.end() ? nullptr : &it->second;
}

SkyGrid build_sky_grid(const astro::StarCatalogue& cat, std::uint64_t n_grid) {
  SkyGrid g;
  // Only the address is kept: the catalogue must outlive the grid.
  g.cat = &cat;
  g.n_stars = static_cast<std::size_t>(std::min<std::uint64_t>(n_grid, cat.stars.size()));
  for (std::uint32_t i = 0; i < g.n_stars; ++i) {
    const auto& s = cat.stars[i];
    const SkyCell c = sky_cell(s.ra_deg, s.dec_deg);
    g.cells[pack_cell(c.ra_cell, c.dec_cell)].push_back(i);
  }
  return g;
}

bool catalogue_star_near(const SkyGrid& grid, const Vec3& v, double radius_deg) {
  if (grid.cells.empty()) return false;
  // Folds atan2's -180..180 into 0..360, as -90 gives 270.
  const double ra = std::fmod(std::fmod(std::atan2(v[1], v[0]) / kDeg, 360.0) + 360.0, 360.0);
  // Rounding can push a unit vector's z just past 1, where asin gives NaN.
  const double dec = std::asin(std::clamp(v[2], -1.0, 1.0)) / kDeg;
  const SkyCell c = sky_cell(ra, dec);
  // Only stars whose dot product clears this bound can be within the radius: the exact angle
  // is computed for those alone.
  const double cos_pre = std::cos(std::min(radius_deg, 180.0) * kDeg) - 1e-9;
  for (int dd = -1; dd <= 1; ++dd)
    for (int dr = -1; dr <= 1; ++dr) {
      const auto* list = grid.stars_in(c.ra_cell + dr, c.dec_cell + dd);
      if (!list) continue;
      for (std::uint32_t i : *list) {
        const auto& st = grid.cat->stars[i];
        // The dot product is the cosine of the separation only if both vectors have unit length.
        if (v[0] * st.x + v[1] * st.y + v[2] * st.z < cos_pre) continue;
        if (angle_deg(v, star_vec(st)) < radius_deg) return true;
      }
    }
  return false;
}

}  // namespace solve
