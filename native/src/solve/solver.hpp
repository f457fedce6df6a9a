// The plate solver: catalogue triangle index and sky grid, triangle trials with match
// verification, the tangent-plane and fisheye fits, and the driver that returns the sky anchor
// (SolveResult). Angles in degrees unless a name says otherwise; camera frame x along pixel x, y
// along pixel y, z along the optical axis; rotations map camera vectors to equatorial unit
// vectors; parity -1 negates the camera x component. It may use astro (time, frames, the
// catalogue) and the platform. What only the solver's own files use stays in the headers beside
// it: the debug switches (debug.hpp) and what its fits share (robust_fit.hpp, fit_tan_shared.hpp).
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "astro/astro.hpp"
#include "astro/catalogue.hpp"
#include "solve/records.hpp"

namespace solve {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;  // by rows

// atan2(|a x b|, a . b), degrees: accurate for tiny angles.
double angle_deg(const Vec3& a, const Vec3& b);
inline Vec3 star_vec(const astro::CatalogueStar& s) { return {s.x, s.y, s.z}; }

// ---- canonical triangles and their keys ----

struct CanonicalTriangle {
  double long_deg = 0, mid_deg = 0, short_deg = 0;
  std::array<std::uint32_t, 3> ids{};  // vertices opposite the longest, middle, shortest side
  std::int8_t handedness = 1;          // sign of a . (b x c) in canonical order, +1 for 0
};

// None when the shape is rejected (small, thin, flat or nearly isosceles).
std::optional<CanonicalTriangle> canonical_triangle(const Vec3& p0, const Vec3& p1, const Vec3& p2,
                                                    const std::array<std::uint32_t, 3>& ids);

struct TriangleKey {
  std::uint16_t mid_bin = 0;    // mid / long / 0.008, truncated
  std::uint16_t short_bin = 0;  // short / long / 0.008, truncated
  std::int16_t scale_bin = 0;   // ln(long) / ln(1.12), rounded half away from zero
  bool operator==(const TriangleKey&) const = default;
};

// The bins before narrowing, in a wide signed type (lookups add offsets to them).
struct WideKey {
  std::int64_t mid_bin = 0, short_bin = 0, scale_bin = 0;
};
WideKey triangle_key_wide(double long_deg, double mid_deg, double short_deg);
TriangleKey triangle_key(double long_deg, double mid_deg, double short_deg);
// A wide key with its bins outside the key range gives none (never wrapped).
std::optional<TriangleKey> narrow_key(const WideKey& k);

// ---- pattern index, its cache and the sky grid ----

struct PatternTriangle {
  double long_deg = 0;
  std::array<std::uint32_t, 3> ids{};  // catalogue indices, canonical order
  std::int8_t handedness = 1;
};

struct PatternIndex {
  std::vector<PatternTriangle> triangles;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> map;  // packed TriangleKey -> ids
  std::size_t star_count = 0;  // the first stars of the catalogue

