// The French sentences of the frame analysis: each source's class, the frame verdict and the
// verdict notes.
#include <string>

#include "lib/labels.hpp"
#include "platform/numbers.hpp"

namespace lib {

std::string source_label(pipeline::SourceKind kind) {
  using K = pipeline::SourceKind;
  // There is no default, so a kind without a case leaves the switch and gets the empty string
  // below.
  switch (kind) {
    case K::hot_pixel: return "Pixel chaud / bruit capteur probable";
    case K::trail: return "Traînée — satellite ou avion probable";
    case K::extended: return "Source étendue — nuage, halo ou reflet possible";
    case K::compact_unusual: return "Signal à revoir — compact allongé, morphologie inhabituelle";
    case K::point: return "Source ponctuelle — étoile probable";
    case K::blend: return "Étoiles proches non résolues — double/blend probable";
    case K::unusual: return "Signal à revoir — morphologie inhabituelle";
  }
  return "";
}

std::string verdict_label(const pipeline::Verdict& v) {
  using K = pipeline::VerdictKind;
  // Used by the plural forms and the star field; the no-signal and noise sentences carry no count.
  const std::string n = std::to_string(v.count);
  switch (v.kind) {
    case K::no_signal: return "Aucun signal exploitable au-dessus de " + hc::one_decimal(v.k_sigma) + "σ";
    case K::review: {
      const char* review = " — morphologie inhabituelle, vérification manuelle requise";
      // The parentheses matter: + binds tighter than ?:, so without them the suffix would follow
      // the plural arm and be lost for a count of 1.
      return (v.count == 1 ? std::string("1 signal à revoir") : n + " signaux à revoir") + review;
    }
    case K::known_object:
      return v.count == 1 ? "Objet connu probable — 1 traînée type satellite/avion"
                          : "Objet connu probable — " + n + " traînées type satellite/avion";
    case K::star_field: {
      // One suffix serves both noun and adjective, which must agree: 3 gives "3 sources
      // ponctuelles", 1 gives "1 source ponctuelle".
      const std::string s = v.count == 1 ? "" : "s";
      return "Champ stellaire — " + n + " source" + s + " ponctuelle" + s + ", rien d'inhabituel";
    }
    case K::noise: return "Bruit probable — signaux non exploitables";
  }
  return "";
}

std::string note_text(const pipeline::VerdictNote& note) {
  using K = pipeline::NoteKind;
  switch (note.kind) {
    // The error text is appended as received, so this sentence can mix French with the wording of
    // gpu_error.
    case K::gpu_fallback: return "GPU indisponible, repli CPU : " + note.gpu_error;
    case K::truncated: return "Extraction tronquée : trop de composantes (image très dense ou seuil trop bas).";
    case K::saturated:
      // clipped_pct is already a percentage, so it is not multiplied by 100 here: 2.5 means 2.5 %
      // of the pixels.
      return hc::one_decimal(note.clipped_pct) +
             "% des pixels sont saturés : les mesures de flux sur les sources brillantes sont approximatives.";
  }
  return "";
}

}  // namespace lib
