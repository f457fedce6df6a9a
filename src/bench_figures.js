// Figures of the investigation report's annex, measured by the benches of
// native/tests/support/annex_benches.cpp; written by tools/annex_figures/run.sh, checked by
// the annex test. Do not edit by hand.
export const BENCH_FIGURES = {
  "anchor": {
    "fisheye": {
      "fields": 10,
      "impostor_pct": 30.0,
      "missing_pct": 20,
      "noise_px": 2,
      "solid": 10,
      "solved": 10,
      "worst_azel_deg": 0.1,
      "worst_centre_arcmin": 4.0,
      "worst_scale_pct": 0.06
    },
    "tangent": {
      "fields": 20,
      "impostor_pct": 30.0,
      "missing_pct": 20,
      "noise_px": 2,
      "solid": 20,
      "solved": 20,
      "worst_centre_arcmin": 0.9,
      "worst_scale_pct": 0.09
    }
  },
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
  "n_benches": 6,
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
  "shadow": {
    "calm_alarms": 0,
    "calm_skies": 3,
    "crossings": 3,
    "detected": 3,
    "occulted_stars": [
      7,
      7
    ],
    "speed_px_s": 25.0,
    "twinkling_alarms": 0,
    "twinkling_skies": 3,
    "veil_alarm": false,
    "worst_front_px": 0.3,
    "worst_speed_error_px_s": 0.0
  },
  "stamp": {
    "agreed": 6,
    "global_verdict": false,
    "scenarios": [
      {
        "check": "sidereal_drift",
        "expected": "compatible",
        "scenario": "honest",
        "verdict": "compatible"
      },
      {
        "check": "horizon",
        "expected": "compatible",
        "scenario": "honest_horizon",
        "verdict": "compatible"
      },
      {
        "check": "horizon",
        "expected": "contredit",
        "scenario": "lying_time",
        "verdict": "contredit"
      },
      {
        "check": "sidereal_drift",
        "expected": "contredit",
        "scenario": "frozen_sky",
        "verdict": "contredit"
      },
      {
        "check": "sidereal_drift",
        "expected": "intestable",
        "scenario": "moving_camera",
        "verdict": "intestable"
      },
      {
        "check": "sidereal_drift",
        "expected": "intestable",
        "scenario": "short_video",
        "verdict": "intestable"
      }
    ]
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
