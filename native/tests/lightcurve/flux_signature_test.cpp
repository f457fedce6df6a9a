// The flux signature on synthetic light curves: the three reasons, curves whose clock repeats,
// steady, blinking fast and slow, slow on/off that detrending removes, the step's upper median
// and its floor, the sample cap, and the peak rules on hand-made autocorrelations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "lib/video_json.hpp"
#include "lightcurve/lightcurve.hpp"

namespace {

using lightcurve::FluxSignature;
using lightcurve::Shape;

struct Curve {
  std::vector<float> t, f;
};

// n points from t = 0 with the given step (ms), flux from the time in seconds.
Curve curve(std::size_t n, double step_ms, const std::function<double(double)>& flux) {
  Curve c;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(static_cast<double>(i) * step_ms);
    c.t.push_back(t);
    c.f.push_back(static_cast<float>(flux(t / 1000.0)));
  }
  return c;
}

FluxSignature sig(const Curve& c) { return lightcurve::flux_signature(c.t, c.f); }

double on_off(double t, double period) { return std::fmod(t, period) < period / 2 ? 100.0 : 20.0; }

TEST(FluxSignature, TheThreeReasons) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Curve repeated = curve(20, 0, [](double) { return 50; });
  repeated.t.back() = 4000;  // one step of 4 s: dt 4 s, two samples
  Curve nan_first = curve(20, 500, [](double) { return 50; });
  nan_first.t[0] = nan;
  Curve nan_steps = curve(20, 500, [](double) { return 50; });
  for (std::size_t i = 1; i + 1 < 20; ++i) nan_steps.t[i] = nan;  // no step is positive
  const struct {
    const char* what;
    Curve c;
    const char* reason;
  } cases[] = {
      {"19 points", curve(19, 500, [](double) { return 50; }), lightcurve::kTooFewText},
      {"20 points over 3.9 s", curve(20, 3900.0 / 19, [](double) { return 50; }), lightcurve::kTooShortText},
      {"20 points at one time", curve(20, 0, [](double) { return 50; }), lightcurve::kTooShortText},
      {"times running backwards", curve(20, -500, [](double) { return 50; }), lightcurve::kTooShortText},
      {"a clock that repeats: fewer than 6 samples", repeated, lightcurve::kDegenerateText},
      {"a first time that is not a number", nan_first, lightcurve::kDegenerateText},
      {"no step that is a number", nan_steps, lightcurve::kDegenerateText},
  };
  for (const auto& c : cases) {
    const auto s = sig(c.c);
    EXPECT_EQ(s.shape, Shape::not_analyzed) << c.what;
    EXPECT_EQ(s.reason, c.reason) << c.what;
    const auto j = lib::flux_signature_json(s);
    EXPECT_EQ(j, (nlohmann::json{{"analyzed", false}, {"reason", c.reason}})) << c.what;
  }
  // Fewer fluxes than times: only the pairs count.
  Curve c = curve(25, 500, [](double) { return 50; });
  c.f.resize(19);
  EXPECT_EQ(sig(c).reason, lightcurve::kTooFewText);
}

TEST(FluxSignature, SteadyLight) {
  const auto s = sig(curve(20, 10000.0 / 19, [](double) { return 70; }));
  ASSERT_EQ(s.shape, Shape::steady);
  const auto j = lib::flux_signature_json(s);
  // Interpolating between equal fluxes (a f + a (1 - f)) may move the last bit: close to 0.
  EXPECT_NEAR(j["variability_pct"].get<double>(), 0.0, 1e-9);
  EXPECT_FALSE(j.contains("acf_peak"));
  EXPECT_FALSE(j.contains("schema"));
  EXPECT_EQ(j["periodic"], false);
  EXPECT_EQ(j["analyzed"], true);
  EXPECT_EQ(j["class_hint"], "flux stable");
  EXPECT_EQ(j.size(), 5u);
}

TEST(FluxSignature, BlinkingLights) {
  {
    // On/off of 1 s at 30 frames/s over 10 s.
    const auto s = sig(curve(301, 1000.0 / 30, [](double t) { return on_off(t, 1.0); }));
    ASSERT_EQ(s.shape, Shape::periodic);
    EXPECT_NEAR(s.period_s, 1.0, 0.05);
    EXPECT_NEAR(s.n_periods_seen, 10.0, 0.5);
    const auto j = lib::flux_signature_json(s);
    EXPECT_EQ(j["schema"], "halvorn-corvada/flux-signature@1");
    EXPECT_EQ(j["class_hint"], "clignotement rapide — feux d'aéronef possibles");
    EXPECT_GE(j["acf_peak"].get<double>(), 0.35);
    EXPECT_GE(j["variability_pct"].get<double>(), 6.0);
  }
  {
    // A sine of 3 s, 60 +- 40.
    const auto s = sig(curve(301, 1000.0 / 30, [](double t) { return 60 + 40 * std::sin(2 * M_PI * t / 3.0); }));
    ASSERT_EQ(s.shape, Shape::periodic);
    EXPECT_NEAR(s.period_s, 3.0, 0.15);
    EXPECT_EQ(lib::flux_signature_json(s)["class_hint"],
              "clignotement lent et régulier — rotation d'un corps (culbute) possible");
  }
  for (double period : {3.0, 4.0}) {
    // The 1.5 s moving median follows each level of a slow on/off: only the interpolated
    // samples of the edges are left.
    const auto s = sig(curve(301, 1000.0 / 30, [&](double t) { return on_off(t, period); }));
    EXPECT_EQ(s.shape, Shape::steady) << period;
    EXPECT_LT(s.variability_pct, 0.01) << period;
  }
}

