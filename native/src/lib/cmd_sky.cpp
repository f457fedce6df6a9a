// Sky geometry commands: sky authenticity, video-track anchoring, position fix from zenith
// photos, and annotation of dated pixels through a tangent-plane or fisheye solution. Every
// argument is read before a list limit is tested.
#include <optional>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "lib/solve_json.hpp"
#include "solve/sky.hpp"

namespace lib {

namespace {

// The limits are inclusive: 500 points pass and 501 are refused.
constexpr std::size_t kMaxAnnotationPoints = 500;
constexpr std::size_t kMaxTrackPoints = 5000;
// The refusal text in celestial_fix spells out this number, so the two must change together.
constexpr std::size_t kMaxZenithFields = 50;

// The three numbers are matched to fields by position alone, in the order TrackPoint declares
// them. Reordering those fields would change the meaning of the input and still compile.
hc::Expected<solve::TrackPoint> read_track_point(const json& v) {
  auto p = read_point3(v);
  if (!p) return hc::fail(p.error());
  return solve::TrackPoint{(*p)[0], (*p)[1], (*p)[2]};
}

// Filled by position like a track point, but into its own type, so the two kinds of list cannot be
// mixed up.
hc::Expected<solve::AnnotationPoint> read_annotation_point(const json& v) {
  auto p = read_point3(v);
  if (!p) return hc::fail(p.error());
  return solve::AnnotationPoint{(*p)[0], (*p)[1], (*p)[2]};
}

// Keeps the order of the points it is given; no points give an empty array under "points".
json annotated_json(const std::vector<solve::AnnotatedPoint>& pts) {
  json list = json::array();
  for (const auto& p : pts)
    list.push_back(json{{"x", p.x}, {"y", p.y}, {"ra", p.ra}, {"dec", p.dec}, {"az", p.az}, {"el", p.el}});
  return json{{"points", std::move(list)}};
}

// For a solution the command cannot do without; parse_opt_wcs_arg is the variant for one that may
// be left out.
solve::WcsLite parse_wcs_arg(Args& a, const char* key) { return a.record<solve::WcsLite>(key, read_wcs_lite); }

// Absent or null means no solution.
std::optional<solve::WcsLite> parse_opt_wcs_arg(Args& a, const char* key) {
  return a.opt_record<solve::WcsLite>(key, read_wcs_lite);
}

// Has the same signature as parse_wcs_arg, which lets annotate_command take either one as its
// `read`.
solve::FisheyeLite parse_fisheye_arg(Args& a, const char* key) {
  return a.record<solve::FisheyeLite>(key, read_fisheye_lite);
}

// The annotation commands, for either kind of solution: the solution under `key` read by `read`,
// then the points and the observer, then the point limit; `annotate` maps the points through it.
template <class Read, class Annotate>
hc::Expected<Reply> annotate_command(const Invocation& inv, const char* key, Read read, Annotate annotate) {
  Args a(inv);
  // The type of the solution follows from `read`, and `annotate` must accept that same type: a
  // mismatched pair does not compile.
  const auto solution = read(a, key);
  const auto points = a.list<solve::AnnotationPoint>("points", read_annotation_point);
  const double lat = a.f64("lat");
  const double lon = a.f64("lon");
  // Only the upper bound is tested, so an empty list goes on to `annotate`, unlike an empty track
  // in anchor_track_checked.
  if (points.size() > kMaxAnnotationPoints) return hc::fail("trop de points");
  return Reply::of(annotated_json(annotate(solution, points, lat, lon)));
}

// The anchoring body behind its point limit; tB defaults to tA.
hc::Expected<json> anchor_track_checked(const solve::WcsLite& a, double t_a, const std::optional<solve::WcsLite>& b,
                                        std::optional<double> t_b, const std::vector<solve::TrackPoint>& points,
                                        std::optional<double> lat, std::optional<double> lon,
                                        std::optional<double> t0) {
  if (points.empty() || points.size() > kMaxTrackPoints) return hc::fail("trajectoire vide ou trop longue");
  // The second solution stays optional here while its time is always filled in: with neither wcsB
  // nor tBMs sent, the fit gets an empty b and a t_b equal to t_a.
  return track_anchor_json(solve::anchor_video_track_fit(a, t_a, b, t_b.value_or(t_a), points, lat, lon, t0));
}

}  // namespace

// None of these handlers uses the AppState: each command works from the arguments of its own
// invocation.
void register_sky_commands() {
  register_command("sky_verify", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const auto wcs_a = parse_wcs_arg(a, "wcsA");
    const auto wcs_b = parse_opt_wcs_arg(a, "wcsB");
    const double dt_s = a.f64("dtS");
    const double w = a.f64("w");
    const double h = a.f64("h");
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    const double t_claimed = a.f64("tClaimedMs");
    const double dt = dt_s > 0 ? dt_s : 0.0;  // negative or NaN: no usable interval
    // Without wcsB the first solution stands in both places, so the check compares wcsA with
    // itself; dt is still the interval the caller sent, not zero.
    return Reply::of(
        sky_verification_json(solve::sky_verify_check(wcs_a, wcs_b.value_or(wcs_a), dt, w, h, lat, lon, t_claimed)));
  });

  register_command("anchor_video_track", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const auto wcs_a = parse_wcs_arg(a, "wcsA");
    const double t_a = a.f64("tAMs");
    const auto wcs_b = parse_opt_wcs_arg(a, "wcsB");
    const auto t_b = a.opt_f64("tBMs");
    const auto points = a.list<solve::TrackPoint>("points", read_track_point);
    // Latitude, longitude and start time are optional one by one. A latitude without a longitude
    // is not refused here but handed to the fit as it is.
    const auto lat = a.opt_f64("lat");
    const auto lon = a.opt_f64("lon");
    const auto t0 = a.opt_f64("t0UnixMs");
    auto r = anchor_track_checked(wcs_a, t_a, wcs_b, t_b, points, lat, lon, t0);
    if (!r) return hc::fail(r.error());
    return Reply::of(std::move(*r));
  });

  register_command("celestial_fix", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const auto fields = a.list<solve::ZenithField>("fields", read_zenith_field);
    // No lower bound here: an empty list reaches celestial_fix_solve, and 50 photos are still
    // accepted.
    if (fields.size() > kMaxZenithFields) return hc::fail("trop de photos (max 50)");
    return Reply::of(celestial_fix_json(solve::celestial_fix_solve(fields)));
  });

  register_command("sky_annotate", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    // The reader and the mapper are chosen as a pair for the tangent-plane solution; the argument
    // key, the point limit and the reply shape are otherwise handled in annotate_command.
    return annotate_command(inv, "wcs", parse_wcs_arg, solve::annotate_points_wcs);
  });

  register_command("sky_annotate_fisheye", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    // Same path as sky_annotate with the fisheye pair, so both commands share one limit and one
    // reply format.
    return annotate_command(inv, "fisheye", parse_fisheye_arg, solve::annotate_points_fisheye);
  });
}

}  // namespace lib
