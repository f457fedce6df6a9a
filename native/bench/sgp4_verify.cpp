// sgp4_verify [--batch] FILE: propagates the element sets of a verification file in the
// published layout ("#" comment lines; line 1; line 2 followed, after column 69, by the start,
// stop and step in minutes; checksums not checked) and writes, per set, "<number> xx", then
// one line "t x y z vx vy vz" (km, km/s, TEME) per time of the published schedule: 0, the
// start when it is not 0, then steps while below the stop, the last one clamped to the stop.
// A failed propagation writes "<t> error <code>" and ends the set; a failed initialisation
// "0 error <code>". --batch runs every set through the batch path.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sgp4/sgp4.hpp"

namespace sgp4 = sgp4;

namespace {

std::string num(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::vector<double> schedule(double start, double stop, double step) {
  std::vector<double> t{0.0};
  double ts = start;
  if (std::fabs(ts) > 1.0e-8) ts -= step;
  while (ts < stop && t.size() < 10000000) {
    ts += step;
    if (ts > stop) ts = stop;
    t.push_back(ts);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bool batch = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--batch")
      batch = true;
    else
      path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: sgp4_verify [--batch] FILE\n");
    return 2;
  }
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "sgp4_verify: cannot read %s\n", path);
    return 2;
  }
  std::string line, line1;
  std::string out;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '1') {
      line1 = line;
      continue;
    }
    if (line[0] != '2' || line1.empty() || line.size() < 69) continue;
    const auto set = sgp4::read_element_set("", std::string_view(line1).substr(0, 69),
                                            std::string_view(line).substr(0, 69), {.checksums = false});
    line1.clear();
    if (!set) {
      std::fprintf(stderr, "sgp4_verify: %s\n", set.error().c_str());
      continue;
    }
    std::istringstream rest(line.substr(69));
    double start = 0, stop = 0, step = 0;
    rest >> start >> stop >> step;
    out += std::to_string(set->catalogue_number) + " xx\n";
    const auto init = sgp4::initialise(*set);
    if (!init.ok()) {
      out += "0 error " + std::to_string(init.code) + "\n";
      continue;
    }
    const std::vector<double> times = schedule(start, stop, step);
    sgp4::States states;
    if (batch) sgp4::propagate_times(init.value, times, states);
    for (std::size_t i = 0; i < times.size(); ++i) {
      sgp4::Outcome<sgp4::State> s;
      if (batch) {
        s.code = states.code[i];
        s.value = states.at(i);
      } else {
        s = sgp4::propagate(init.value, times[i]);
      }
      if (!s.ok()) {
        out += num(times[i]) + " error " + std::to_string(s.code) + "\n";
        break;
      }
      out += num(times[i]);
      for (double v : s.value.r) out += " " + num(v);
      for (double v : s.value.v) out += " " + num(v);
      out += "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