TEST(FluxSignature, IrregularLight) {
  std::uint32_t seed = 5;
  const auto s = sig(curve(301, 1000.0 / 30, [&](double) {
    seed = seed * 1664525u + 1013904223u;
    return 40.0 + 60.0 * static_cast<double>(seed >> 8) / 16777216.0;
  }));
  ASSERT_EQ(s.shape, Shape::irregular);
  const auto j = lib::flux_signature_json(s);
  EXPECT_TRUE(j.contains("acf_peak"));
  EXPECT_EQ(j["class_hint"], "variation irrégulière");
  EXPECT_FALSE(j.contains("period_s"));
}

TEST(FluxSignature, TheStepIsTheUpperMedianWithAFloor) {
  {
    // As many steps of 33 as of 34 ms: the upper median is 34 ms, and the period a whole number
    // of those steps.
    Curve c;
    float t = 0;
    for (int i = 0; i < 301; ++i) {
      c.t.push_back(t);
      c.f.push_back(static_cast<float>(on_off(t / 1000.0, 1.0)));
      t += i % 2 ? 34.0f : 33.0f;
    }
    const auto s = sig(c);
    ASSERT_EQ(s.shape, Shape::periodic);
    const double lags = s.period_s / static_cast<double>(0.034f);
    EXPECT_EQ(lags, std::round(lags));
  }
  {
    // Frames 1 ms apart still resample at 0.02 s.
    const auto s = sig(curve(10001, 1.0, [](double t) { return on_off(t, 1.0); }));
    ASSERT_EQ(s.shape, Shape::periodic);
    const double lags = s.period_s / static_cast<double>(0.02f);
    EXPECT_EQ(lags, std::round(lags));
    EXPECT_NEAR(s.period_s, 1.0, 0.05);
  }
}

TEST(FluxSignature, AtMost4096Samples) {
  // Steady for the first 81.92 s (4096 samples of 0.02 s), blinking afterwards: the blinking
  // lies beyond the cap.
  const auto late = [](double t) { return t < 84.0 ? 60.0 : on_off(t, 1.0); };
  EXPECT_EQ(sig(curve(5001, 20.0, late)).shape, Shape::steady);
  const auto early = [](double t) { return t < 60.0 ? 60.0 : on_off(t, 1.0); };
  EXPECT_NE(sig(curve(5001, 20.0, early)).shape, Shape::steady);
}

TEST(FluxSignature, ValuesThatAreNotNumbersStayContained) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN fluxes sort last in every window, so the medians stay those of the numbers around them;
  // a NaN time inside the clip is passed over by the clamp of the interpolation.
  Curve c = curve(301, 1000.0 / 30, [](double t) { return on_off(t, 1.0); });
  for (std::size_t i : {40u, 41u, 200u}) c.f[i] = nan;
  c.t[100] = nan;
  const auto a = sig(c), b = sig(c);
  EXPECT_EQ(a.shape, b.shape);
  EXPECT_NE(a.shape, Shape::not_analyzed);
  const auto j = lib::flux_signature_json(a);
  for (const auto& [k, v] : j.items()) EXPECT_TRUE(!v.is_number() || std::isfinite(v.get<double>())) << k;
  EXPECT_EQ(j.dump(), lib::flux_signature_json(b).dump());
  // A variability that is not a number is written as null.
  FluxSignature odd;
  odd.shape = Shape::irregular;
  odd.variability_pct = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(lib::flux_signature_json(odd)["variability_pct"].is_null());
}

TEST(FluxSignature, PeakRules) {
  // Local maxima at 10 (0.5) and 20 (0.8): the earlier one holds, 0.5 >= 0.55 x 0.8.
  auto acf_with = [](std::vector<std::pair<std::size_t, double>> peaks, double floor) {
    std::vector<double> a(40, floor);
    a[0] = 1.0;
    a[1] = -0.1;  // the first dip
    for (auto [l, v] : peaks) a[l] = v;
    return a;
  };
  const struct {
    const char* what;
    std::vector<double> acf;
    std::size_t lag;
    double value;
  } cases[] = {
      {"earlier strong peak", acf_with({{10, 0.5}, {20, 0.8}}, 0.1), 10, 0.5},
      {"earlier weak peak", acf_with({{10, 0.4}, {20, 0.8}}, 0.1), 20, 0.8},
      {"equal peaks keep the first", acf_with({{10, 0.6}, {20, 0.6}}, 0.1), 10, 0.6},
      {"nothing above 0", acf_with({}, -0.2), 0, 0.0},
      {"the last lag is never a peak", acf_with({{39, 0.9}}, 0.0), 0, 0.0},
  };
  for (const auto& c : cases) {
    const auto p = lightcurve::retained_peak(c.acf);
    EXPECT_EQ(p.lag, c.lag) << c.what;
    EXPECT_EQ(p.value, c.value) << c.what;
  }
  // No dip: the search starts at lag 1.
  std::vector<double> no_dip{1.0, 0.9, 0.95, 0.5, 0.4};
  EXPECT_EQ(lightcurve::retained_peak(no_dip).lag, 2u);

  const struct {
    std::size_t lag;
    double value, dt, D;
    bool periodic;
  } decisions[] = {
      {25, 0.35, 0.04, 10, true},       // 0.35 exactly counts
      {25, 0.3499, 0.04, 10, false},
      {1, 0.9, 0.04, 10, false},        // a lag of 1 is below two steps
      {2, 0.9, 0.04, 10, true},
      {126, 0.9, 0.04, 10, false},      // 5.04 s: more than half the duration
      {125, 0.9, 0.04, 10, true},
      {0, 0.9, 0.04, 10, false},
  };
  for (const auto& d : decisions)
    EXPECT_EQ(lightcurve::is_period({d.lag, d.value}, d.dt, d.D), d.periodic) << d.lag << " " << d.value;
}

}  // namespace
