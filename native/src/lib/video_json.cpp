// The video report as video_finalize answers it: the events with their flux signatures and
// class sentences (labels_video.cpp), the counts, the authenticity block with each indicator's
// text and the summary made from the tally, the shadow watch's verdict and the stack summary.
// The indicators' texts are cautious hints; their numbers are printed with two decimals (the
// share of frames as a whole percent).
#include <string>

#include "lib/labels.hpp"
#include "lib/video_json.hpp"
#include "platform/numbers.hpp"

namespace lib {

namespace {

constexpr const char* kReportNote =
    "Verdicts prudents fondés sur trajectoire, vitesse angulaire, stabilité et périodicité de la luminosité. "
    "La vitesse en °/s dépend du champ estimé de la caméra.";
constexpr const char* kAuthNote =
    "Analyse expérimentale : indices physiques (bruit de photons, tremblement, cohérence du ciel, cadence). "
    "Une compression forte peut masquer ou imiter ces signaux.";

// The coherent case leaves the switch for the final return, which also answers for a value outside
// the enumeration. With no default, a compiler can point out an enumerator added without its text.
const char* status_text(video::IndicatorStatus s) {
  switch (s) {
    case video::IndicatorStatus::atypique: return "atypique";
    case video::IndicatorStatus::non_mesurable: return "non_mesurable";
    case video::IndicatorStatus::coherent: break;
  }
  return "coherent";
}

// The shape shared by the three indicators. The status is written as the analysis gave it; the
// callers choose only the wording of the detail.
json indicator(const char* id, const char* label, video::IndicatorStatus status, std::string detail) {
  return json{{"detail", std::move(detail)}, {"id", id}, {"label", label}, {"status", status_text(status)}};
}

json noise_json(const video::NoiseIndicator& n) {
  // When the noise cannot be measured, the text gives the level alone and leaves out the
  // correlation, which would suggest a reading that the status denies.
  if (n.status == video::IndicatorStatus::non_mesurable)
    return indicator("bruit_capteur", "Bruit de capteur", n.status,
                     "niveau σ ≈ " + hc::two_decimals(n.level) +
                         " — bruit aplati par la compression ou le débruitage, indice inutilisable");
  return indicator("bruit_capteur", "Bruit de capteur", n.status,
                   "niveau σ ≈ " + hc::two_decimals(n.level) + ", corrélation bruit/luminance " +
                       hc::two_decimals(n.correlation) +
                       " — une vraie caméra bruite davantage dans les zones claires (bruit de photons)");
}

json shake_json(const video::ShakeIndicator& s) {
  const char* label = "Micro-tremblement de la prise de vue";
  // This test comes before the status test because the two unusable cases need different
  // explanations: too little in the picture to follow, or a camera that does not move. In the
  // other order, a bare clip marked non_mesurable would be described as filmed on a tripod.
  if (s.bare)
    return indicator("tremblement", label, s.status,
                     "trop peu d'étoiles ou de contrastes pour suivre la prise de vue — indice inutilisable");
  if (s.status == video::IndicatorStatus::non_mesurable)
    return indicator("tremblement", label, s.status,
                     "caméra parfaitement immobile — trépied probable, indice inutilisable");
  return indicator("tremblement", label, s.status,
                   "amplitude de tremblement " + hc::two_decimals(s.amplitude) +
                       " px (échelle réduite) — une vidéo à main levée tremble toujours ; un mouvement ample et "
                       "parfaitement lisse est inhabituel");
}

json cadence_json(const video::CadenceIndicator& c) {
  // The share is a fraction, so 0.25 is printed as 25 %. The sentence is the same for each status,
  // and only the status field tells whether the rate was judged unusual.
  return indicator("cadence", "Cadence des images", c.status,
                   hc::no_decimals(c.same_share * 100.0f) +
                       " % de frames quasi identiques — un taux élevé suggère une cadence artificielle (interpolation "
                       "ou génération)");
}

// Here m is the number of measurable indicators and a the number of atypical ones. The order of
// the tests matters: nothing measurable comes first, then the single coherent measure, which would
// otherwise get the more assured sentence for a equal to 0.
std::string summary_text(int m, int a) {
  const std::string ms = std::to_string(m);
  if (m == 0) return "Indices d'authenticité non mesurables sur cette vidéo (trop courte ou trop compressée).";
  // One measure alone (the cadence of any clip, say) is no profile of a camera.
  if (m == 1 && a == 0)
    return "1 seul indice mesurable, cohérent avec une vraie caméra — trop peu pour un profil de caméra : rien ne "
           "cloche, mais rien n'est établi.";
  // No atypical indicator means that all the measurable ones agree, so the same number stands on
  // both sides: m = 3 gives 3/3.
  if (a == 0)
    return ms + "/" + ms +
           " indices cohérents avec une vraie caméra. Aucune anomalie de synthèse relevée — ce n'est pas une preuve "
           "d'authenticité, mais rien ne cloche.";
  // A single measure that is atypical also lands here, as the test for one measure above requires
  // a to be 0.
  if (a == 1)
    return "1 indice atypique sur " + ms +
           " mesurables. Peut s'expliquer par un fort retraitement (compression, stabilisation, débruitage) — à "
           "recouper avant de conclure.";
  // Reached with two or more atypical indicators, for example a = 2 and m = 3, which reads 2
  // indices atypiques sur 3.
  return std::to_string(a) + " indices atypiques sur " + ms +
         " mesurables — profil compatible avec une vidéo générée par IA ou lourdement retraitée. Aucun indice n'est "
         "une preuve : demander le fichier original.";
}

}  // namespace

json authenticity_json(const video::AuthenticityReport& r) {
  // Starting from an explicit array makes a report without indicators give an empty list and not
  // null.
  json list = json::array();
  if (r.noise) list.push_back(noise_json(*r.noise));
  if (r.shake) list.push_back(shake_json(*r.shake));
  if (r.cadence) list.push_back(cadence_json(*r.cadence));
  // Both counts come from the report and are not recounted from the list, so the summary follows
  // the tally of the analysis even if an indicator is absent from the list.
  return json{{"atypical", r.atypical},
              {"indicators", std::move(list)},
              {"measurable", r.measurable},
              {"note", kAuthNote},
              {"summary", summary_text(r.measurable, r.atypical)}};
}

json event_point_row(const std::array<float, 4>& q) {
  // A value that is not finite becomes null in its place, so a row keeps its four columns and
  // readers can go by position.
  return json::array({finite_or_null(q[0]), finite_or_null(q[1]), finite_or_null(q[2]), finite_or_null(q[3])});
}

json video_event_json(const video::VideoEvent& e) {
  json pts = json::array();
  for (const auto& q : e.points) pts.push_back(event_point_row(q));
  // The braces make an object only because each entry is a pair starting with a string; one entry
  // of another form would turn the whole value into an array. The same holds for the nested blink
  // block. The label is worked out from the kind and the blink frequency, while the class is
  // copied from the event.
  return {
      {"id", e.id},
      {"class", e.cls},
      {"label", event_label(e.kind, e.blink.freq_hz)},
      {"flux_signature", flux_signature_json(e.flux_signature)},
      {"start_ms", finite_or_null(e.start_ms)},
      {"end_ms", finite_or_null(e.end_ms)},
      {"duration_s", finite_or_null(e.duration_s)},
      {"n_points", e.n_points},
      {"displacement_px", finite_or_null(e.displacement_px)},
      {"path_px", finite_or_null(e.path_px)},
      {"straightness", finite_or_null(e.straightness)},
      {"speed_px_s", finite_or_null(e.speed_px_s)},
      {"deg_per_s_estimate", finite_or_null(e.deg_per_s_estimate)},
      {"flux_mean", finite_or_null(e.flux_mean)},
      {"flux_cv", finite_or_null(e.flux_cv)},
      {"blink",
       {{"periodic", e.blink.periodic},
        {"freq_hz", finite_or_null(e.blink.freq_hz)},
        {"strength", finite_or_null(e.blink.strength)}}},
      {"points", std::move(pts)},
  };
}

// The four fields are written whether or not the clip was judged, so a reader should check judged
// before relying on accelerated or factor.
json time_scale_json(const video::TimeScale& s) {
  // An accelerated clip (a timelapse) has its tracks judged in sky time, its factor a lower bound.
  // Not judged: too few places of the field (no stars, or too short a clip) to tell; the clip is
  // then taken at its own clock.
  return json{{"accelerated", s.accelerated},
              {"factor", finite_or_null(s.factor)},
              {"field_deg_per_s", finite_or_null(s.field_deg_per_s)},
              {"judged", s.judged}};
}

json video_report_json(const video::VideoReport& r) {
  // An explicit object, so that a report with no counts gives {} and not null.
  json counts = json::object();
  for (const auto& [cls, n] : r.counts) counts[cls] = n;
  json list = json::array();
  for (const auto& e : r.events) list.push_back(video_event_json(e));
  // The key is always in the reply: it stays null when the report has no stack summary, which
  // differs from a summary whose available is false.
  json stack = nullptr;
  if (r.stack)
    stack = json{{"available", r.stack->available}, {"n_skipped", r.stack->n_skipped}, {"n_used", r.stack->n_used}};
  // The field of view goes out under two keys, fov_deg and fov_deg_estimate, both from the same
  // value; a change to one must be made to the other to keep them equal.
  return json{{"authenticity", authenticity_json(r.authenticity)},
              {"counts", std::move(counts)},
              {"duration_s", finite_or_null(r.rate.duration_s)},
              {"engine", r.engine},
              {"events", std::move(list)},
              {"fov_deg", finite_or_null(r.fov_deg)},
              {"fov_deg_estimate", finite_or_null(r.fov_deg)},
              {"fps_estimate", finite_or_null(r.rate.fps)},
              {"frames", r.frames},
              {"height", r.height},
              {"note", kReportNote},
              {"shadow", shadow_report_json(r.shadow)},
              {"stack", std::move(stack)},
              {"time_scale", time_scale_json(r.time_scale)},
              {"width", r.width}};
}

}  // namespace lib
