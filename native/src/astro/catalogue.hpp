// The built-in star catalogue (stars_v1.bin, magic "HCA1"): 8858 stars to magnitude 6.5,
// brightest first, with their proper names. Angles in degrees; unit vectors in the equatorial
// frame (x to RA 0 / Dec 0, y to RA 90, z to the north pole).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace astro {

struct CatalogueStar {
  double ra_deg = 0;   // stored float widened
  double dec_deg = 0;  // stored float widened
  double x = 0, y = 0, z = 0;  // cos(dec) cos(ra), cos(dec) sin(ra), sin(dec)
  float mag = 0;
};

struct StarName {
  std::uint32_t index = 0;  // position in StarCatalogue::stars
  std::string name;
};

struct StarCatalogue {
  std::vector<CatalogueStar> stars;  // file order: magnitude, then RA, ascending
  std::vector<StarName> names;       // file order: by the bytes of the name
};

// Parses a whole catalogue file; no partial result.
hc::Expected<StarCatalogue> parse_star_catalogue(std::span<const std::uint8_t> bytes);

// The bytes of stars_v1.bin built into the program.
std::span<const std::uint8_t> builtin_star_catalogue_bytes();

// Parses the built-in bytes; a parse error is fatal: throws std::logic_error with
// "catalogue stars_v1.bin invalide: \"<error>\"".
StarCatalogue star_catalogue_init();

// STAR_CATALOGUE: built once on first use (concurrent first callers wait for the one parse),
// then shared read-only. A failed build is remembered: every access throws the same error.
const StarCatalogue& star_catalogue();

// The first name record of star `index`, or nullptr.
const std::string* star_name(const StarCatalogue& cat, std::uint32_t index);

}  // namespace astro
