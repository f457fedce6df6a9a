// SGP4/SDP4 propagator of the published NORAD model (Spacetrack Report #3 as revised in 2006):
// WGS-72 constants, improved operation mode, deep space with lunar-solar terms and resonance.
// Element sets are read from the two 69-column lines of the two-line format; propagation
// answers position (km) and velocity (km/s) in the TEME frame of the model, or the model's
// failure code. Times are minutes since the element set's epoch.
// It may use the platform only.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace sgp4 {

// The epoch of an element set: whole days since 1970-01-01 and the fraction of that day, kept
// apart so that minutes since the epoch stay exact to well under a millisecond.
struct Epoch {
  std::int64_t days = 0;  // days since 1970-01-01 (UTC)
  double fraction = 0;    // of the day, in [0, 1)
};

// One element set as read from its two lines. Angles in degrees, mean motion in revolutions
// per day, drag term B* in inverse Earth radii.
struct ElementSet {
  std::string name;  // the object name given with the lines, possibly empty
  std::uint64_t catalogue_number = 0;
  char classification = 'U';
  std::string designator;  // international designator, trimmed, possibly empty
  int epoch_year = 0;      // full year: two-digit years 57-99 are 19xx, others 20xx
  double epoch_day = 0;    // day of the year with its fraction, 1.0 = 1 January 00:00
  Epoch epoch;
  double mean_motion_dot = 0;   // first derivative / 2, rev/day^2 (not used by the model)
  double mean_motion_ddot = 0;  // second derivative / 6, rev/day^3 (not used by the model)
  double bstar = 0;
  int ephemeris_type = 0;
  int element_number = 0;
  double inclination_deg = 0;
  double raan_deg = 0;
  double eccentricity = 0;
  double arg_perigee_deg = 0;
  double mean_anomaly_deg = 0;
  double mean_motion = 0;  // rev/day
  std::uint64_t revolution_number = 0;
};

struct ReadOptions {
  // Column 69 holds a modulo-10 check digit of columns 1-68 (digits count their value, "-"
  // counts 1). On: a digit that disagrees refuses the set; a blank always passes.
  bool checksums = true;
};

// Reads an element set from an optional name and the two lines (columns 1-69 are read,
// anything after column 69 is ignored). A refusal is a short French text naming the catalogue
// number and the field, never the content of the line.
hc::Expected<ElementSet> read_element_set(std::string_view name, std::string_view line1, std::string_view line2,
                                          ReadOptions options = {});

// Calendar range of the date-times the propagator accepts: years -32767 to 32767.
// Minutes from the epoch to a UTC instant (Unix milliseconds); none outside that range.
std::optional<double> minutes_since_epoch(const Epoch& epoch, std::int64_t unix_ms);
// An instant split as minutes_since_epoch reads it: whole days since 1970-01-01 and the
// minutes within that day. Split once, an instant serves any number of epochs, each with the
// same bits as minutes_since_epoch.
struct DayMinutes {
  std::int64_t day = 0;
  double minutes = 0;
};
std::optional<DayMinutes> day_minutes(std::int64_t unix_ms);
inline double minutes_since_epoch(const Epoch& epoch, const DayMinutes& t) {
  // Whole days and the parts of a day apart: each product is exact or rounded once.
  return static_cast<double>(t.day - epoch.days) * 1440.0 + (t.minutes - epoch.fraction * 1440.0);
}
// The epoch as Unix milliseconds.
double epoch_unix_ms(const Epoch& epoch);
// Epoch of a two-digit year and a day of the year (1.0 = 1 January 00:00).
Epoch epoch_from_tle(int two_digit_year, std::int64_t whole_day, double day_fraction);

// Failure codes of the model, and ours for a result that is not a finite number.
enum Code : int {
  kOk = 0,
  kMeanEccentricity = 1,       // mean eccentricity outside [-0.001, 1)
  kMeanMotion = 2,             // mean motion not positive
  kPerturbedEccentricity = 3,  // perturbed eccentricity outside [0, 1]
  kSemiLatusRectum = 4,        // semi-latus rectum negative
  kSubOrbital = 5,             // epoch elements sub-orbital (kept for the table; not raised)
  kDecayed = 6,                // radius below one Earth radius
  kNonFinite = 7,              // no finite answer (or a deep-space time beyond 1e9 minutes)
};
// Short French text of a code.
const char* code_text(int code);

