// What the tangent-plane fit (fit_tan.cpp) shares with its whole-lens stage (fit_whole_lens.cpp):
// re-matching sources to the catalogue stars a solution places on the frame, and the angular rms
// of a solution. Private to the solver's fits. Pixels and degrees.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "solve/solver.hpp"

namespace solve {

// A catalogue star where a solution places it on the frame, pixels.
struct Candidate {
  double x, y;
  std::uint32_t star;
};

// Each source, in rank order, paired with the nearest untaken of the brightest candidates within
// `radius` pixels. Sources farther than `reach` pixels from (cx, cy) are left out.
std::vector<MatchPair> rematch(const std::vector<Candidate>& all, const std::vector<SourceIn>& src, double radius,
                               double cx = 0, double cy = 0, double reach = INFINITY);

// Root mean square of the pairs' angular residuals under a solution, degrees.
double rms_of(const WcsLite& w, const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& src,
              const astro::StarCatalogue& cat);

}  // namespace solve
