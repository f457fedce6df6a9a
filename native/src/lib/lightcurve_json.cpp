// The flux signature as the reply writes it: the shape's numbers, its hint (fast blinking below
// a 2 s period) and a note that says what the shape suggests, never an identification.
#include "lib/video_json.hpp"

namespace lib {

// The set of keys depends on the shape: a reader tests "analyzed" first, then "periodic", before
// looking for the measures. A shape without a case would give an empty object.
json flux_signature_json(const lightcurve::FluxSignature& s) {
  using lightcurve::Shape;
  json o = json::object();
  switch (s.shape) {
    case Shape::not_analyzed:
      o["analyzed"] = false;
      // The reason is passed on as the analysis gave it, and no measure goes with it.
      o["reason"] = s.reason;
      break;
    case Shape::steady:
      o["analyzed"] = true;
      o["periodic"] = false;
      // A steady curve reports its variability but no autocorrelation peak; the two shapes below
      // report both.
      o["variability_pct"] = finite_or_null(s.variability_pct);
      o["class_hint"] = "flux stable";
      o["note"] =
          "Luminosité stable après détendage — cohérent avec un satellite en croisière ou un objet à éclat constant.";
      break;
    case Shape::irregular:
      o["analyzed"] = true;
      o["periodic"] = false;
      o["acf_peak"] = finite_or_null(s.acf_peak);
      o["variability_pct"] = finite_or_null(s.variability_pct);
      o["class_hint"] = "variation irrégulière";
      o["note"] =
          "Luminosité variable mais sans période nette — cohérent avec une lanterne, un reflet changeant ou une "
          "scintillation.";
      break;
    case Shape::periodic:
      o["analyzed"] = true;
      // The schema is written for a periodic signature alone, so its absence does not mean that
      // the analysis failed.
      o["schema"] = lightcurve::kSchema;
      o["periodic"] = true;
      o["period_s"] = finite_or_null(s.period_s);
      o["acf_peak"] = finite_or_null(s.acf_peak);
      o["variability_pct"] = finite_or_null(s.variability_pct);
      o["n_periods_seen"] = finite_or_null(s.n_periods_seen);
      // The comparison is strict: 1.9 s gives the fast blinking hint, exactly 2.0 s the slow
      // rotation one. It uses the unrounded period.
      o["class_hint"] = s.period_s < 2.0 ? "clignotement rapide — feux d'aéronef possibles"
                                         : "clignotement lent et régulier — rotation d'un corps (culbute) possible";
      o["note"] =
          "Période extraite par autocorrélation de la courbe de lumière — un indice de plus au dossier, pas une "
          "identification.";
      break;
  }
  return o;
}

}  // namespace lib
