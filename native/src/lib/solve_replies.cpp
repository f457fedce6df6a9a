// The replies of the plate-solving and sky commands, made from the solver's and the sky checks'
// records: the sky anchor with its quality word, reason and note sentences, the sky
// authenticity checks (their detail sentences from labels_sky.cpp), the position fix from
// zenith photos and the anchored video track.
#include <string>

#include "lib/labels.hpp"
#include "lib/solve_json.hpp"

namespace lib {

namespace {

json azel_json(const astro::AzEl& d) { return json{{"az", d.az}, {"el", d.el}}; }

// The refusals and failures: their reason, and the counts that go with each.
json unsolved_json(const solve::SolveResult& r) {
  using O = solve::SolveOutcome;
  // Starts with what each refusal shares; the switch then adds the reason and whichever counts and
  // timing suit the stage at which solving stopped.
  json out{{"solved", false}, {"n_detected", r.n_detected}};
  switch (r.outcome) {
    case O::unrealistic_field: out["reason"] = "champ demandé irréaliste (max 250°)"; break;
    // The usable count appears inside the sentence, not as a member of its own: with n_usable at 5
    // the reason ends in "(5)". The no_match case does the reverse and writes n_usable as a
    // member.
    case O::too_few_sources:
      out["reason"] = "moins de 8 étoiles exploitables (" + std::to_string(r.n_usable) + ")";
      break;
    case O::no_match:
      out["n_usable"] = r.n_usable;
      out["reason"] =
          "aucun appariement d'étoiles convaincant (champ estimé erroné, nuages, ou trop peu de vraies étoiles)";
      out["solve_ms"] = r.solve_ms;
      break;
    case O::tan_fit_unstable:
      out["reason"] = "ajustement WCS instable";
      out["solve_ms"] = r.solve_ms;
      break;
    case O::fisheye_fit_unstable:
      out["reason"] = "ajustement fisheye instable";
      out["solve_ms"] = r.solve_ms;
      break;
    // Not reached from solve_result_json, which calls this only for other outcomes; it is listed
    // so that the switch names this enumerator too.
    case O::solved: break;
  }
  // Written only when true, here and in the solved reply, so a consumer must take an absent
  // time_limit_hit as false.
  if (r.time_limit_hit) out["time_limit_hit"] = true;
  return out;
}

}  // namespace

// Keeps the order of the input, and no matches gives an empty array rather than null.
json matched_stars_json(const std::vector<solve::MatchedStar>& stars) {
  json out = json::array();
  for (const auto& m : stars) {
    json o{{"source_id", m.source_id}, {"x", m.x}, {"y", m.y}, {"ra", m.ra}, {"dec", m.dec}, {"mag", m.mag}};
    if (m.name) o["name"] = *m.name;
    out.push_back(std::move(o));
  }
  return out;
}

json solve_result_json(const solve::SolveResult& r) {
  // Past this line the outcome is solved, so the members below may be filled without testing it
  // again.
  if (r.outcome != solve::SolveOutcome::solved) return unsolved_json(r);
  json out{{"solved", true},
           {"schema", "halvorn-corvada/sky-anchor@1"},
           {"ra_center", r.ra_center},
           {"dec_center", r.dec_center},
           {"fov_x_deg", r.fov_x_deg},
           {"pixel_scale_arcsec", r.pixel_scale_arcsec},
           {"parity", r.parity},
           {"n_detected", r.n_detected},
           {"n_matched", r.n_matched},
           {"inlier_ratio", r.inlier_ratio},
           {"residual_arcmin", r.residual_arcmin},
           {"quality", r.solid ? "solide" : "incertaine"},
           {"matched", matched_stars_json(r.matched)},
           {"fov_bin_used", r.fov_bin_used}};
  // At most one lens model is written, and wcs wins if both are set. Rotation, distortion and a
  // WCS note belong to this branch; the fisheye branch has its own note and a projection member.
  if (r.wcs) {
    out["rotation_deg"] = r.rotation_deg;
    out["wcs"] = to_json(*r.wcs);
    out["distortion_k1"] = r.wcs->k1;
    if (r.wcs->k2 != 0) out["distortion_k2"] = r.wcs->k2;
    // The coefficients are compared with exactly zero, so any non-zero k1 or k2 counts as measured
    // distortion. The distortion_unmeasured flag matters only when both are zero, where it
    // separates a radial fit that failed from a lens with nothing significant to correct.
    if (r.wcs->k1 != 0 || r.wcs->k2 != 0) out["note"] = "Ancrage local, hors ligne. Distorsion radiale de l'objectif mesurée et corrigée (v2).";
    else if (r.distortion_unmeasured)
      out["note"] = "Ancrage local, hors ligne. Distorsion de l'objectif non mesurée : l'ajustement radial n'a pas abouti.";
    else out["note"] = "Ancrage local, hors ligne. Aucune distorsion d'objectif significative détectée.";
  } else if (r.fisheye) {
    out["projection"] = "fisheye-equidistant";
    // The focal length appears twice, here at the top level and again inside the fisheye object
    // written by to_json.
    out["f_px"] = r.fisheye->f_px;
    out["fisheye"] = to_json(*r.fisheye);
    out["note"] =
        "Ancrage FISHEYE (projection équidistante r = f·θ) — champ total mesuré, focale auto-calibrée. "
        "Les événements de la veille tout-ciel reçoivent leur az/él par ce modèle.";
  }
  if (r.center_azel) out["center_azel"] = azel_json(*r.center_azel);
  out["solve_ms"] = r.solve_ms;
  if (r.time_limit_hit) out["time_limit_hit"] = true;
  return out;
}

json sky_verification_json(const solve::SkyVerification& v) {
  const auto& hz = v.horizon;
  // The verdict is passed through as the check gave it, while the detail sentence is chosen from
  // the outcome, so the two come from separate fields of the record.
  const json horizon{{"el_deg", hz.el_deg}, {"az_deg", hz.az_deg}, {"verdict", hz.verdict}, {"detail", horizon_detail(hz.outcome)}};
  const auto& d = v.sidereal_drift;
  json drift{{"predicted_deg", d.predicted_deg}, {"measured_deg", d.measured_deg}, {"verdict", d.verdict},
             {"detail", drift_detail(d.outcome)}};
  // The angle is left out when the check has none, so its absence is distinct from a measured
  // angle of zero.
  if (d.angle_deg) drift["angle_deg"] = *d.angle_deg;
  const auto& b = v.bright_bodies;
  json bodies{{"sun_el_deg", b.sun_el_deg}, {"verdict", b.verdict}, {"detail", bodies_detail(b.outcome)}};
  // Two cases stay apart: no list at all omits the member, while a list that is present but empty
  // is written as [].
  if (b.expected_in_frame) {
    json list = json::array();
    for (const auto& e : *b.expected_in_frame) list.push_back(json{{"name", e.name}, {"x", e.x}, {"y", e.y}, {"mag", e.mag}});
    bodies["expected_in_frame"] = std::move(list);
  }
  json checks = json::object();
  checks["horizon"] = horizon;
  checks["sidereal_drift"] = std::move(drift);
  checks["bright_bodies"] = std::move(bodies);
  return json{{"schema", "halvorn-corvada/sky-authenticity@1"},
              {"checks", std::move(checks)},
              {"note",
               "Chaque test est indépendant : compatible / contredit / intestable. Aucun test ne prouve à lui seul "
               "qu'une vidéo est authentique."}};
}

json celestial_fix_json(const std::optional<solve::CelestialFix>& fix) {
  // An absent fix is a normal reply with ok false, not an error, so callers must test ok before
  // reading lat and lon.
  if (!fix) return json{{"ok", false}, {"reason", "aucun champ résolu fourni"}};
  json per_photo = json::array();
  for (const auto& p : fix->per_photo) per_photo.push_back(json{{"lat", p.lat}, {"lon", p.lon}});
  // The 111 km in the note is one degree of latitude: about 40,000 km around the Earth divided by
  // 360. A tilt shared by all the photos shifts them together, which is why their agreement can't
  // reveal it.
  return json{{"ok", true},
              {"lat", fix->lat},
              {"lon", fix->lon},
              {"n_photos", fix->n_photos},
              {"dispersion_km", fix->dispersion_km},
              {"sigma_km", fix->sigma_km},
              {"per_photo", std::move(per_photo)},
              {"note",
               "Position par le zénith : la précision dépend surtout de l'horizontalité de l'appareil (1° "
               "d'inclinaison ≈ 111 km). L'incertitude affichée ne mesure que la cohérence entre photos."}};
}

json track_anchor_json(const solve::TrackAnchor& t) {
  json sky = json::array();
  for (const auto& p : t.points_sky) {
    json o{{"t_ms", p.t_ms}, {"ra", p.ra}, {"dec", p.dec}};
    // Azimuth and elevation go flat into the point, unlike center_azel, which is a nested object.
    // Points without them carry only time, ra and dec, so one track may mix both shapes.
    if (p.azel) {
      o["az"] = p.azel->az;
      o["el"] = p.azel->el;
    }
    sky.push_back(std::move(o));
  }
  // The two_solutions flag becomes a word here: "double" when it is set, otherwise "simple".
  return json{{"points_sky", std::move(sky)},
              {"path_deg", t.path_deg},
              {"deg_per_s_measured", t.deg_per_s_measured},
              {"duration_s", t.duration_s},
              {"camera_drift_deg", t.camera_drift_deg},
              {"anchor_mode", t.two_solutions ? "double" : "simple"}};
}

}  // namespace lib
