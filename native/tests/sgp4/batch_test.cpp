// The batch path: a satellite's answer is bit for bit its single answer wherever it stands in
// a batch (first lane, last lane of a group, a padded group), for near-Earth and deep-space
// sets, and one set at many times.
#include <cmath>
#include <cstring>
#include <limits>

#include "sgp4/verification.hpp"

namespace batch_test {

namespace {

using namespace sgp4_test;

bool same(const sgp4::Outcome<sgp4::State>& a, const sgp4::States& s, std::size_t i) {
  if (a.code != s.code[i]) return false;
  if (!a.ok()) return true;
  const sgp4::State b = s.at(i);
  return std::memcmp(&a.value, &b, sizeof b) == 0;
}

std::vector<sgp4::Constants> usable(const char* tle) {
  std::vector<sgp4::Constants> out;
  for (const Case& c : read_cases(data_path(tle))) {
    const auto init = sgp4::initialise(c.set);
    if (init.ok()) out.push_back(init.value);
  }
  return out;
}

TEST(Sgp4Batch, SameBitsInAnyLaneOfAnyBatch) {
  std::vector<sgp4::Constants> pool = usable("SGP4-VER.TLE");
  for (const auto& c : usable("extra.tle")) pool.push_back(c);
  ASSERT_GT(pool.size(), 60u);
  std::vector<const sgp4::Constants*> targets;
  for (std::uint64_t n : {6251u, 29238u, 28057u, 90401u, 8195u, 24208u})  // drag, simplified, low e, retrograde, deep
    for (const auto& c : pool)
      if (c.catalogue_number == n) targets.push_back(&c);
  ASSERT_EQ(targets.size(), 6u);

  std::vector<sgp4::Constants> near_pool;  // batches of near-Earth sets only run in place
  for (const auto& c : pool)
    if (!c.deep) near_pool.push_back(c);
  for (const sgp4::Constants* target : targets)
    for (const auto* fill : {&pool, &near_pool})
      for (std::size_t size : {1u, 9u, 1000u}) {
        for (std::size_t lane : {0u, 7u, 8u}) {
          if (lane >= size) continue;
          SCOPED_TRACE(std::to_string(target->catalogue_number) + " batch " + std::to_string(size) + " lane " +
                       std::to_string(lane));
          std::vector<sgp4::Constants> sats;
          std::vector<double> minutes;
          for (std::size_t i = 0; i < size; ++i) {
            sats.push_back(i == lane ? *target : (*fill)[(i * 7 + 3) % fill->size()]);
            minutes.push_back(-1500.0 + 37.25 * static_cast<double>(i));
          }
          for (double t : {0.0, 123.456, -2000.0, 10000.0}) {
            minutes[lane] = t;
            const sgp4::Batch b = sgp4::make_batch(sats);
            sgp4::States out;
            sgp4::propagate_batch(b, minutes, out);
            EXPECT_TRUE(same(sgp4::propagate(*target, t), out, lane)) << "t " << t;
            // Its neighbours too.
            const std::size_t other = (lane + 1) % size;
            EXPECT_TRUE(same(sgp4::propagate(sats[other], minutes[other]), out, other));
          }
        }
      }
}

TEST(Sgp4Batch, OneSetAtManyTimes) {
  for (const auto& c : usable("SGP4-VER.TLE")) {
    SCOPED_TRACE(c.catalogue_number);
    std::vector<double> times;
    for (int i = 0; i < 37; ++i) times.push_back(-720.0 + 61.5 * i);
    sgp4::States out;
    sgp4::propagate_times(c, times, out);
    ASSERT_EQ(out.x.size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_TRUE(same(sgp4::propagate(c, times[i]), out, i));
  }
}

TEST(Sgp4Batch, MissingTimesFailWithoutHarm) {
  const auto sats = usable("SGP4-VER.TLE");
  const sgp4::Batch b = sgp4::make_batch(sats);
  const std::vector<double> minutes(sats.size() - 3, 100.0);
  sgp4::States out;
  sgp4::propagate_batch(b, minutes, out);
  ASSERT_EQ(out.code.size(), sats.size());
  for (std::size_t i = 0; i < sats.size(); ++i)
    if (i < minutes.size())
      EXPECT_TRUE(same(sgp4::propagate(sats[i], 100.0), out, i));
    else
      EXPECT_EQ(out.code[i], sgp4::kNonFinite);
}

// A batch made from the sets where they stand is the batch of their copies.
TEST(Sgp4Batch, BatchFromPointersIsTheBatchOfCopies) {
  const auto sats = usable("SGP4-VER.TLE");
  std::vector<const sgp4::Constants*> where;
  for (const auto& c : sats) where.push_back(&c);
  const sgp4::Batch a = sgp4::make_batch(sats), b = sgp4::make_batch_from(where);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.near, b.near);
  EXPECT_EQ(a.deep, b.deep);
  ASSERT_EQ(a.terms.size(), b.terms.size());
  EXPECT_EQ(std::memcmp(a.terms.data(), b.terms.data(), a.terms.size() * sizeof(double)), 0);
  ASSERT_EQ(a.deep_constants.size(), b.deep_constants.size());
  for (std::size_t i = 0; i < a.deep_constants.size(); ++i)
    EXPECT_EQ(a.deep_constants[i].catalogue_number, b.deep_constants[i].catalogue_number);
}

TEST(Sgp4Batch, EmptyInputs) {
  sgp4::States out;
  sgp4::propagate_batch(sgp4::make_batch({}), {}, out);
  EXPECT_TRUE(out.x.empty());
  const auto c = usable("SGP4-VER.TLE").front();
  sgp4::propagate_times(c, {}, out);
  EXPECT_TRUE(out.code.empty());
}

}  // namespace

namespace {

// Times that are not numbers, or far beyond any use, fail at once on both models (the
// deep-space integration would otherwise never end).
TEST(Sgp4Propagate, UnusableTimesFailAtOnce) {
  const auto sats = usable("SGP4-VER.TLE");
  for (const auto& c : sats) {
    SCOPED_TRACE(c.catalogue_number);
    const double inf = std::numeric_limits<double>::infinity();
    for (double t : {std::nan(""), inf, -inf, 1e15}) {
      const auto s = sgp4::propagate(c, t);
      EXPECT_FALSE(s.ok()) << t;
      if (c.deep) {
        EXPECT_EQ(s.code, sgp4::kNonFinite) << t;
      }
    }
  }
  sgp4::States out;
  sgp4::propagate_times(sats.front(), std::vector<double>(9, std::nan("")), out);
  for (std::uint8_t code : out.code) EXPECT_EQ(code, sgp4::kNonFinite);
}

}  // namespace

}  // namespace batch_test
