// Sky geometry commands: annotation of dated pixels through a tangent-plane or fisheye
// solution. The plate-solution readers stay private to this file. Arguments are all read before a list limit is tested.
#include <optional>

#include "lib/args.hpp"
#include "lib/dispatch.hpp"
#include "solve/records.hpp"
#include "solve/sky.hpp"

namespace lib {

namespace {

constexpr std::size_t kMaxAnnotationPoints = 500;

hc::Expected<solve::AnnotationPoint> read_annotation_point(const json& v) {
  auto p = solve::read_point3(v);
  if (!p) return hc::fail(p.error());
  return solve::AnnotationPoint{(*p)[0], (*p)[1], (*p)[2]};
}

json annotated_json(const std::vector<solve::AnnotatedPoint>& pts) {
  json list = json::array();
  for (const auto& p : pts)
    list.push_back(json{{"x", p.x}, {"y", p.y}, {"ra", p.ra}, {"dec", p.dec}, {"az", p.az}, {"el", p.el}});
  return json{{"points", std::move(list)}};
}


solve::WcsLite parse_wcs_arg(Args& a, const char* key) { return a.record<solve::WcsLite>(key, solve::read_wcs_lite); }

std::optional<solve::WcsLite> parse_opt_wcs_arg(Args& a, const Invocation& inv, const char* key) {
  // Absent or null means no solution; a bytes payload falls through to the reader's error.
  if (!inv.payload.is_bytes) {
    const json& o = inv.payload.args;
    auto it = o.is_object() ? o.find(key) : o.end();
    if (it == o.end() || it->is_null()) return std::nullopt;
  }
  return parse_wcs_arg(a, key);
}

solve::FisheyeLite parse_fisheye_arg(Args& a, const char* key) {
  return a.record<solve::FisheyeLite>(key, solve::read_fisheye_lite);
}

}  // namespace

void register_sky_commands() {
  register_command("sky_annotate", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const auto wcs = parse_wcs_arg(a, "wcs");
    const auto points = a.list<solve::AnnotationPoint>("points", read_annotation_point);
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    if (points.size() > kMaxAnnotationPoints) return hc::fail("trop de points");
    return Reply::of(annotated_json(solve::annotate_points_wcs(wcs, points, lat, lon)));
  });

  register_command("sky_annotate_fisheye", [](AppState&, const Invocation& inv) -> hc::Expected<Reply> {
    Args a(inv);
    const auto fe = parse_fisheye_arg(a, "fisheye");
    const auto points = a.list<solve::AnnotationPoint>("points", read_annotation_point);
    const double lat = a.f64("lat");
    const double lon = a.f64("lon");
    if (points.size() > kMaxAnnotationPoints) return hc::fail("trop de points");
    return Reply::of(annotated_json(solve::annotate_points_fisheye(fe, points, lat, lon)));
  });
}

}  // namespace lib