  const std::vector<std::uint32_t>* find(const TriangleKey& k) const;
};

std::uint64_t pack_key(const TriangleKey& k);

// Neighbours listed per indexed star.
inline constexpr std::size_t kMaxNeighbours = 22;
// Neighbours of every indexed star (the first min(n_cat, catalogue size)), in star order: up to
// 22 others, scanned in catalogue order, separated by [min_sep, max_side] degrees.
std::vector<std::vector<std::uint32_t>> catalogue_neighbours(const astro::StarCatalogue& cat, std::uint64_t n_cat,
                                                             double max_side_deg, double min_sep_deg);
std::shared_ptr<const PatternIndex> build_pattern_index(std::uint64_t n_cat, double max_side_deg, double min_sep_deg);
// From the process-wide cache keyed by (n_cat, trunc(16 max_side)) and the exact sides asked, or
// newly built and inserted: a guess gets the index of its own sides whatever was asked before.
std::shared_ptr<const PatternIndex> pattern_index_for(std::uint64_t n_cat, double max_side_deg, double min_sep_deg);
std::uint32_t side_key(double max_side_deg);
// Entries the cache may hold after an insertion; a miss at this size empties it first. One
// solve touches at most 2 models x 24 guesses = 48 keys, so a failing solve repeated on the
// same frame finds every index it needs instead of rebuilding them on every call.
inline constexpr std::size_t kPatternCacheCapacity = 48;
std::size_t pattern_cache_size();
bool pattern_cache_contains(std::uint64_t n_cat, std::uint32_t side_key);
void pattern_cache_clear();  // for cold-cache measurements

struct SkyCell {
  std::int32_t ra_cell = 0, dec_cell = 0;
};
// 4-degree declination bands from the south pole; RA cells about 4 degrees wide on the sky
// (wider beyond |dec| 87.13); RA does not wrap.
SkyCell sky_cell(double ra_deg, double dec_deg);

struct SkyGrid {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> cells;  // packed cell -> star indices
  const astro::StarCatalogue* cat = nullptr;
  std::size_t n_stars = 0;
  const std::vector<std::uint32_t>* stars_in(std::int32_t ra_cell, std::int32_t dec_cell) const;
};
SkyGrid build_sky_grid(const astro::StarCatalogue& cat, std::uint64_t n_grid);
// True when a grid star lies strictly within radius_deg of v (its cell and the eight around).
bool catalogue_star_near(const SkyGrid& grid, const Vec3& v, double radius_deg);

// ---- trials ----

struct FieldGuess {
  double factor = 1;
  double fov_deg = 0;
  double f_px = 0;
  double diag_fov_deg = 0;
  double side_tol_deg = 0;
  double match_tol_deg = 0;
  double max_side_deg = 0;
  double min_sep_deg = 0;
  std::uint64_t n_cat = 0;
  std::uint64_t n_grid = 0;
};

struct MatchPair {
  std::uint64_t source = 0;  // rank in the usable list
  std::uint32_t star = 0;    // catalogue index
};

struct TrialMatch {
  std::vector<MatchPair> matches;  // source-rank order, each star once
  Mat3 rot{};
  double rms_deg = 0;
  std::int8_t parity = 1;
};

using Clock = std::chrono::steady_clock;

// The verification stars hashed by cube of the unit sphere, the cube side twice the chord of the
// match radius: every star strictly within the radius of a direction lies in the direction's cube
// or, on each axis, the neighbour on the side of the half of the cube the direction is in (8 cubes).
struct VerifyHash {
  double cell = 0;
  // Open addressing, a power-of-two number of slots at most half full; an empty slot holds
  // kNoCube. Slot s's stars are stars[first[s], last[s]), in catalogue order.
  static constexpr std::uint64_t kNoCube = ~std::uint64_t(0);
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> first, last;
  std::vector<std::uint32_t> stars;
  // The stars of one cube, or an empty span.
  std::span<const std::uint32_t> cube(std::uint64_t key) const;
};

struct TrialContext {
  // The wall clock's last stop: no triangle is started past either limit. The search is budgeted
  // in triangles; these only end a run that a loaded machine would make too long.
  Clock::time_point solve_start;
  std::chrono::milliseconds budget{0};
  Clock::time_point guess_start;
  std::chrono::milliseconds guess_limit{0};
  std::atomic<bool>* stop = nullptr;       // set on success; a search begun after it tries nothing
  std::atomic<bool>* clock_hit = nullptr;  // optional, set when the last stop cut a search short
  FieldGuess guess;
  std::vector<Vec3> image_vectors;  // usable sources, guess focal, parity +1
  std::shared_ptr<const PatternIndex> index;
  const astro::StarCatalogue* cat = nullptr;
  const std::vector<SourceIn>* sources = nullptr;  // usable, flux-ranked
  std::vector<PixelXY> positions;
  double cx = 0, cy = 0;
  bool fisheye = false;
  const SkyGrid* grid = nullptr;
  std::size_t n_verify = 0;  // verification stars: the first n_verify of the catalogue
  const VerifyHash* verify_hash = nullptr;  // optional, for match_tol_deg
  // Optional, the grid's stars for twice match_tol_deg: the pyramid probes it instead of the
  // grid (same answer, except that it also sees across RA 0).
  const VerifyHash* pyramid_hash = nullptr;
};

struct ImageTriangle {
  std::uint64_t i = 0, j = 0, k = 0;
};

// Camera unit vectors of the given ranks' positions about `centre` with focal f (px).
std::vector<Vec3> project_sources(std::span<const PixelXY> positions, std::span<const std::uint64_t> ranks,
                                  PixelXY centre, double f, bool fisheye, std::int8_t parity);
std::vector<Vec3> project_all(std::span<const PixelXY> positions, PixelXY centre, double f, bool fisheye,
                              std::int8_t parity);
Vec3 project_one(PixelXY p, PixelXY centre, double f, bool fisheye, std::int8_t parity);

// Kabsch: the proper rotation minimising sum |R p_k - q_k|^2 over the common length.
Mat3 fit_rotation(std::span<const Vec3> camera, std::span<const Vec3> sky);
Vec3 mat_mul(const Mat3& r, const Vec3& v);

VerifyHash build_verify_hash(const astro::StarCatalogue& cat, std::size_t n_verify, double radius_deg);
// True when a hashed star lies strictly within radius_deg (at most the hash's radius) of v.
bool star_within(const VerifyHash& hash, const astro::StarCatalogue& cat, const Vec3& v, double radius_deg);

// Probability that at least `pairs` of `sources` random directions fall within the match radius
// of a catalogue star, each with probability p, not counting the five pairs the trial chose.
double chance_match_probability(std::size_t pairs, std::size_t sources, double p);
inline constexpr double kChanceMatchLimit = 1e-9;

// `hash`, when given, must be built for the same stars and radius; the result is the same.
std::optional<TrialMatch> verify_matches(const Mat3& rot, std::int8_t parity, std::span<const Vec3> vectors,
                                         const astro::StarCatalogue& cat, std::size_t n_verify, double diag_fov_deg,
                                         double radius_deg, const VerifyHash* hash = nullptr);
std::vector<std::string> trace_residuals(std::span<const Vec3> camera, std::span<const Vec3> sky, const Mat3& rot);

// One trial, skipped (nothing) past the last stop or once the stop flag is set; a success sets it.
std::optional<TrialMatch> solve_triangle_trial(const TrialContext& ctx, const ImageTriangle& tri);
// The success of lowest list position, whatever the number of workers: a triangle is not
// started once an earlier one succeeded, never stopped by a later one. Nothing when the stop
// flag is set at the start; sets it on success.
std::optional<TrialMatch> search_triangles(const TrialContext& ctx, std::span<const ImageTriangle> triangles);
// What a trial does, in index candidates (the cheapest step, a scale and brightness check): a
// candidate aligned on its three vertices (a 3 x 3 decomposition), probed by the pyramid,
// verified against every source, and fitted (several passes over the catalogue). Counting the
// costly steps makes work follow time on any frame: a wide tolerance lets many wrong candidates
// reach them.
struct TrialWorkCosts {
  std::uint64_t triangle, candidate, alignment, pyramid, verification, fit;
};
inline constexpr TrialWorkCosts kTrialWork{4, 1, 12, 12, 150, 20000};
// The search in blocks of kSearchBlock triangles in list order, until a success or until the
// blocks tried have done `work_limit` (checked between blocks). The answer is the one
// search_triangles gives on the triangles up to the block it ends with; `work` is the work of the
// blocks tried, the same with any number of workers when none succeeded.
inline constexpr std::size_t kSearchBlock = 96;
struct BlockSearch {
  std::optional<TrialMatch> match;
  std::uint64_t work = 0;
  std::size_t blocks = 0;
};
BlockSearch search_triangles_within(const TrialContext& ctx, std::span<const ImageTriangle> triangles,
                                    std::uint64_t work_limit);
// The work of one trial, counted before it runs: 1 plus the pattern triangles its key window
// holds in the index (each is checked for scale, brightness order and handedness, the survivors
// aligned, probed and verified).
std::uint64_t trial_cost(const TrialContext& ctx, const ImageTriangle& tri);
// Every i < j < k < n ordered by k, then j, then i, at most max_count.
std::vector<ImageTriangle> list_image_triangles(std::uint64_t n, std::size_t max_count);

// ---- fits ----

// One matched pair as the anchor lists it.
struct MatchedStar {
  std::uint32_t source_id = 0;      // the caller's identifier of the source
  double x = 0, y = 0;              // the source's pixel position
  double ra = 0, dec = 0;           // the catalogue star, J2000 degrees
  double mag = 0;                   // its catalogue magnitude
  std::optional<std::string> name;  // its proper name, when the catalogue has one
};

struct TanFit {
  WcsLite wcs;
  std::vector<MatchPair> matches;
  double residual_deg = 0;
  // k1 is 0 because the radial fit could not measure the lens (it failed, or the lens is beyond
  // the model's bounds), not because it found no distortion.
  bool distortion_unmeasured = false;
};
// Bounds of the measured radial distortion k1 (normalised by the half diagonal r0). A barrel
// stronger than -4/27 folds the model rho = u + k1 u^3 back before rho reaches 1: the frame's
// corners would have no sky direction.
inline constexpr double kMinK1 = -4.0 / 27.0;
inline constexpr double kMaxK1 = 0.06;
// What the fit measures of the lens: `radial` stops at the radial term about the image centre,
// which is enough to tell whether an identification holds; `whole` goes on to fit the whole lens
// where the radial term cannot follow it.
enum class LensModel { radial, whole };
std::optional<TanFit> fit_wcs_tan(const TrialMatch& tm, const std::vector<SourceIn>& sources, double cx, double cy,
                                  LensModel lens = LensModel::whole);
// In pair order.
std::vector<MatchedStar> matched_star_list(const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& sources,
                                           const astro::StarCatalogue& cat);

struct FisheyeFit {
  Mat3 rot{};
  double f_px = 0;
  std::int8_t parity = 1;
  std::vector<MatchPair> matches;
  double residual_deg = 0;
  double k = 0;  // the lens term of r = f theta (1 + k theta^2), 0 for the equidistant law
  double cx = 0, cy = 0;  // the optical axis: the image centre unless the lens was fitted whole
  std::array<double, 8> asym{};  // as FisheyeLite's, 0 unless the lens departs from symmetry
};
// Catalogue stars a fisheye solution predicts per usable source (the brightest in its frame).
inline constexpr std::size_t kFisheyePredictedPerSource = 3;
// The lens term is fitted on at least this many pairs, within these bounds: r stays increasing
// out to the widest cone (1.75 rad) down to -1/(3 x 1.75^2) = -0.109.
inline constexpr std::size_t kFisheyeLensMinPairs = 20;
inline constexpr double kFisheyeMinK = -0.1;
inline constexpr double kFisheyeMaxK = 0.1;
// A fisheye answer whose residual exceeds this is no answer; the search's fit test, on the plain
// law, allows twice as much, since the lens fitted whole may still bring it within.
inline constexpr double kFisheyeMaxResidualDeg = 1.0;
inline constexpr double kFisheyeTrialMaxResidualDeg = 2.0;
// The largest residual of a "solide" fisheye answer, arcminutes, whatever its pixel scale (twice
// this on at least 24 pairs holding half the usable sources).
inline constexpr double kFisheyeSolidArcmin = 15.0;
// The quality of a fisheye answer: "solide" on 12 pairs or more with its residual within
// `pixel_limit_arcmin` (the pixel-scale rule, max(36 s, 5)) and within kFisheyeSolidArcmin, or
// within twice that on 24 pairs or more holding half the usable sources (`inlier_ratio`).
bool fisheye_solid(double residual_arcmin, std::size_t pairs, double inlier_ratio, double pixel_limit_arcmin);
// The asymmetric terms are fitted on at least this many pairs (five per term), kept when they
// lower the rms to this fraction of the symmetric lens's, each within this bound (a tenth of the
// radius at a radian from the axis: far more than decentred elements move a point).
inline constexpr std::size_t kFisheyeAsymMinPairs = 40;
inline constexpr double kFisheyeAsymGain = 0.8;
inline constexpr double kFisheyeMaxAsym = 0.1;
// Of two whole-lens solutions a and b of one sky (rms residual and pairs, and how far each moves
// the symmetric lens's frame centre, degrees): true to keep a. Within twice the rms's own
// scatter of each other they fit alike and the smaller shift wins; otherwise the smaller rms.
bool fisheye_pick_refinement(double rho_a, std::size_t n_a, double rho_b, std::size_t n_b, double shift_a,
                             double shift_b);
// `plain` keeps the equidistant law about the image centre, which is enough to tell whether an
// identification holds; `radial` goes on to fit the lens's cubic term and optical axis; `whole`
// also what its decentred or tilted elements add.
enum class FisheyeLens { plain, radial, whole };
std::optional<FisheyeFit> fit_fisheye(const TrialMatch& tm, const std::vector<SourceIn>& sources, double cx, double cy,
                                      double f0, FisheyeLens lens = FisheyeLens::whole);
double fisheye_residual_deg(const MatchPair& pair, const std::vector<SourceIn>& sources, double cx, double cy, double f,
                            std::int8_t parity, const Mat3& rot);
std::vector<MatchedStar> fisheye_matched_list(const std::vector<MatchPair>& pairs, const std::vector<SourceIn>& sources,
                                              const astro::StarCatalogue& cat);

// ---- the driver ----

// The illuminated sky disc of an all-sky frame, pixels (its centre may lie off the frame's).
struct SkyCircle {
  double cx = 0, cy = 0, r = 0;
};
// From the frame's pixels (any level scale), or none where the sky fills the frame or no disc
// stands out from what is dark around it. Where the sensor crops the disc, its visible arc
// (a quarter of the circumference at least) gives it.
std::optional<SkyCircle> find_sky_circle(std::span<const float> pixels, std::uint64_t width, std::uint64_t height);

struct SolveParams {
  std::optional<double> lat, lon, obs_unix_ms;
  double fov_hint_deg = 60;
  std::uint64_t budget_ms = 1500;
  // Where it is known, the frame is an all-sky one: the fisheye model, and the hint is the
  // circle's field across its diameter.
  std::optional<SkyCircle> sky_circle;
};

// Sources whose class is absent, "a_revoir" or "ponctuelle", in input order.
std::vector<const SourceIn*> usable_sources(const std::vector<SourceIn>& sources);
// The usable sources in the order the solver takes them: flux-ranked, then spread over the
// frame: the frame is cut into about 16 cells and round r takes the r-th brightest source of
// every cell, each round in flux order. A corner of glowing lights or cloud edges thus cannot
// fill the ranks that form triangles. Equal fluxes keep their input order.
std::vector<const SourceIn*> spread_over_frame(std::vector<const SourceIn*> refs, std::uint64_t width,
                                               std::uint64_t height);
// max_side_deg: reach x min(0.6 fov, 80), but no less than the radius whose cap of the sky
// holds kMaxNeighbours of the n_cat indexed stars, and never more than min(0.6 fov, 80).
// A fisheye guess with circle_r > 0 (the sky circle's radius, pixels) reads the hint as the
// circle's field across its diameter: f_px = circle_r / (fov / 2), the field quantities from the
// part of the frame the circle covers; without it the hint is across the width, at most 190
// degrees across the long side.
FieldGuess field_guess(double hint_deg, double factor, std::uint64_t stars_per_field, bool fisheye, std::uint64_t width,
                       std::uint64_t height, double reach = 1.0, double circle_r = 0);

enum class SolveOutcome {
  solved,
  unrealistic_field,     // a field hint above 250 degrees
  too_few_sources,       // fewer than 8 usable sources
  no_match,              // no convincing match of stars within the budget
  tan_fit_unstable,      // matched, but the tangent-plane fit failed
  fisheye_fit_unstable,  // matched, but the fisheye fit failed
};

// The sky anchor of one frame, or why there is none. Which members hold depends on the outcome:
// n_detected always; n_usable from too_few_sources on (it is the count that fell short there);
// solve_ms (wall clock since the solve began) from no_match on; the rest for `solved` only, where
// exactly one of wcs and fisheye is present.
struct SolveResult {
  SolveOutcome outcome = SolveOutcome::no_match;
  std::size_t n_detected = 0;  // sources received
  std::size_t n_usable = 0;    // usable sources taken, at most 120
  std::uint64_t solve_ms = 0;
  // J2000: the frame's centre (the tangent point, or the optical axis, unless the lens's own axis
  // was measured apart from it).
  double ra_center = 0, dec_center = 0;
  double fov_x_deg = 0;
  double pixel_scale_arcsec = 0;
  double rotation_deg = 0;  // tangent plane only
  int parity = 1;
  std::size_t n_matched = 0;
  double inlier_ratio = 0;  // n_matched / n_usable
  double residual_arcmin = 0;
  bool solid = false;  // quality: solid, otherwise uncertain
  std::optional<WcsLite> wcs;
  bool distortion_unmeasured = false;  // tangent plane: as its TanFit says
  std::optional<FisheyeLite> fisheye;
  std::vector<MatchedStar> matched;
  double fov_bin_used = 0;  // the factor of the field guess that matched
  // The centre's direction at the observer, when lat, lon and obs_unix_ms are all given.
  std::optional<astro::AzEl> center_azel;
  // The wall clock's last stop ended the search (the work budget normally ends it first).
  bool time_limit_hit = false;
  // The work the search's trials did (kTrialWork units), from no_match on: the same on any
  // number of workers and any load when no guess succeeded.
  std::uint64_t search_work = 0;
};
// The search gives up once its trials have done this much work per millisecond of the budget
// (checked between blocks of triangles).
inline constexpr double kSearchWorkPerMs = 5000;

SolveResult sky_anchor_fit(const std::vector<SourceIn>& sources, std::uint64_t width, std::uint64_t height,
                           const SolveParams& params, bool fisheye);
SolveResult solve_field_blocking(const std::vector<SourceIn>& sources, std::uint64_t width, std::uint64_t height,
                                 const SolveParams& params);

}  // namespace solve
