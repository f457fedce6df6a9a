// Synthetic star-field generator: projects catalogue stars through a known camera.
#include "support/synth_field.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <turbojpeg.h>

#include "imageio/imageio.hpp"

#include "astro/catalogue.hpp"

namespace hc_test {

namespace {
// Turns a camera description into test data whose answer is known: a shuffled source list with its
// true solution, a plain luma frame, or a full sky photo passed through JPEG. make_synth_field
// builds the camera axes, records the solution and projects catalogue stars; render_luma draws the
// sources it made. render_sky_photo calls it first for the focal length and rotation, then
// projects a separate star list through them. Random values come from seeded generators read in
// sequence, so adding or reordering a draw changes what follows. The photo's seed is separate from
// its camera's.
constexpr double kDeg = 0.017453292519943295;
using V = std::array<double, 3>;
V cross(const V& a, const V& b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double dot(const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
}  // namespace

// The true solutions are filled in before a star is projected, from the same axes, focal length
// and lens terms as the projection below. A change to one side must be made on the other, or the
// truth no longer describes the sources.
SynthField make_synth_field(const SynthOptions& o) {
  const auto& cat = astro::star_catalogue();
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> uni(0, 1);
  const double W = o.width, H = o.height, cx = W / 2, cy = H / 2;
  const double a0 = o.ra_deg * kDeg, d0 = o.dec_deg * kDeg;
  // axis, east and north are orthonormal in equatorial coordinates. At RA 0, Dec 0 they are
  // (1,0,0), (0,1,0) and (0,0,1).
  const V axis{std::cos(d0) * std::cos(a0), std::cos(d0) * std::sin(a0), std::sin(d0)};
  const V east{-std::sin(a0), std::cos(a0), 0};
  const V north{-std::sin(d0) * std::cos(a0), -std::sin(d0) * std::sin(a0), std::cos(d0)};
  const double rho = o.roll_deg * kDeg;
  V up;
  for (int i = 0; i < 3; ++i) up[i] = std::cos(rho) * north[i] - std::sin(rho) * east[i];
  const V cy_axis{-up[0], -up[1], -up[2]};
  // Image y runs down, so x = y cross axis gives a right-handed camera frame. With no roll x
  // points west: the sky is seen from inside, east on the left, until parity -1 mirrors it.
  const V cx_axis = cross(cy_axis, axis);
  const double p = o.parity;
  SynthField out;
  // The horizontal field fixes the focal length. A tangent camera 1920 px wide with a 40 degree
  // field gets 960 / tan(20 deg), about 2638 px; a fisheye divides by the half angle in radians,
  // so 180 degrees gives about 611 px.
  out.f_px = o.fisheye ? (W / 2) / (o.fov_deg / 2 * kDeg) : (W / 2) / std::tan(o.fov_deg / 2 * kDeg);
  const double f = out.f_px, r0 = std::sqrt(cx * cx + cy * cy);
  // True solutions.
  for (int i = 0; i < 3; ++i) {
    // The camera axes are the columns, so camera coordinates come from the transpose times a sky
    // vector. render_sky_photo relies on this layout.
    out.fisheye.rot[i] = {cx_axis[i], cy_axis[i], axis[i]};
  }
  out.fisheye.f_px = f;
  out.fisheye.cx = cx + (o.fisheye ? o.axis_dx : 0);
  out.fisheye.cy = cy + (o.fisheye ? o.axis_dy : 0);
  out.fisheye.parity = static_cast<std::int8_t>(o.parity);
  out.fisheye.k = o.fisheye_k;
  out.fisheye.asym = o.fisheye_asym;
  out.wcs.crval = {o.ra_deg, o.dec_deg};
  out.wcs.crpix = {cx + o.axis_dx, cy + o.axis_dy};
  // Rows are east and north, columns pixel x and y, in radians per pixel near the axis. Parity
  // multiplies the x column alone, since the mirror flips x.
  out.wcs.cd = {{{p * dot(cx_axis, east) / f, dot(cy_axis, east) / f}, {p * dot(cx_axis, north) / f, dot(cy_axis, north) / f}}};
  out.wcs.k1 = o.k1;
  out.wcs.k2 = o.k2;
  out.wcs.r0 = r0;
  const auto& cd = out.wcs.cd;
  const double det = cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0];
  // The inverse of cd takes a step north to the pixel vector (-cd01, cd00) / det; the angle is
  // measured from image up towards +x. Dividing by det matters because its sign flips with the
  // mirror: roll 0 then gives 0 in both parities.
  out.rotation_deg = std::atan2(-cd[0][1] / det, -cd[0][0] / det) / kDeg;

  // Keeps a source and its catalogue index together until after the shuffle, so the two output
  // lists stay in step.
  struct Raw {
    double x, y, flux;
    std::int64_t star;
    const char* cls;
  };
  std::vector<Raw> raw;
  // The cap counts stars that were kept, so those outside the frame or dropped do not use it up.
  // Stars are taken in catalogue order, and random_points skips the loop altogether.
  for (std::uint32_t i = 0; i < cat.stars.size() && raw.size() < o.max_stars && !o.random_points; ++i) {
    const auto& s = cat.stars[i];
    if (s.mag > o.mag_limit) continue;
    const V sv{s.x, s.y, s.z};
    V c{dot(cx_axis, sv), dot(cy_axis, sv), dot(axis, sv)};
    c[0] *= p;
    double x, y;
    if (!o.fisheye) {
      // Stops stars behind the camera or about 87 degrees and more from the axis, where dividing
      // by c[2] would explode or mirror them through the centre.
      if (c[2] <= 0.05) continue;
      double dx = f * c[0] / c[2], dy = f * c[1] / c[2];
      // Far outside the frame the distortion polynomial folds back; such stars are never seen.
      if (std::fabs(dx) > 0.75 * W || std::fabs(dy) > 0.75 * H) continue;
      // q is 1 at the half diagonal. With k1 = -0.1 and k2 = 0 a star there moves in to 0.9 of its
      // distance, one halfway out to 0.975.
      const double q = (dx * dx + dy * dy) / (r0 * r0);
      const double g = 1 + o.k1 * q + o.k2 * q * q;
      x = cx + o.axis_dx + dx * g, y = cy + o.axis_dy + dy * g;
    } else {
      // Rounding can push the dot product of unit vectors just past 1, where acos would give NaN.
      const double th = std::acos(std::clamp(c[2], -1.0, 1.0));
      const double rr = std::hypot(c[0], c[1]);
      // Widens the half field from the frame's side to its corner, plus 0.01 rad of slack; the
      // exact frame test follows below.
      if (th > o.fov_deg / 2 * kDeg * std::sqrt(1 + (H / W) * (H / W)) + 0.01) continue;
      const double r = o.equisolid ? 2 * f * std::sin(th / 2) : f * th * (1 + o.fisheye_k * th * th);
      // Outwards and across (towards growing azimuth phi, in the camera frame before the mirror)
      // by the first harmonic in phi.
      const auto& a = o.fisheye_asym;
      // c[0] is already mirrored, so multiplying by p again gives the azimuth before the mirror,
      // as the asym terms need. On the axis there is no azimuth and rr is about 0, so 0 degrees is
      // used instead of dividing.
      const double cp = rr < 1e-12 ? 1 : p * c[0] / rr, sp = rr < 1e-12 ? 0 : c[1] / rr, t3 = th * th * th;
      const double out_px = f * (th * (a[0] * cp + a[1] * sp) + t3 * (a[2] * cp + a[3] * sp));
      const double across_px = f * (th * (a[4] * cp + a[5] * sp) + t3 * (a[6] * cp + a[7] * sp));
      // (cp, sp) is the outward direction and (-sp, cp) the one across it; p then mirrors the
      // finished x offset.
      x = cx + o.axis_dx + p * ((r + out_px) * cp - across_px * sp);
      y = cy + o.axis_dy + (r + out_px) * sp + across_px * cp;
    }
    // The test comes before position noise, so a source near the edge can end up slightly outside
    // the frame.
    if (x < 0 || x >= W || y < 0 || y >= H) continue;
    if (uni(rng) < o.drop_fraction) continue;
    // Magnitude 1 gives flux 1000 and magnitude 6 gives 10, before scatter. The exponential keeps
    // the scattered flux positive.
    const double flux = 1000.0 * std::pow(10.0, -0.4 * (double(s.mag) - 1.0)) * std::exp(o.flux_scatter * gauss(rng));
    raw.push_back({x + o.pos_noise_px * gauss(rng), y + o.pos_noise_px * gauss(rng), flux, std::int64_t(i), "ponctuelle"});
  }
  const std::size_t n_points = o.random_points ? std::max<std::size_t>(o.max_stars, 8) : 0;
  for (std::size_t k = 0; k < o.spurious + n_points; ++k) {
    // Spurious detections sit near the detection limit (within a magnitude of the faintest
    // stars); random-point fields spread over the whole range of star brightness.
    const double m = o.random_points ? 1.0 + 5.5 * uni(rng) : o.mag_limit - 1.0 + 2.0 * uni(rng);
    const double flux = 1000.0 * std::pow(10.0, -0.4 * (m - 1.0));
    raw.push_back({uni(rng) * W, uni(rng) * H, flux, -1, "ponctuelle"});
  }
  // Hot pixels sit on whole coordinates and are fifty times as bright as a magnitude 1 star, so
  // they lead a sort by flux.
  for (std::size_t k = 0; k < o.hot_pixels; ++k) raw.push_back({std::floor(uni(rng) * W), std::floor(uni(rng) * H), 5e4, -1, "pixel_chaud"});
  // Ids are given after the shuffle, so they say nothing about brightness or origin. sources[k]
  // has id k + 1 and its star in truth[k].
  std::shuffle(raw.begin(), raw.end(), rng);
  for (std::size_t k = 0; k < raw.size(); ++k) {
    solve::SourceIn s;
    s.x = raw[k].x;
    s.y = raw[k].y;
    s.flux = raw[k].flux;
    s.id = static_cast<std::uint32_t>(k + 1);
    s.class_key = raw[k].cls;
    out.sources.push_back(s);
    out.truth.push_back(raw[k].star);
  }
  return out;
}

std::vector<std::uint8_t> render_luma(const SynthField& f, std::uint32_t width, std::uint32_t height, double sigma_px,
                                      std::uint64_t seed) {
  std::vector<double> img(std::size_t(width) * height, 12.0);
  // Starting at 1 keeps the division below valid for an empty field. Hot pixels are left out, as
  // their flux of 5e4 would push the stars to the faint end.
  double fmax = 1;
  for (const auto& s : f.sources)
    if (s.class_key && *s.class_key == "ponctuelle") fmax = std::max(fmax, s.flux);
  for (const auto& s : f.sources) {
    if (!s.class_key || *s.class_key != "ponctuelle") continue;
    // Peak from 25 (faint) to 240 (brightest) on a logarithmic flux scale.
    const double peak = 25 + 215 * std::clamp(1 + std::log10(s.flux / fmax) / 3.0, 0.0, 1.0);
    const int r = int(std::ceil(4 * sigma_px));
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) {
        const int x = int(std::floor(s.x)) + dx, y = int(std::floor(s.y)) + dy;
        if (x < 0 || y < 0 || x >= int(width) || y >= int(height)) continue;
        // The halves cancel, so a star at x = 10.0 peaks on pixel 10 itself. add_gauss samples
        // pixel centres and puts that peak on the edge between pixels 9 and 10.
        const double ex = x + 0.5 - s.x - 0.5, ey = y + 0.5 - s.y - 0.5;
        img[std::size_t(y) * width + x] += peak * std::exp(-(ex * ex + ey * ey) / (2 * sigma_px * sigma_px));
      }
  }
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0, 2.0);
  std::vector<std::uint8_t> out(img.size());
  for (std::size_t i = 0; i < img.size(); ++i) out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(img[i] + noise(rng)), 0L, 255L));
  return out;
}

}  // namespace hc_test

