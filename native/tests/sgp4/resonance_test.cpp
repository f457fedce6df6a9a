// The resonance integration carried from call to call: for resonant deep-space sets (24 h and
// 12 h), a propagation that goes on from the carried step gives the bits of a start from the
// epoch, whatever the order of the times (forward, backward, behind the last step, across the
// epoch, far away), on the single path, one set at many times, and the batch.
#include <cstring>
#include <random>

#include "sgp4/verification.hpp"

namespace {

using namespace sgp4_test;

bool same(const sgp4::Outcome<sgp4::State>& a, const sgp4::Outcome<sgp4::State>& b) {
  if (a.code != b.code) return false;
  return !a.ok() || std::memcmp(&a.value, &b.value, sizeof a.value) == 0;
}
bool same(const sgp4::Outcome<sgp4::State>& a, const sgp4::States& s, std::size_t i) {
  if (a.code != s.code[i]) return false;
  if (!a.ok()) return true;
  const sgp4::State b = s.at(i);
  return std::memcmp(&a.value, &b, sizeof b) == 0;
}

// Resonant sets of the verification files, and sets of our own making around both
// resonances (mean motion near 1 and 2 rev/day, the 12-hour ones eccentric).
std::vector<sgp4::Constants> resonant_sets() {
  std::vector<sgp4::Constants> out;
  for (const char* file : {"SGP4-VER.TLE", "extra.tle"})
    for (const Case& c : read_cases(data_path(file))) {
      const auto init = sgp4::initialise(c.set);
      if (init.ok() && init.value.deep && init.value.ds.irez != 0) out.push_back(init.value);
    }
  std::mt19937_64 rng(50);
  auto u = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int i = 0; i < 24; ++i) {
    sgp4::ElementSet s;
    s.catalogue_number = 70000 + i;
    s.epoch = sgp4::epoch_from_tle(24, 20 + 13 * i, u(0.0, 1.0));
    s.bstar = u(1e-6, 1e-4);
    s.inclination_deg = u(0.0, 70.0);
    s.raan_deg = u(0.0, 360.0);
    s.arg_perigee_deg = u(0.0, 360.0);
    s.mean_anomaly_deg = u(0.0, 360.0);
    s.mean_motion = i % 2 ? u(0.99, 1.01) : u(1.98, 2.02);
    s.eccentricity = i % 2 ? u(0.0001, 0.01) : u(0.6, 0.74);
    const auto init = sgp4::initialise(s);
    if (init.ok() && init.value.ds.irez != 0) out.push_back(init.value);
  }
  return out;
}

// Sequences of times (minutes from the epoch) in the orders a caller asks them.
std::vector<std::vector<double>> schedules() {
  std::vector<std::vector<double>> out;
  std::vector<double> v;
  // Half a day of samples nine months on, one a minute and a few between.
  for (int k = 0; k < 720; ++k) v.push_back(270.0 * 1440.0 + k + (k % 7 == 3 ? 0.25 : 0.0));
  out.push_back(v);
  // Backwards over two days, then a step behind the last one, then just past each boundary.
  v.clear();
  for (int k = 0; k < 200; ++k) v.push_back(3000.0 - 17.3 * k);
  for (double t : {5000.0, 4320.0, 4319.999, 3600.0, 3599.0, 2880.0, 2160.0001, 1440.0, 720.0, 719.99, 0.0, -0.5})
    v.push_back(t);
  out.push_back(v);
  // Across the epoch and back, before the epoch, and to ten years and back.
  v = {-10.0, 10.0, -7200.5, -1e4, 1e4, 0.0, 1440.0, -1440.0, 3650.0 * 1440.0, 3649.0 * 1440.0, 30.0 * 1440.0,
       3650.0 * 1440.0 + 719.0, -3650.0 * 1440.0, 720.0, 4.0e6, 4.0e6 - 721.0, 4.0e6 - 1441.0};
  out.push_back(v);
  // Random times within a year on either side.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> d(-365.0 * 1440.0, 365.0 * 1440.0);
  v.clear();
  for (int k = 0; k < 150; ++k) v.push_back(d(rng));
  out.push_back(v);
  return out;
}