// Near-Earth terms of the secular and periodic update, as the propagation uses them. Terms of
// the full drag model are zero for sets of the simplified model (perigee below 220 km).
struct NearTerms {
  double mo, mdot, argpo, argpdot, nodeo, nodedot, nodecf;
  double cc1, bc4, t2cof;                                                          // bc4 = B* x C4
  double omgcof, eta, xmcof, delmo, d2, d3, d4, bc5, sinmao, t3cof, t4cof, t5cof;  // bc5 = B* x C5
  double no, ecco, ao, inclo, sinio, cosio;                                        // ao = (ke / n)^(2/3)
  double aycof, xlcof, con41, x1mth2, x7thm1;
};
inline constexpr std::size_t kNearTermCount = sizeof(NearTerms) / sizeof(double);

// Deep-space terms: lunar-solar periodics, secular rates and resonance.
struct DeepTerms {
  int irez = 0;  // 0 none, 1 synchronous (24 h), 2 half-day (12 h)
  double gsto = 0;
  double d2201, d2211, d3210, d3222, d4410, d4422, d5220, d5232, d5421, d5433;
  double dedt, didt, dmdt, dnodt, domdt, del1, del2, del3, xfact, xlamo;
  double e3, ee2, se2, se3, sgh2, sgh3, sgh4, sh2, sh3, si2, si3, sl2, sl3, sl4;
  double xgh2, xgh3, xgh4, xh2, xh3, xi2, xi3, xl2, xl3, xl4, zmol, zmos;
};

// Propagation constants of one element set.
struct Constants {
  std::uint64_t catalogue_number = 0;
  Epoch epoch;
  bool deep = false;  // period of 225 minutes or more
  bool simplified = false;
  double bstar = 0;
  NearTerms near{};
  DeepTerms ds{};
};

template <class T>
struct Outcome {
  T value{};
  int code = kOk;
  bool ok() const { return code == kOk; }
  const char* text() const { return code_text(code); }
};

struct State {
  std::array<double, 3> r{};  // km, TEME
  std::array<double, 3> v{};  // km/s, TEME
};

// Initialises the constants; fails with the model's code of the propagation at t = 0.
Outcome<Constants> initialise(const ElementSet& set);

// State at `minutes` after the epoch.
Outcome<State> propagate(const Constants& c, double minutes);

// Where the resonance integration of one deep-space set stopped: its last 720-minute step
// (minutes from the epoch, signed by the direction of travel) and the integrated mean
// longitude (rad) and mean motion (rad/min) there. Owned by the caller, one per set.
struct Resonance {
  bool started = false;
  double atime = 0, xli = 0, xni = 0;
};

// The same state as `propagate`, bit for bit, but a resonant deep-space set goes on from where
// `carry` stopped instead of integrating again from the epoch, whenever a start from the epoch
// would pass that step anyway (same side of the epoch, not behind the step before it); other
// sets leave `carry` alone. Sequential times then cost one step or none each.
Outcome<State> propagate(const Constants& c, double minutes, Resonance& carry);

// ---- Batch path -------------------------------------------------------------------------
// Near-Earth sets run in lane groups of struct-of-arrays form, eight lanes at a time;
// deep-space sets run one by one. Every answer is bit for bit the answer of `propagate`.

inline constexpr std::size_t kLanes = 8;

struct Batch {
  std::size_t count = 0;            // satellites given
  std::vector<std::uint32_t> near;  // their positions, near-Earth sets in lane order
  std::vector<double> terms;        // [group][term][lane], padded with copies of the last set
  std::vector<std::uint32_t> deep;  // positions of the deep-space sets
  std::vector<Constants> deep_constants;
};

Batch make_batch(std::span<const Constants> satellites);
// The same from the sets where they stand (a catalogue of records), without copying them first.
Batch make_batch_from(std::span<const Constants* const> satellites);

// Results in struct-of-arrays form, one entry per propagation.
struct States {
  std::vector<double> x, y, z, vx, vy, vz;  // km, km/s, TEME
  std::vector<std::uint8_t> code;           // Code
  void resize(std::size_t n);
  State at(std::size_t i) const { return {{x[i], y[i], z[i]}, {vx[i], vy[i], vz[i]}}; }
};

// Satellite i of the batch at minutes[i] after its own epoch; a satellite without a time
// (minutes shorter than the batch) answers kNonFinite.
void propagate_batch(const Batch& batch, std::span<const double> minutes, States& out);
// The same, the deep-space sets carrying their resonance integration between calls: carry
// holds one entry per deep-space set (batch.deep order), kept by the caller from call to call;
// a carry of another size is resized (fresh entries start at the epoch).
void propagate_batch(const Batch& batch, std::span<const double> minutes, States& out, std::vector<Resonance>& carry);
// One satellite at many times (a deep-space set carries its integration from time to time).
void propagate_times(const Constants& c, std::span<const double> minutes, States& out);

}  // namespace sgp4