// ---- rendered sky photos ----

namespace hc_test {

namespace {

struct DeepStar {
  double ra, dec, mag, bv;
};

// The list is read on first use and shared afterwards. If loading throws, the static stays
// uninitialised and the next call tries again.
const std::vector<DeepStar>& deep_stars() {
  static const std::vector<DeepStar> stars = [] {
    std::ifstream f(std::string(HC_TEST_DATA_DIR) + "/solve/deep_stars.bin", std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A missing file gives an empty buffer and ends here too; the length is tested first so that
    // memcmp has its four bytes.
    if (b.size() < 8 || std::memcmp(b.data(), "HCD8", 4) != 0) throw std::runtime_error("deep_stars.bin absent or invalid");
    std::uint32_t n = 0;
    std::memcpy(&n, b.data() + 4, 4);
    // The exact size test lets the loop below read eight bytes per star without further checks.
    if (b.size() != 8 + std::size_t(n) * 8) throw std::runtime_error("deep_stars.bin: wrong size");
    std::vector<DeepStar> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char* r = b.data() + 8 + i * 8;
      // Positions are 24-bit fractions of the range, low byte first: 8388608 means RA 180 or Dec
      // 0. A magnitude byte of 130 means 4.5, a colour byte of 30 means B-V 0.6.
      const std::uint32_t ra = r[0] | (r[1] << 8) | (r[2] << 16), dec = r[3] | (r[4] << 8) | (r[5] << 16);
      out.push_back({ra * 360.0 / 16777216.0, dec * 180.0 / 16777216.0 - 90.0, r[6] / 20.0 - 2.0,
                     static_cast<signed char>(r[7]) / 50.0});
    }
    return out;
  }();
  return stars;
}

void add_gauss(std::vector<double>& img, std::uint32_t W, std::uint32_t H, double x, double y, double amp, double sigma) {
  const int r = int(std::ceil(4 * sigma));
  const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      const int px = x0 + dx, py = y0 + dy;
      if (px < 0 || py < 0 || px >= int(W) || py >= int(H)) continue;
      const double ex = px + 0.5 - x, ey = py + 0.5 - y;
      img[std::size_t(py) * W + px] += amp * std::exp(-(ex * ex + ey * ey) / (2 * sigma * sigma));
    }
}

}  // namespace

