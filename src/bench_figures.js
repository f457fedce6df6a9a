// Figures of the investigation report's annex, measured by the benches of
// native/tests/support/annex_benches.cpp; written by tools/annex_figures/run.sh, checked by
// the annex test. Do not edit by hand.
export const BENCH_FIGURES = {
  "flux": {
    "blinks": [
      {
        "curves": 10,
        "period_s": 1.0,
        "periodic": 10,
        "worst_error_s": 0.0
      },
      {
        "curves": 10,
        "period_s": 3.0,
        "periodic": 10,
        "worst_error_s": 0.0
      }
    ],
    "irregular_curves": 10,
    "irregular_found": 8,
    "steady_curves": 10,
    "steady_found": 10
  },
  "n_benches": 3,
  "orbit": {
    "aircraft_fit_km": [
      297.0,
      1245.0
    ],
    "aircraft_fitted": 19,
    "aircraft_solid": 8,
    "aircraft_tracks": 36,
    "satellite_fitted": 15,
    "satellite_tracks": 15,
    "satellite_worst_km": 1.2
  },
  "tri": {
    "altitude_in_band": 15,
    "baseline_km": 28.0,
    "draws": 20,
    "far_altitude_km": 400,
    "far_parallax_deg": 3.9,
    "far_refused": true,
    "median_altitude_km": 9.9,
    "median_speed_km_h": 896.0,
    "sigma_deg": 2.0,
    "triangulated": 20,
    "true_speed_km_h": 901.0,
    "worst_altitude_error_km": 0.5,
    "worst_speed_error_km_h": 21.0
  }
};
