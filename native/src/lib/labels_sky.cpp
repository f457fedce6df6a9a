// The French sentences that explain each outcome of the sky authenticity tests.
#include <string>

#include "lib/labels.hpp"

namespace lib {

std::string horizon_detail(solve::HorizonOutcome outcome) {
  switch (outcome) {
    case solve::HorizonOutcome::below:
      // Adjacent literals are joined with nothing between them, so the space ending the first
      // piece keeps the words apart; the longer sentences below rely on the same thing.
      return "Ce champ d'étoiles était SOUS l'horizon au lieu et à l'heure revendiqués — la vidéo ne peut pas y "
             "avoir été filmée.";
    case solve::HorizonOutcome::above: return "Champ au-dessus de l'horizon au moment revendiqué.";
  }
  return "";
}

std::string drift_detail(solve::DriftOutcome outcome) {
  using O = solve::DriftOutcome;
  switch (outcome) {
    // The 20 s is fixed text, not a value taken from the test: the outcome is already decided when
    // it arrives here, so a change of that limit has to be repeated in the sentence by hand.
    case O::too_short:
      return "Vidéo trop courte pour mesurer la rotation du ciel (il faut ≥ ~20 s d'écart entre ancrages).";
    case O::camera_moving:
      return "Caméra en mouvement (dérive mesurée >> rotation du ciel) — test sidéral non applicable.";
    case O::frozen:
      return "Ciel FIGÉ : sur cette durée le vrai ciel tourne de façon mesurable, or le champ n'a pas bougé — "
             "incompatible avec une caméra fixe filmant le vrai ciel (composite ou image générée probable).";
    case O::conforming:
      return "Dérive sidérale mesurée conforme (amplitude et direction) — signature d'un vrai ciel filmé en "
             "continu.";
    // Differs from the conforming case in direction or amplitude, not in the range of the drift.
    case O::atypical:
      return "Dérive dans la plage sidérale mais direction/amplitude atypiques (suivi manuel probable).";
  }
  return "";
}

std::string bodies_detail(solve::BodiesOutcome outcome) {
  using O = solve::BodiesOutcome;
  switch (outcome) {
    case O::sun_in_field:
      return "Le SOLEIL se trouverait dans ce champ au moment revendiqué — incompatible avec un champ d'étoiles "
             "résolu.";
    // As with the 20 s above, the 5° is written into the sentence and does not follow the test's
    // own limit.
    case O::daylight:
      return "Plein jour au lieu/heure revendiqués (Soleil à plus de 5° de hauteur), or la vidéo montre un ciel "
             "étoilé résolu.";
    case O::none_expected: return "Aucun astre brillant attendu dans ce champ — rien à contredire.";
    // The sentence points to positions that this function does not receive, so the caller has to
    // give them beside it.
    case O::bodies_expected:
      return "Astres brillants attendus dans le champ aux positions indiquées : vérifier leur présence dans "
             "l'image.";
  }
  return "";
}

}  // namespace lib