TEST(Sgp4Resonance, CarriedIntegrationGivesTheBitsOfAFreshStart) {
  const auto sets = resonant_sets();
  int synchronous = 0, half_day = 0;
  for (const auto& c : sets) (c.ds.irez == 1 ? synchronous : half_day) += 1;
  ASSERT_GE(synchronous, 12);
  ASSERT_GE(half_day, 12);
  for (const auto& times : schedules())
    for (const auto& c : sets) {
      SCOPED_TRACE(std::to_string(c.catalogue_number) + " from t " + std::to_string(times.front()));
      sgp4::Resonance carry;
      sgp4::States many;
      sgp4::propagate_times(c, times, many);
      int mismatches = 0;
      for (std::size_t i = 0; i < times.size(); ++i) {
        const auto fresh = sgp4::propagate(c, times[i]);
        if (!same(fresh, sgp4::propagate(c, times[i], carry)) || !same(fresh, many, i)) ++mismatches;
      }
      EXPECT_EQ(mismatches, 0);
      EXPECT_TRUE(carry.started);
    }
}

TEST(Sgp4Resonance, BatchCarriesEachDeepSetBetweenCalls) {
  std::vector<sgp4::Constants> sats;
  for (const char* file : {"SGP4-VER.TLE", "extra.tle"})
    for (const Case& c : read_cases(data_path(file))) {
      const auto init = sgp4::initialise(c.set);
      if (init.ok()) sats.push_back(init.value);
    }
  for (const auto& c : resonant_sets()) sats.push_back(c);
  const sgp4::Batch batch = sgp4::make_batch(sats);
  ASSERT_GT(batch.deep.size(), 30u);
  std::vector<sgp4::Resonance> carry;
  std::vector<double> minutes(sats.size());
  sgp4::States out;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> jitter(-2000.0, 2000.0);
  // Each set at its own time, mostly moving on by a few hours, sometimes back or across.
  for (int call = 0; call < 60; ++call) {
    for (std::size_t i = 0; i < sats.size(); ++i)
      minutes[i] = call % 10 == 9 ? -jitter(rng) * 50.0 : 200.0 * 1440.0 + call * 180.0 + jitter(rng);
    sgp4::propagate_batch(batch, minutes, out, carry);
    ASSERT_EQ(carry.size(), batch.deep.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < sats.size(); ++i)
      if (!same(sgp4::propagate(sats[i], minutes[i]), out, i)) ++mismatches;
    EXPECT_EQ(mismatches, 0) << "call " << call;
  }
}

// A carry left by another direction, or a time that is not a number, changes nothing.
TEST(Sgp4Resonance, UnusableTimesLeaveTheCarryUsable) {
  const auto sets = resonant_sets();
  ASSERT_FALSE(sets.empty());
  const auto& c = sets.front();
  sgp4::Resonance carry;
  EXPECT_TRUE(same(sgp4::propagate(c, 5000.0), sgp4::propagate(c, 5000.0, carry)));
  const sgp4::Resonance kept = carry;
  EXPECT_EQ(sgp4::propagate(c, std::nan(""), carry).code, sgp4::kNonFinite);
  EXPECT_EQ(sgp4::propagate(c, 1e15, carry).code, sgp4::kNonFinite);
  EXPECT_TRUE(kept.started == carry.started && kept.atime == carry.atime && kept.xli == carry.xli &&
              kept.xni == carry.xni);
  EXPECT_TRUE(same(sgp4::propagate(c, -5000.0), sgp4::propagate(c, -5000.0, carry)));
  EXPECT_TRUE(same(sgp4::propagate(c, 8000.0), sgp4::propagate(c, 8000.0, carry)));
}

}  // namespace
