// Classification of the measured sources (class keys and French sentences), the reference star
// size in pixels, class counts, the frame verdict and the verdict notes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pipeline/pipeline.hpp"

namespace pipeline {

namespace {

// A peak that stands alone: no neighbour above the noise.
bool lone_peak(const Source& s) { return s.neighbour_snr < kLonePeakSigma; }

}  // namespace

float psf_neighbour_ratio(float fwhm) {
  const float sg = std::fmax(fwhm, 0.5f) / 2.3548f;
  return std::exp(-0.5f / (sg * sg));
}

float reference_fwhm(const std::vector<Source>& sources) {
  std::vector<float> f;
  for (const Source& s : sources) {
    if (lone_peak(s)) continue;  // hot pixels are no measure of the stars
    if (s.elongation < 1.8f && s.npix >= 3 && s.peak_snr >= 5.0f) f.push_back(s.fwhm);
  }
  if (f.size() < 3) return 3.0f;
  return median_f32(f);
}

void classify_sources(std::vector<Source>& sources) {
  const float m = reference_fwhm(sources);
  const float compact_limit = 1.8f * m;
  const float blend_limit = 3.5f * m;
  // A lone peak is a hot pixel when its neighbours are also far below what the frame's own
  // point-spread puts one pixel from a star's centre.
  const float hot_ratio = 0.5f * psf_neighbour_ratio(m);
  for (Source& s : sources) {
    if ((s.npix < 3 && s.fwhm < 1.2f) || (lone_peak(s) && s.neighbour_ratio < hot_ratio)) {
      s.cls = "pixel_chaud";
      s.label = "Pixel chaud / bruit capteur probable";
    } else if (s.elongation >= 3.0f && s.npix > 9) {
      s.cls = "trainee";
      s.label = "Traînée — satellite ou avion probable";
    } else if (s.elongation < 3.0f && s.npix > 799) {
      s.cls = "etendue";
      s.label = "Source étendue — nuage, halo ou reflet possible";
    } else if (s.elongation < 3.0f && s.npix >= 120 && s.elongation >= 2.0f && s.peak_snr >= 8.0f &&
               s.fwhm >= compact_limit) {
      s.cls = "a_revoir";
      s.label = "Signal à revoir — compact allongé, morphologie inhabituelle";
    } else if (s.elongation < 2.2f) {
      s.cls = "ponctuelle";
      s.label = "Source ponctuelle — étoile probable";
    } else if (s.fwhm <= blend_limit) {
      s.cls = "ponctuelle";
      s.label = "Étoiles proches non résolues — double/blend probable";
    } else {
      s.cls = "a_revoir";
      s.label = "Signal à revoir — morphologie inhabituelle";
    }
  }
  // Equal peak SNR keeps the scan order of the segmentation.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.peak_snr > b.peak_snr; });
}

ReportCounts count_classes(const std::vector<Source>& sources, bool truncated) {
  ReportCounts c;
  c.total = sources.size();
  c.truncated = truncated;
  for (const Source& s : sources) {
    if (s.cls == "ponctuelle") ++c.ponctuelle;
    else if (s.cls == "trainee") ++c.trainee;
    else if (s.cls == "pixel_chaud") ++c.pixel_chaud;
    else if (s.cls == "etendue") ++c.etendue;
    else if (s.cls == "a_revoir") ++c.a_revoir;
  }
  return c;
}

std::string one_decimal(double x) {
  double r = std::round(x * 10.0);  // half away from zero
  if (r == 0.0) r = 0.0;              // no "-0.0"
  if (!std::isfinite(r)) return std::isnan(r) ? "NaN" : (r > 0 ? "inf" : "-inf");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", r / 10.0);
  return buf;
}

Verdict frame_verdict(const ReportCounts& c, float k_sigma) {
  if (c.total == 0) {
    return {"aucun_signal", "Aucun signal exploitable au-dessus de " + one_decimal(k_sigma) + "σ"};
  }
  const char* review = " — morphologie inhabituelle, vérification manuelle requise";
  if (c.a_revoir == 1) return {"candidat", std::string("1 signal à revoir") + review};
  if (c.a_revoir >= 2) return {"candidat", std::to_string(c.a_revoir) + " signaux à revoir" + review};
  if (c.trainee == 1) return {"objet_connu", "Objet connu probable — 1 traînée type satellite/avion"};
  if (c.trainee >= 2) {
    return {"objet_connu",
            "Objet connu probable — " + std::to_string(c.trainee) + " traînées type satellite/avion"};
  }
  if (c.ponctuelle >= 1) {
    const std::string s = c.ponctuelle == 1 ? "" : "s";
    return {"champ_stellaire", "Champ stellaire — " + std::to_string(c.ponctuelle) + " source" + s +
                                   " ponctuelle" + s + ", rien d'inhabituel"};
  }
  return {"bruit", "Bruit probable — signaux non exploitables"};
}

std::vector<std::string> verdict_notes(const std::string& gpu_error, bool truncated,
                                       double clipped_pct) {
  std::vector<std::string> notes;
  if (!gpu_error.empty()) notes.push_back("GPU indisponible, repli CPU : " + gpu_error);
  if (truncated) {
    notes.push_back("Extraction tronquée : trop de composantes (image très dense ou seuil trop bas).");
  }
  if (clipped_pct > 1.0) {
    notes.push_back(one_decimal(clipped_pct) +
                    "% des pixels sont saturés : les mesures de flux sur les sources brillantes sont "
                    "approximatives.");
  }
  return notes;
}

}  // namespace pipeline
