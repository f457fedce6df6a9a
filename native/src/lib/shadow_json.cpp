// The shadow watch's verdict as the reply writes it: each outcome its keys and its French text;
// the broad-veil text names the stars dark at once and the stars watched.
#include <string>

#include "lib/video_json.hpp"

namespace lib {

// "checked" false means the watch could not be carried out; "checked" true with "shadow" false
// means it ran and found no moving shadow. Only a candidate sets "shadow" to true and carries the
// schema.
json shadow_report_json(const shadowmath::ShadowReport& r) {
  using shadowmath::ShadowOutcome;
  const std::size_t S = r.n_stars_watched, E = r.n_extinctions, K = r.max_simultaneous_dark;
  switch (r.outcome) {
    // The minimum of 6 stars is fixed text in the reason; the decision was taken before this call,
    // so a new limit must be copied here.
    case ShadowOutcome::too_few_stars:
      return json{{"checked", false},
                  {"reason", "moins de 6 étoiles fixes exploitables — champ trop pauvre pour surveiller les occultations"}};
    case ShadowOutcome::too_short:
      return json{{"checked", false}, {"reason", "vidéo trop courte après calibration"}};
    case ShadowOutcome::no_sequence:
      return json{{"checked", true},
                  {"shadow", false},
                  {"n_stars_watched", S},
                  {"detail", "aucune séquence d'extinctions multiples — pas d'ombre mobile détectée"}};
    case ShadowOutcome::broad_veil:
      // K is the largest number dark at one moment, not the number of extinctions: with K = 9 and
      // S = 12 the text reads "9 étoiles éteintes en même temps sur 12".
      return json{{"checked", true},
                  {"shadow", false},
                  {"n_stars_watched", S},
                  {"max_simultaneous_dark", K},
                  {"detail", std::to_string(K) + " étoiles éteintes en même temps sur " + std::to_string(S) +
                                 " — voile large (nuage, buée, obstacle) et non ombre compacte"}};
    case ShadowOutcome::disparate:
      return json{{"checked", true},
                  {"shadow", false},
                  {"n_stars_watched", S},
                  {"detail", "durées d'extinction trop disparates — voile irrégulier plutôt qu'objet compact"}};
    // Unlike the other checked outcomes, this one does not give n_stars_watched, so a reader
    // cannot count on that key whenever "checked" is true.
    case ShadowOutcome::simultaneous:
      return json{{"checked", true},
                  {"shadow", false},
                  {"detail", "extinctions simultanées sans progression — pas un front mobile"}};
    // The units differ within the object: start and end are in milliseconds, the median
    // occultation in seconds, as the key names say. E goes out as n_stars_occulted here and as
    // n_extinctions when no front was found.
    case ShadowOutcome::candidate:
      return json{{"checked", true},
                  {"shadow", true},
                  {"schema", "halvorn-corvada/shadow@1"},
                  {"n_stars_watched", S},
                  {"n_stars_occulted", E},
                  {"t_start_ms", r.t_start_ms},
                  {"t_end_ms", r.t_end_ms},
                  {"speed_px_s", r.speed_px_s},
                  {"direction_deg", r.direction_deg},
                  {"width_px_estimate", r.width_px_estimate},
                  {"occultation_s_median", r.occultation_s_median},
                  {"front_resid_px", r.front_resid_px},
                  {"note", "Candidat OMBRE MOBILE : des étoiles cataloguées se sont éteintes séquentiellement le long "
                           "d'un front linéaire à vitesse constante — signature d'un objet sombre, à recouper (oiseau, "
                           "ballon, câble… ou plus intéressant)."}};
    // Leaves the switch for the return below, which also serves an outcome without a case, so the
    // function has a reply on each path.
    case ShadowOutcome::no_front:
      break;
  }
  // Speed and residual are given although the front was refused, so that a reader can see how far
  // the extinctions were from a straight front.
  return json{{"checked", true},
              {"shadow", false},
              {"n_stars_watched", S},
              {"n_extinctions", E},
              {"speed_px_s", r.speed_px_s},
              {"front_resid_px", r.front_resid_px},
              {"detail", "extinctions présentes mais sans front linéaire cohérent — scintillement, voile ou hasard"}};
}

}  // namespace lib