// Light is summed in a floating-point frame where 1 is full scale, and clipped to bytes just
// before encoding. The order matters: stars, then sky and vignetting, then the foreground that
// hides them, then lights, hot pixels and noise.
SkyPhoto render_sky_photo(const PhotoOptions& o) {
  const SynthOptions& c = o.camera;
  SkyPhoto out;
  out.width = c.width, out.height = c.height;
  out.truth = make_synth_field(c);
  const std::uint32_t W = c.width, H = c.height;
  // The drawing below uses the image centre and, for lens terms, k1 alone. Picture and truth agree
  // when the camera's axis offset, k2 and extra fisheye terms are left at zero.
  const double cx = W / 2.0, cy = H / 2.0, f = out.truth.f_px, r0 = std::sqrt(cx * cx + cy * cy);
  std::mt19937_64 rng(o.seed);
  std::normal_distribution<double> gauss(0, 1);
  std::uniform_real_distribution<double> uni(0, 1);
  std::vector<double> img(std::size_t(W) * H, 0.0);
  const auto& rot = out.truth.fisheye.rot;  // columns: camera x, camera y, optical axis
  // The foreground's upper edge, a gentle wave across the frame.
  const double phase = 6.283 * uni(rng), fg_top = H * (1 - o.foreground);
  // Without the test for a zero foreground, the wave's upward swing would still cut into the
  // bottom rows.
  auto foreground_at = [&](double x, double y) { return o.foreground > 0 && y > fg_top + 0.04 * H * std::sin(phase + 5.0 * x / W); };
  auto draw_star = [&](double x, double y, double cam_mag) {
    // A star at saturation_mag peaks at 1, one 2.5 magnitudes brighter at 10. With a PSF of 1.3 px
    // that star blooms 12 rows up and down.
    const double amp = std::pow(10.0, -0.4 * (cam_mag - o.saturation_mag));
    add_gauss(img, W, H, x, y, amp, o.psf_sigma_px);
    if (amp > 1) {
      add_gauss(img, W, H, x, y, 0.03 * amp, 4 * o.psf_sigma_px);  // halo of a saturated star
      if (amp > 8) {  // blooming: charge runs down and up the column
        const int len = int(std::min(80.0, 3 * o.psf_sigma_px * std::log2(amp)));
        for (int d = -len; d <= len; ++d) {
          const int py = int(y) + d;
          // Adding 2 keeps the column clipped to white even after the default vignetting. The
          // clamp is needed because stars up to 10 px outside the frame are drawn as well.
          if (py >= 0 && py < int(H)) img[std::size_t(py) * W + std::size_t(std::clamp(int(x), 0, int(W) - 1))] += 2.0;
        }
      }
    }
  };
  if (!c.random_points) {
    for (const auto& s : deep_stars()) {
      const double cam_mag = s.mag - o.colour_coeff * s.bv;
      if (cam_mag > o.mag_limit) continue;
      const double ra = s.ra * kDeg, dec = s.dec * kDeg;
      const V sv{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
      V v{0, 0, 0};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) v[j] += rot[i][j] * sv[i];
      v[0] *= c.parity;
      double x, y;
      if (!c.fisheye) {
        if (v[2] <= 0.05) continue;
        double dx = f * v[0] / v[2], dy = f * v[1] / v[2];
        if (std::fabs(dx) > 0.75 * W || std::fabs(dy) > 0.75 * H) continue;
        const double g = 1 + c.k1 * (dx * dx + dy * dy) / (r0 * r0);
        x = cx + dx * g, y = cy + dy * g;
      } else {
        const double th = std::acos(std::clamp(v[2], -1.0, 1.0)), rr = std::hypot(v[0], v[1]);
        if (th > 88 * kDeg) continue;  // below the horizon of an all-sky lens
        x = rr < 1e-12 ? cx : cx + f * th * v[0] / rr;
        y = rr < 1e-12 ? cy : cy + f * th * v[1] / rr;
      }
      if (x < -10 || x >= W + 10 || y < -10 || y >= H + 10) continue;
      draw_star(x, y, cam_mag);
    }
  } else {
    // Star-like dots at random places, over the brightness range of a real sky.
    const std::size_t n = 1500;
    // The power 0.3 favours faint dots: half of them are fainter than about magnitude 6.7.
    for (std::size_t k = 0; k < n; ++k) draw_star(uni(rng) * W, uni(rng) * H, 1.0 + 7.0 * std::pow(uni(rng), 0.3));
  }
  // Sky with a gradient, vignetting, the foreground and its lights, hot pixels, noise.
  const double gx = uni(rng) - 0.5, gy = uni(rng) - 0.5;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const double u = x / double(W) - 0.5, w = y / double(H) - 0.5;
      double& p = img[std::size_t(y) * W + x];
      // gx and gy choose the slope's direction and strength. The bracket stays within 1 plus or
      // minus gradient, so the defaults keep the sky between 0.03 and 0.09.
      double sky = o.sky_level * (1 + o.gradient * 2 * (gx * u + gy * w));
      if (c.fisheye && std::hypot(x - cx, y - cy) > f * 88 * kDeg) p = 0, sky = 0.01;  // ground around the sky circle
      const double rr = std::hypot(x - cx, y - cy) / r0;
      // Stars and sky dim together, to 0.65 at the corner by default. The foreground is written
      // afterwards and replaces the pixel, so it is not dimmed and no star shines through.
      p = (p + sky) * (1 - o.vignetting * rr * rr);
      if (foreground_at(x, y)) p = 0.02 + 0.01 * w;
    }
  for (std::size_t k = 0; k < o.lights; ++k) {
    const double lx = uni(rng) * W, ly = fg_top + (H - fg_top) * uni(rng);
    // A light that falls above the wavy edge is skipped, not drawn again, so fewer than o.lights
    // may appear.
    if (foreground_at(lx, ly)) add_gauss(img, W, H, lx, ly, 0.5 + 2 * uni(rng), 1.5 + 4 * uni(rng));
  }
  for (std::size_t k = 0; k < o.hot_pixels; ++k)
    img[std::size_t(uni(rng) * H) * W + std::size_t(uni(rng) * W)] += 0.4 + 0.6 * uni(rng);
  std::vector<unsigned char> grey(img.size());
  for (std::size_t i = 0; i < img.size(); ++i) {
    // Variance is read noise squared plus a part that grows with the signal: sigma is about 0.008
    // at the default sky level and 0.021 at full scale.
    const double v = img[i] + gauss(rng) * std::sqrt(o.read_noise * o.read_noise + 0.0004 * std::max(img[i], 0.0));
    grey[i] = static_cast<unsigned char>(std::clamp(std::lround(255 * v), 0L, 255L));
  }
  // JPEG round trip through the program's own decoder.
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // jpeg starts null, so the library allocates the buffer and tjFree must release it. That waits
  // until the bytes have been copied and decoded.
  if (!tj || tjCompress2(tj, grey.data(), int(W), 0, int(H), TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, o.jpeg_quality, 0) != 0)
    throw std::runtime_error("jpeg encode failed");
  tjDestroy(tj);
  out.jpeg.assign(jpeg, jpeg + size);
  auto dec = imageio::decode_image_bytes(std::span<const std::uint8_t>(jpeg, size), "jpg");
  tjFree(jpeg);
  if (!dec) throw std::runtime_error("jpeg decode failed: " + dec.error());
  out.pixels = std::move(dec->pixels);
  return out;
}

}  // namespace hc_test
