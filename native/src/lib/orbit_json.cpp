// The trajectory replies. Numbers go out as the module computed them; the sentences of a
// rejected fit and of a too narrow parallax are written here from those numbers.
#include "lib/orbit_json.hpp"

#include "platform/numbers.hpp"

namespace lib {

// The two failures return early, and what remains is written as a fit. Both have "fitted" false; a
// rejected fit can be told from an unusable track by its extra numbers.
json orbit_fit_json(const orbit::OrbitFit& f) {
  using Outcome = orbit::OrbitFit::Outcome;
  // The JSON library turns a braced list into an object when each item is a pair that starts with
  // a string, which is how the replies here get their keys.
  if (f.outcome == Outcome::Unusable) return json{{"fitted", false}, {"reason", f.reason}};
  // The mismatch is a fraction: 0.25 reads as 25 % in the sentence but stays 0.25 under its key.
  // The sentence rounds its numbers while the keys keep them whole. The altitude goes out as
  // best_h_km rather than altitude_km, so a reader looking for altitude_km cannot take a rejected
  // altitude for a result.
  if (f.outcome == Outcome::Rejected)
    return json{{"fitted", false},
                {"reason", "aucune orbite circulaire basse ne colle (écart Kepler " + hc::fixed_text(100 * f.kepler_mismatch, 0) +
                               " %, planéité " + hc::fixed_text(f.plane_rms_deg, 2) + "°, uniformité " +
                               hc::fixed_text(f.theta_rms_deg, 3) +
                               "°) — mouvement non orbital (avion, proche, erratique) ou arc trop bruité"},
                {"best_h_km", f.h_km},
                {"kepler_mismatch", f.kepler_mismatch},
                {"plane_rms_deg", f.plane_rms_deg},
                {"theta_rms_deg", f.theta_rms_deg}};
  // Fit errors are given for an accepted orbit too, under the same keys as for a rejected one, so
  // the two can be compared. The solid flag changes the quality word and nothing else in the
  // reply.
  return json{{"fitted", true},
              {"schema", "halvorn-corvada/orbit-fit@1"},
              {"altitude_km", f.h_km},
              {"period_min", f.period_min},
              {"speed_km_s", f.speed_km_s},
              {"inclination_deg", f.inclination_deg},
              {"kepler_mismatch", f.kepler_mismatch},
              {"plane_rms_deg", f.plane_rms_deg},
              {"theta_rms_deg", f.theta_rms_deg},
              {"arc_s", f.arc_s},
              {"n_points", f.n_points},
              {"quality", f.solid ? "solide" : "incertaine"},
              {"note",
               "Hypothèse orbite quasi circulaire. L'altitude est contrainte par l'accord entre la vitesse angulaire mesurée "
               "(ancrage étoiles) et la vitesse képlérienne — pas par la parallaxe."}};
}

// Follows the pattern of orbit_fit_json: refusals leave first, and an outcome that is neither of
// the two is written as a success.
json triangulation_json(const orbit::Triangulation& t) {
  using Outcome = orbit::Triangulation::Outcome;
  if (t.outcome == Outcome::Refused) return json{{"triangulated", false}, {"reason", t.reason}};
  // The sentence sets the median angle between the sight lines against the compass error: 0.4° for
  // an error of 3° says nothing about distance. sigma_deg appears in the sentence alone, while
  // baseline and parallax also have keys.
  if (t.outcome == Outcome::SameDirections)
    return json{{"triangulated", false},
                {"reason", "les deux stations voient des directions quasi identiques (écart médian " +
                               hc::fixed_text(t.parallax_deg, 1) + "° pour une erreur boussole de " +
                               hc::fixed_text(t.sigma_deg, 0) + "°) — objet trop lointain pour cette base de " +
                               hc::fixed_text(t.baseline_km, 0) + " km, il faudrait des stations plus écartées"},
                {"baseline_km", t.baseline_km},
                {"parallax_deg", t.parallax_deg}};
  // A reference into t, valid because the values are copied into the reply before the function
  // returns.
  const auto& end = t.terminal;
  // Lists of plain numbers, such as the velocity and the altitude range, become arrays because
  // their items are not pairs starting with a string; the terminal point, made of such pairs,
  // becomes an object. The order inside the arrays is therefore part of the format.
  return json{{"triangulated", true},
              {"schema", "halvorn-corvada/triangulation@1"},
              {"terminal",
               {{"lat", end.lat},
                {"lon", end.lon},
                {"alt_km", end.alt_km},
                {"v_enu_m_s", {end.v_enu_m_s[0], end.v_enu_m_s[1], end.v_enu_m_s[2]}}}},
              {"n_points", t.n_points},
              {"baseline_km", t.baseline_km},
              {"distance_km", t.distance_km},
              {"altitude_km", t.altitude_km},
              {"altitude_range_km", {t.altitude_range_km[0], t.altitude_range_km[1]}},
              {"speed_km_h", t.speed_km_h},
              {"miss_distance_km", t.miss_distance_km},
              {"same_object_likely", t.same_object_likely},
              {"parallax_deg", t.parallax_deg},
              {"quality", t.solid ? "solide" : "incertaine"},
              {"note",
               "Altitude et vitesse RÉELLES par parallaxe — la réponse qu'aucun témoin isolé ne peut donner. Bornes = ±1σ "
               "d'erreur boussole sur chaque station."}};
}

json strewn_field_json(const orbit::StrewnField& field) {
  if (!field.computed) return json{{"computed", false}, {"reason", field.reason}};
  // Started as an array so that a computed field without impacts is written as [] and not as null.
  json impacts = json::array();
  for (const auto& i : field.impacts)
    impacts.push_back(
        {{"mass_kg", i.mass_kg}, {"lat", i.lat}, {"lon", i.lon}, {"downrange_km", i.downrange_km}, {"fall_s", i.fall_s}});
  // The number of profile points alone chooses the note: 0 gives the windless warning, 1 or more
  // the sentence for a supplied profile.
  const bool windy = field.wind_profile_points > 0;
  return json{{"computed", true},
              {"schema", "halvorn-corvada/strewn-field@1"},
              {"impacts", std::move(impacts)},
              {"wind_profile_points", field.wind_profile_points},
              {"note", windy ? "Avec profil de vents fourni. La zone reste une estimation : masse, densité et fragmentation "
                               "sont supposées."
                             : "SANS VENT (première approximation) : la dérive réelle peut décaler la zone de plusieurs km. "
                               "Fournir un profil de vents (radiosondage) pour affiner."}};
}

}  // namespace lib
