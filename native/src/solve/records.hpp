// Plate-solving records carried between the page, the command surface and the solver, the
// mappings between pixels and the sky, and a solution's lens inverted as SIP terms.
// Angles in degrees, except WcsLite::cd (radians per pixel); pixels 0-based, x right, y down.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace solve {

// One star candidate handed to the solver.
struct SourceIn {
  double x = 0;     // pixel x of the centroid
  double y = 0;     // pixel y of the centroid
  double flux = 0;  // integrated brightness; the solver ranks by it, largest first
  std::uint32_t id = 0;                  // caller's identifier, 0 when not given
  std::optional<std::string> class_key;  // the pipeline's class key (JSON member "class")
};

// Tangent-plane (gnomonic) solution. Standard coordinates in radians:
// xi = cd[0][0] dx + cd[0][1] dy, eta = cd[1][0] dx + cd[1][1] dy, with (dx, dy) the
// undistorted offset from crpix. Radial distortion about crpix, with q = (r_u / r0)^2:
// r_obs = r_u (1 + k1 q + k2 q^2). crpix is the image centre unless the lens's own optical
// centre was measured, which a strong barrel needs; k2 is 0 unless measured with it.
struct WcsLite {
  std::array<double, 2> crval{};  // RA, Dec of the tangent point
  std::array<double, 2> crpix{};  // pixel x, y of the tangent point
  std::array<std::array<double, 2>, 2> cd{};
  double k1 = 0;
  double r0 = 1.0;  // pixels
  double k2 = 0;
};

// Where the distortion folds back (the distorted radius stops growing), in units of r0: the
// undistorted radius r_u / r0 of the fold, and the observed radius r_obs / r0 it reaches there.
// Both infinite when it never folds.
double wcs_fold_u(const WcsLite& w);
double wcs_fold_reach(const WcsLite& w);
// The undistorted radius (units of r0) of an observed one, rho, under the lens's k1 and k2:
// Newton steps on u (1 + k1 u^2 + k2 u^4) = rho from u = rho, at most `steps`, stopping where
// the slope falls below `flat` or a step below `tol`.
double undistorted_radius(const WcsLite& w, double rho, int steps, double flat, double tol);

// Fisheye solution: r = f_px * theta * (1 + k theta^2) from the optical axis at (cx, cy), theta
// in radians; k is 0 for the equidistant law (an equisolid lens is near -1/24, a stereographic
// one near +1/12) and is measured only when it clearly fits a real lens better.
struct FisheyeLite {
  std::array<std::array<double, 3>, 3> rot{};  // camera to equatorial: s[i] = sum_j rot[i][j] c[j]
  double f_px = 0;                             // pixels per radian
  double cx = 0;
  double cy = 0;
  std::int8_t parity = 1;  // +1, or -1 for a mirrored image (multiplies the x offset)
  double k = 0;
  // What decentred or tilted elements add to a law symmetric about the axis, the first harmonic
  // in the azimuth phi (camera frame, before the parity mirror) of the generic fisheye model: the
  // point moves outwards by f (theta (a0 cos phi + a1 sin phi) + theta^3 (a2 cos phi + a3 sin phi))
  // and across, towards growing phi, by the same form in a4..a7. All 0 for a symmetric lens.
  std::array<double, 8> asym{};
};

// The angle from the axis (radians) of a pixel radius under r = f theta (1 + k theta^2): the
// law inverted by Newton steps from r / f, which is the answer when k is 0.
double fisheye_theta(double r_px, double f_px, double k);
// The image offset from the axis (pixels, camera frame) of the direction at theta (radians) from
// the axis and azimuth phi (its cosine and sine), and the inverse: the direction of an offset as
// theta times (cos phi, sin phi). The inverse takes fixed-point steps on the asymmetric part,
// which is small beside the law it corrects, from the symmetric law's answer.
std::array<double, 2> fisheye_offset(double f_px, double k, const std::array<double, 8>& a, double theta, double c,
                                     double s);
std::array<double, 2> fisheye_direction(double f_px, double k, const std::array<double, 8>& a, double ox, double oy);

// The sky point at the zenith of one solved photo, and when it was taken.
struct ZenithField {
  double ra = 0;       // degrees
  double dec = 0;      // degrees
  double unix_ms = 0;  // Unix milliseconds
};

struct RaDec {
  double ra = 0;   // degrees
  double dec = 0;  // degrees
};

struct PixelXY {
  double x = 0;
  double y = 0;
};

// Pixel to sky through a tangent-plane solution; the tangent pixel returns crval unchanged
// (its RA not wrapped), every other pixel an RA in [0, 360).
RaDec wcs_pixel_to_radec(const WcsLite& w, double x, double y);
// Pixel to sky through a fisheye solution; RA in [0, 360).
RaDec fisheye_pixel_to_radec(const FisheyeLite& f, double x, double y);
// Sky to pixel through a tangent-plane solution, distortion applied forward; none when the
// position is about 90 degrees or more from the tangent point or cd is singular.
std::optional<PixelXY> wcs_radec_to_pixel(const WcsLite& w, double ra_deg, double dec_deg);

// One SIP term: the coefficient of u^p v^q, u and v the pixel offsets from crpix.
struct SipTerm {
  int p = 0, q = 0;
  double coef = 0;
};

// The inverse of a solution's radial lens over the radii its frame reaches, as the SIP A (x)
// and B (y) terms of one order, for the solution's CD multiplied by cd_scale (1 or more: a
// barrel's corners then stay in the frame's focal plane); max_error_px is the fit's largest
// error over the frame. None without a lens (k1 and k2 zero) or with an r0 that is not positive.
struct SipTerms {
  int order = 0;
  std::vector<SipTerm> a, b;
  double cd_scale = 1;
  double max_error_px = 0;
};
std::optional<SipTerms> radial_sip(const WcsLite& w, std::size_t width, std::size_t height);

}  // namespace solve
