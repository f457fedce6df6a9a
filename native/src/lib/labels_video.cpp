// The French sentence of each video event class.
#include <string>

#include "lib/labels.hpp"
#include "platform/numbers.hpp"

namespace lib {

// freq_hz is read for an aircraft alone; with another kind its value has no effect on the
// sentence.
std::string event_label(video::EventKind kind, float freq_hz) {
  using K = video::EventKind;
  switch (kind) {
    case K::fixed: return "Source fixe — étoile scintillante ou artefact probable";
    case K::aircraft: return "Avion probable — feux à éclats périodiques (≈ " + hc::one_decimal(freq_hz) + " Hz)";
    case K::fast_meteor: return "Météore probable — traînée brève et rapide";
    case K::slow_fireball: return "Météore probable — bolide lent, sa lumière monte puis s'éteint";
    // This class and the next share their opening words and differ in brightness, stable here and
    // variable without flashes there, so the full sentence is needed to tell them apart.
    case K::steady_satellite:
      return "Satellite ou avion lointain probable — trajectoire rectiligne, luminosité stable";
    case K::varying_satellite:
      return "Satellite ou avion lointain probable — trajectoire rectiligne, vitesse régulière, luminosité variable "
             "sans éclats";
    case K::near: return "Objet proche probable — oiseau, insecte ou débris porté par le vent";
    case K::unusual: return "Signal à revoir — trajectoire inhabituelle pour les causes courantes";
  }
  // Reached when the kind matches no case above.
  return "";
}

}  // namespace lib
