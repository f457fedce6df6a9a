// The end of a video analysis: open tracks retired, the frame rate estimated, the finished
// tracks classified into events in a fixed order of interest, and the three authenticity
// indicators (sensor noise against luminance, micro-shake, share of near-identical frames)
// derived from the counters the per-frame steps kept. Measures are 32-bit floats, written as
// their exact 64-bit values (null when not finite); each indicator's texts are cautious hints.
#include <algorithm>
#include <cmath>
#include <string>

#include "platform/numbers.hpp"
#include "video/video.hpp"

namespace video {

namespace {

using nlohmann::json;

json num(float v) { return std::isfinite(v) ? json(v) : json(nullptr); }

constexpr const char* kReportNote =
    "Verdicts prudents fondés sur trajectoire, vitesse angulaire, stabilité et périodicité de la luminosité. "
    "La vitesse en °/s dépend du champ estimé de la caméra.";
constexpr const char* kAuthNote =
    "Analyse expérimentale : indices physiques (bruit de photons, tremblement, cohérence du ciel, cadence). "
    "Une compression forte peut masquer ou imiter ces signaux.";

json indicator(const char* id, const char* label, const char* status, std::string detail) {
  return json{{"detail", std::move(detail)}, {"id", id}, {"label", label}, {"status", status}};
}

// Noise level against luminance: bins with more than 2000 residuals, three bins at least.
std::optional<json> noise_indicator(const AuthenticitySamples& a, bool& atypical) {
  std::vector<float> L, S;
  for (std::size_t i = 0; i < 8; ++i) {
    if (a.noise_count[i] <= 2000) continue;
    L.push_back((static_cast<float>(i) + 0.5f) * 32.0f);
    S.push_back(static_cast<float>(std::sqrt(a.noise_sumsq[i] / static_cast<double>(a.noise_count[i]))));
  }
  if (L.size() < 3) return std::nullopt;
  const float n = static_cast<float>(L.size());
  float sl = 0, ss = 0;
  for (std::size_t k = 0; k < L.size(); ++k) sl += L[k], ss += S[k];
  const float mL = sl / n, mS = ss / n;
  float sxy = 0, sxx = 0, syy = 0;
  for (std::size_t k = 0; k < L.size(); ++k) {
    const float dl = L[k] - mL, ds = S[k] - mS;
    sxy += dl * ds;
    sxx += dl * dl;
    syy += ds * ds;
  }
  const float r = (syy > 0 && sxx > 0) ? sxy / (std::sqrt(syy) * std::sqrt(sxx)) : 0.0f;
  atypical = mS < 0.9f || (mS < 2.5f && r < 0.1f);
  return indicator("bruit_capteur", "Bruit de capteur", atypical ? "atypique" : "coherent",
                   "niveau σ ≈ " + hc::two_decimals(mS) + ", corrélation bruit/luminance " + hc::two_decimals(r) +
                       " — une vraie caméra bruite davantage dans les zones claires (bruit de photons)");
}

enum class Shake { absent, coherent, atypique, non_mesurable };

std::optional<json> shake_indicator(const AuthenticitySamples& a, Shake& verdict) {
  verdict = Shake::absent;
  if (a.shake.size() < 20) return std::nullopt;
  const float n = static_cast<float>(a.shake.size());
  float sx = 0, sy = 0;
  for (const auto& s : a.shake) sx += s[0], sy += s[1];
  const float mdx = sx / n, mdy = sy / n;
  const float A = std::fabs(mdx) + std::fabs(mdy);
  float q = 0;
  for (const auto& s : a.shake) q += (s[0] - mdx) * (s[0] - mdx) + (s[1] - mdy) * (s[1] - mdy);
  const float J = std::sqrt(q / n);
  if (A > 0.05f && J < 0.12f) verdict = Shake::atypique;
  else if (A > 0.05f) verdict = Shake::coherent;
  else if (J < 0.1f) verdict = Shake::non_mesurable;
  else verdict = Shake::coherent;
  const char* label = "Micro-tremblement de la prise de vue";
  if (verdict == Shake::non_mesurable)
    return indicator("tremblement", label, "non_mesurable",
                     "caméra parfaitement immobile — trépied probable, indice inutilisable");
  return indicator("tremblement", label, verdict == Shake::atypique ? "atypique" : "coherent",
                   "amplitude de tremblement " + hc::two_decimals(J) +
                       " px (échelle réduite) — une vidéo à main levée tremble toujours ; un mouvement ample et "
                       "parfaitement lisse est inhabituel");
}

std::optional<json> cadence_indicator(const AuthenticitySamples& a, bool& atypical) {
  if (a.compared_frames < 20) return std::nullopt;
  const float q = static_cast<float>(a.same_frames) / static_cast<float>(a.compared_frames);
  atypical = q > 0.25f;
  return indicator("cadence", "Cadence des images", atypical ? "atypique" : "coherent",
                   hc::no_decimals(q * 100.0f) +
                       " % de frames quasi identiques — un taux élevé suggère une cadence artificielle (interpolation "
                       "ou génération)");
}

std::string summary_text(int m, int a) {
  const std::string ms = std::to_string(m);
  if (m == 0) return "Indices d'authenticité non mesurables sur cette vidéo (trop courte ou trop compressée).";
  if (a == 0)
    return ms + "/" + ms +
           " indices cohérents avec une vraie caméra. Aucune anomalie de synthèse relevée — ce n'est pas une preuve "
           "d'authenticité, mais rien ne cloche.";
  if (a == 1)
    return "1 indice atypique sur " + ms +
           " mesurables. Peut s'expliquer par un fort retraitement (compression, stabilisation, débruitage) — à "
           "recouper avant de conclure.";
  return std::to_string(a) + " indices atypiques sur " + ms +
         " mesurables — profil compatible avec une vidéo générée par IA ou lourdement retraitée. Aucun indice n'est "
         "une preuve : demander le fichier original.";
}

}  // namespace

FrameRate frame_rate(std::uint32_t frames, float t_first_ms, float t_last_ms) {
  float d = (t_last_ms - t_first_ms) / 1000.0f;
  if (std::isnan(d) || d < 0.001f) d = 0.001f;
  const float n = frames >= 2 ? static_cast<float>(frames - 1) : 1.0f;
  return FrameRate{d, n / d};
}

int event_class_rank(std::string_view c) {
  if (c == "a_revoir") return 0;
  if (c == "meteore") return 1;
  if (c == "avion") return 2;
  if (c == "satellite") return 3;
  if (c == "proche") return 4;
  return 5;
}

json authenticity_block(const AuthenticitySamples& auth) {
  int measurable = 0, atypical = 0;
  json list = json::array();
  bool atyp = false;
  if (auto j = noise_indicator(auth, atyp)) {
    ++measurable;
    atypical += atyp;
    list.push_back(std::move(*j));
  }
  Shake shake = Shake::absent;
  if (auto j = shake_indicator(auth, shake)) {
    if (shake != Shake::non_mesurable) ++measurable;  // listed, not counted
    atypical += shake == Shake::atypique;
    list.push_back(std::move(*j));
  }
  atyp = false;
  if (auto j = cadence_indicator(auth, atyp)) {
    ++measurable;
    atypical += atyp;
    list.push_back(std::move(*j));
  }
  return json{{"atypical", atypical},
              {"indicators", std::move(list)},
              {"measurable", measurable},
              {"note", kAuthNote},
              {"summary", summary_text(measurable, atypical)}};
}

json VideoSession::finalize() {
  // 1. Open tracks retired in list order; fewer than 6 points are dropped.
  for (auto& t : active)
    if (t.points.size() >= kMinTrackPoints) finished.push_back(std::move(t));
  active.clear();
  // 2, 3, 4: events in the order of interest, a stable sort on the class rank.
  const FrameRate rate = frame_rate(frames, t_first_ms, t_last_ms);
  std::vector<VideoEvent> events;
  events.reserve(finished.size());
  for (const auto& t : finished) events.push_back(classify_track(t, *this, rate.fps));
  std::stable_sort(events.begin(), events.end(), [](const VideoEvent& a, const VideoEvent& b) {
    return event_class_rank(a.cls) < event_class_rank(b.cls);
  });
  // 5. Counts by class key.
  json counts = json::object();
  json list = json::array();
  for (const auto& e : events) {
    json j = to_json(e);
    const std::string key = j.contains("class") && j["class"].is_string() ? j["class"].get<std::string>() : "autre";
    counts[key] = counts.value(key, 0) + 1;
    list.push_back(std::move(j));
  }
  // 9. Stack summary.
  json stack_summary = nullptr;
  if (stack)
    stack_summary = json{{"available", stack->n_used >= 10}, {"n_skipped", stack->n_skipped}, {"n_used", stack->n_used}};
  return json{{"authenticity", authenticity_block(auth)},
              {"counts", std::move(counts)},
              {"duration_s", num(rate.duration_s)},
              {"engine", engine},
              {"events", std::move(list)},
              {"fov_deg", num(fov_deg)},
              {"fov_deg_estimate", num(fov_deg)},
              {"fps_estimate", num(rate.fps)},
              {"frames", frames},
              {"height", height},
              {"note", kReportNote},
              {"shadow", shadowmath::shadow_report(shadow)},
              {"stack", std::move(stack_summary)},
              {"width", width}};
}

}  // namespace video
