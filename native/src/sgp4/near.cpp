// The single propagation: near-Earth sets through the lane arithmetic on a plain double (the
// batch runs the very same steps eight lanes at a time), deep-space sets through the
// deep-space model. Also the texts of the failure codes.
#include <cstring>

#include "sgp4/kernel.hpp"

namespace sgp4 {

const char* code_text(int code) {
  switch (code) {
    case kOk:
      return "propagation réussie";
    case kMeanEccentricity:
      return "excentricité moyenne hors de [-0,001 ; 1)";
    case kMeanMotion:
      return "mouvement moyen négatif ou nul";
    case kPerturbedEccentricity:
      return "excentricité perturbée hors de [0 ; 1]";
    case kSemiLatusRectum:
      return "paramètre de l'orbite négatif";
    case kSubOrbital:
      return "éléments sous-orbitaux à l'époque";
    case kDecayed:
      return "satellite retombé (rayon sous celui de la Terre)";
    case kNonFinite:
      return "résultat non fini (ou durée hors de portée)";
    default:
      return "code SGP4 inconnu";
  }
}

Outcome<State> propagate(const Constants& c, double minutes) {
  if (c.deep) return detail::deep_state(c, minutes);
  double terms[detail::kTermCount];
  std::memcpy(terms, &c.near, sizeof terms);
  double r[6];
  Outcome<State> out;
  out.code = static_cast<int>(detail::near_state<double>(terms, minutes, r));
  if (out.ok()) out.value = State{{r[0], r[1], r[2]}, {r[3], r[4], r[5]}};
  return out;
}

Outcome<State> propagate(const Constants& c, double minutes, Resonance& carry) {
  if (c.deep) return detail::deep_state(c, minutes, &carry);
  return propagate(c, minutes);
}

}  // namespace sgp4
