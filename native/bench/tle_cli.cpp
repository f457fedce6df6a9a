// Developer driver of the local passes and identification: reads an element-set file through
// the parser (fetch time = now), fixes the clock and prints JSON on standard output.
//   tle_cli angles FILE T_MS LAT LON              per satellite {name, az, el, range_km}
//   tle_cli passes FILE LAT LON HOURS NOW_MS      the passes record
//   tle_cli identify FILE LAT LON T_MS AZ EL NOW_MS   the identification record (max_sep 6)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/tle_json.hpp"

namespace {

int usage() {
  std::cerr << "usage:\n"
               "  tle_cli angles FILE T_MS LAT LON\n"
               "  tle_cli passes FILE LAT LON HOURS NOW_MS\n"
               "  tle_cli identify FILE LAT LON T_MS AZ EL NOW_MS\n";
  return 2;
}

bool number(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end != s && *end == '\0';
}

nlohmann::json finite_or_null(double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view cmd = argv[1];
  const std::size_t want = cmd == "angles" ? 6 : cmd == "passes" ? 7 : cmd == "identify" ? 9 : 0;
  if (want == 0 || std::size_t(argc) != want) return usage();
  std::vector<double> v;
  for (int i = 3; i < argc; ++i) {
    double x;
    if (!number(argv[i], x)) {
      std::cerr << "tle_cli: not a number: " << argv[i] << "\n";
      return 2;
    }
    v.push_back(x);
  }
  const std::int64_t now = cmd == "angles" ? tle::system_now_unix_ms() : std::int64_t(v.back());
  auto text = tle::read_text_file(argv[2]);
  if (!text) {
    std::cerr << "tle_cli: lecture TLE : " << text.error() << "\n";
    return 1;
  }
  auto cat = tle::parse_tle_text(*text, "import", double(now));
  if (!cat) {
    std::cerr << "tle_cli: " << cat.error() << "\n";
    return 1;
  }
  tle::Context ctx;
  ctx.now_unix_ms = [now] { return now; };

  nlohmann::json out;
  if (cmd == "angles") {
    out = nlohmann::json::array();
    for (const auto& sat : cat->satellites) {
      const auto a = tle::look_angles(sat, v[0], v[1], v[2]);
      nlohmann::json row = nlohmann::json::object();
      row["name"] = sat.name;
      row["az"] = a ? finite_or_null(a->azimuth_deg) : nlohmann::json(nullptr);
      row["el"] = a ? finite_or_null(a->elevation_deg) : nlohmann::json(nullptr);
      row["range_km"] = a ? finite_or_null(a->range_km) : nlohmann::json(nullptr);
      out.push_back(std::move(row));
    }
  } else if (cmd == "passes") {
    if (!(v[2] >= 0 && v[2] <= 4294967295.0)) {
      std::cerr << "tle_cli: HOURS must be an unsigned 32-bit integer\n";
      return 2;
    }
    out = lib::passes_json(tle::local_passes(*cat, v[0], v[1], std::uint32_t(v[2]), ctx));
  } else {
    out = lib::identification_json(tle::local_identify(*cat, v[0], v[1], v[2], v[3], v[4], 6.0, ctx));
  }
  std::cout << out.dump() << "\n";
  return 0;
}
