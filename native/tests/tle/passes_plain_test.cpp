// The pass list against the plain computation it shortens: every sample of the window
// propagated one by one, its angles from look_angles and its sky rate from the velocity taken
// across the line of sight. The batch propagation, the shared split of the window's seconds,
// the samples judged below before their angles and the rates taken only over kept passes must
// give the same passes, bit for bit (the rates to rounding).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "astro/astro.hpp"
#include "support/tle_text.hpp"
#include "tle/tle.hpp"

namespace {

constexpr double kStepMs = tle::kPassStepMs;

// Line 2 of the fixture set with its inclination, eccentricity and mean motion replaced.
std::string shaped(unsigned number, double raan, double anomaly, const char* incl, const char* ecc, const char* motion,
                   const char* bstar = nullptr) {
  auto s = test_support::tle_set(test_support::padded_number(number), raan, anomaly);
  if (incl) s.line2.replace(8, 8, incl);
  if (ecc) s.line2.replace(26, 7, ecc);
  if (motion) s.line2.replace(52, 11, motion);
  s.line2 = test_support::with_check_digit(s.line2.substr(0, 68));
  if (bstar) {
    s.line1.replace(53, 8, bstar);
    s.line1 = test_support::with_check_digit(s.line1);
  }
  return "SAT " + std::to_string(number) + "\n" + s.line1 + "\n" + s.line2 + "\n";
}

// Low sets around the sky, 12-hour eccentric and geostationary ones, a set that decays within
// the window and a low-inclination set that a northern observer never sees high.
std::string mixed_catalogue() {
  std::string text;
  for (unsigned i = 0; i < 24; ++i) text += shaped(100 + i, (i * 37) % 360 + 0.25, (i * 53) % 360 + 0.5, nullptr, nullptr, nullptr);
  for (unsigned i = 0; i < 4; ++i) text += shaped(200 + i, i * 90 + 10.0, i * 45 + 5.0, " 63.4000", "7000000", " 2.00600000");
  for (unsigned i = 0; i < 3; ++i) text += shaped(300 + i, i * 120 + 3.0, 0.0, "  0.0500", "0002000", " 1.00270000");
  text += shaped(400, 80.0, 10.0, nullptr, nullptr, " 16.3000000", " 90000-1");
  text += shaped(401, 150.0, 90.0, "  5.0000", nullptr, nullptr);
  return text;
}

struct Station {
  const char* name;
  double lat, lon;
};

// The sky rate (degrees per second) of a TEME state seen from an observer on the sphere.
double plain_rate(const sgp4::State& st, double t_ms, double lat, double lon) {
  constexpr double kOmega = 7.292115146706979e-5;  // rad/s
  const auto r = astro::teme_to_earth_fixed(st.r, t_ms);
  const auto v = astro::teme_to_earth_fixed(st.v, t_ms);
  const std::array<double, 3> ve{v[0] + kOmega * r[1], v[1] - kOmega * r[0], v[2]};
  const auto o = astro::sphere_point(astro::kEarthRadiusM, lat, lon);
  std::array<double, 3> d{};
  for (int i = 0; i < 3; ++i) d[i] = r[i] - o[i] / 1000;
  const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const double along = (ve[0] * d[0] + ve[1] * d[1] + ve[2] * d[2]) / rho;
  double across2 = 0;
  for (int i = 0; i < 3; ++i) across2 += std::pow(ve[i] - along * d[i] / rho, 2);
  return std::sqrt(across2) / rho / astro::kDeg;
}

struct Plain {
  std::vector<tle::SatellitePass> passes;
  std::size_t dropped = 0;
  std::vector<std::vector<double>> rates;  // per pass, over its samples at or above the threshold
};

Plain plain_passes(const tle::TleCatalogue& cat, const Station& st, double now, std::size_t count) {
  Plain out;
  const double middle = now + double(count - 1) * kStepMs / 2;
  std::vector<std::pair<std::string, std::pair<tle::SatellitePass, std::vector<double>>>> rows;
  for (const auto& sat : cat.satellites) {
    if (tle::judge_age(sat, middle) == tle::SetAge::LeftOut) continue;
    std::vector<std::optional<tle::LookAngles>> samples(count);
    std::vector<double> rates(count, NAN);
    bool answered = false, out_of_orbit = false;
    for (std::size_t k = 0; k < count && !out_of_orbit; ++k) {
      const double t = now + double(k) * kStepMs;
      const auto m = sgp4::minutes_since_epoch(sat.constants.epoch, std::int64_t(std::floor(t / 1000)) * 1000);
      if (!m) continue;
      const auto state = sgp4::propagate(sat.constants, *m);
      if (state.code != sgp4::kOk) continue;
      const auto& r = state.value.r;
      if (r[0] * r[0] + r[1] * r[1] + r[2] * r[2] < tle::kDecayedRadiusKm * tle::kDecayedRadiusKm) continue;
      if (!tle::state_in_orbit(sat, state.code, r[0], r[1], r[2])) {
        out_of_orbit = true;
        break;
      }
      answered = true;
      samples[k] = tle::look_angles(sat, t, st.lat, st.lon);
      if (samples[k] && samples[k]->elevation_deg >= tle::kPassMinElevationDeg) rates[k] = plain_rate(state.value, t, st.lat, st.lon);
    }
    if (out_of_orbit || !answered) {
      ++out.dropped;
      continue;
    }
    for (tle::Pass p : tle::scan_passes(samples, now)) {
      std::vector<double> in_pass;
      for (double t = p.start_ms; t <= p.end_ms; t += kStepMs) {
        const double r = rates[std::size_t(std::llround((t - now) / kStepMs))];
        if (!std::isnan(r)) in_pass.push_back(r);
      }
      p.set_age_d = tle::set_age_days(sat, p.culmination_ms);
      p.old = tle::judge_age(sat, p.culmination_ms) != tle::SetAge::Fresh;
      rows.push_back({tle::format_utc_iso(p.start_ms), {tle::SatellitePass{sat.name, p}, in_pass}});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& r : rows) {
    out.passes.push_back(r.second.first);
    out.rates.push_back(r.second.second);
  }
  return out;
}

TEST(LocalPasses, SameAsEverySamplePropagatedOneByOne) {
  const auto cat = tle::parse_tle_text(mixed_catalogue(), "cache", 0);
  ASSERT_TRUE(cat) << cat.error();
  ASSERT_EQ(cat->satellites.size(), 33u);
  const double epoch = sgp4::epoch_unix_ms(cat->satellites.front().constants.epoch);
  const Station stations[] = {{"paris", 48.8, 2.35}, {"santiago", -33.45, -70.66}, {"equator", 0.0, 100.0}};
  std::size_t compared = 0, deep = 0, void_sets = 0;
  for (const Station& st : stations) {
    // 417 ms past the second: the propagation takes whole seconds, the Earth's turn the exact time.
    for (const double after : {3 * 3'600'000.0 + 417, 2 * 86'400'000.0 + 59'999}) {
      const double now = std::floor(epoch + after);
      SCOPED_TRACE(std::string(st.name) + " +" + std::to_string(after) + " ms");
      tle::Context ctx;
      ctx.now_unix_ms = [now] { return std::int64_t(now); };
      const tle::PassList got = tle::local_passes(*cat, st.lat, st.lon, 24, ctx);
      const Plain want = plain_passes(*cat, st, now, tle::pass_sample_count(24));
      EXPECT_EQ(got.dropped, want.dropped);
      void_sets += want.dropped;
      ASSERT_EQ(got.passes.size(), want.passes.size());
      for (std::size_t i = 0; i < got.passes.size(); ++i) {
        const auto& g = got.passes[i];
        const auto& w = want.passes[i];
        SCOPED_TRACE(w.name + " " + tle::format_utc_iso(w.pass.start_ms));
        ASSERT_EQ(g.name, w.name);
        EXPECT_EQ(g.pass.start_ms, w.pass.start_ms);
        EXPECT_EQ(g.pass.culmination_ms, w.pass.culmination_ms);
        EXPECT_EQ(g.pass.end_ms, w.pass.end_ms);
        EXPECT_EQ(g.pass.az_start, w.pass.az_start);
        EXPECT_EQ(g.pass.az_max, w.pass.az_max);
        EXPECT_EQ(g.pass.az_end, w.pass.az_end);
        EXPECT_EQ(g.pass.max_el, w.pass.max_el);
        EXPECT_EQ(g.pass.range_km, w.pass.range_km);
        EXPECT_EQ(g.pass.set_age_d, w.pass.set_age_d);
        EXPECT_EQ(g.pass.old, w.pass.old);
        ASSERT_FALSE(want.rates[i].empty());
        const auto [lo, hi] = std::minmax_element(want.rates[i].begin(), want.rates[i].end());
        EXPECT_NEAR(g.pass.rate_max_deg_s, *hi, 1e-9 * *hi);
        EXPECT_NEAR(g.pass.rate_min_deg_s, *lo, 1e-9 * *lo);
        deep += g.name.rfind("SAT 2", 0) == 0;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 300u);
  EXPECT_GT(deep, 10u);  // the 12-hour orbits' long passes are among them
  EXPECT_GT(void_sets, 0u);
}

}  // namespace
