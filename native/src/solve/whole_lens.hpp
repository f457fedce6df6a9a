// The whole-lens fit of a tangent-plane solution: optical centre, tangent point, plate, k1 and k2
// together, for a barrel the radial model about the image centre cannot follow (fit_whole_lens.cpp).
// Private to the solver's fits (fit_wcs_tan tries it); declared apart so that its acceptance rules
// can be tried on a lens made by hand. Pixels about the image centre (cx, cy); residuals in degrees.
#pragma once
#include <optional>
#include <vector>

#include "astro/catalogue.hpp"
#include "solve/solver.hpp"

namespace solve {

// Fits the whole lens from a radial fit (accepted or refused) and its pairs; none unless the fit
// is clearly better than `base` on about as many stars and maps the whole frame.
std::optional<TanFit> refine_lens(const TanFit& base, const std::vector<SourceIn>& src, const astro::StarCatalogue& cat,
                                  double cx, double cy);

}  // namespace solve
