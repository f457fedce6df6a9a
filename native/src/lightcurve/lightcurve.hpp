// The flux signature of one tracked light: from its light curve (frame times in ms and fluxes,
// 32-bit floats), whether its brightness is steady, varies without a period or blinks with one,
// and then whether the blinking is fast (aircraft lights) or slow (a tumbling body). A pure
// function: every input gives one of four shapes, and none is ever an identification.
// It may use the platform only.
#pragma once
#include <cstddef>
#include <span>
#include <string>

namespace lightcurve {

enum class Shape { not_analyzed, steady, irregular, periodic };

inline constexpr const char* kSchema = "halvorn-corvada/flux-signature@1";
inline constexpr const char* kTooFewText = "moins de 20 mesures de flux — trop court pour une signature";
inline constexpr const char* kTooShortText = "moins de 4 s de suivi — période non contrainte";
inline constexpr const char* kDegenerateText = "horodatage dégénéré";

// One signature. The members a shape does not carry keep their zero values (the reply leaves
// them out).
struct FluxSignature {
  Shape shape = Shape::not_analyzed;
  std::string reason;            // not analysed
  double variability_pct = 0;    // steady, irregular, periodic
  double acf_peak = 0;           // irregular, periodic
  double period_s = 0;           // periodic
  double n_periods_seen = 0;     // periodic
};

// The signature of the first min(times, fluxes) entries; the median time step is taken over the
// whole times list.
FluxSignature flux_signature(std::span<const float> times, std::span<const float> fluxes);

// The retained autocorrelation peak: the highest local maximum from the first dip on, replaced
// by the earliest local maximum before it that reaches 55 % of it. Lag 0 with value 0 when none.
struct Peak {
  std::size_t lag = 0;
  double value = 0;
};
Peak retained_peak(std::span<const double> acf);
// Whether a retained peak is a period: a lag that is not 0, a period T = lag x dt of at least
// two steps, a peak of at least 0.35, and two periods within the duration D (seconds).
bool is_period(const Peak& peak, double dt, double D);

}  // namespace lightcurve
