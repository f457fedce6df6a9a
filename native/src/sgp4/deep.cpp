// Deep-space part of the model (periods of 225 minutes or more): lunar and solar terms at the
// epoch, secular rates, the 12 h and 24 h geopotential resonance integrated in 720-minute
// steps from the epoch, and the lunar-solar periodics (with Lyddane's form below 0.2 rad of
// inclination). Radians, minutes, Earth radii.
#include <cmath>

#include "sgp4/kernel.hpp"

namespace sgp4::detail {

namespace {

constexpr double kZns = 1.19459e-5, kZes = 0.01675, kZnl = 1.5835218e-4, kZel = 0.05490;
constexpr double kRptim = 4.37526908801129966e-3;  // Earth rotation, rad/min
// Caps the resonance loop at about 1.39 million steps of 720 minutes in either direction from the
// epoch.
constexpr double kMaxDeepMinutes = 1.0e9;

// Lunar-solar geometry of the epoch and the coefficients of both bodies.
struct Common {
  // The s and z values are scratch for the body in hand and end up holding the Moon's; the ss and
  // sz values are the Sun's, saved before the second pass overwrites them. Angles enter as sines
  // and cosines of the epoch elements.
  double snodm, cnodm, sinomm, cosomm, sinim, cosim, emsq, betasq, rtemsq;
  double s1, s2, s3, s4, s5, s6, s7, ss1, ss2, ss3, ss4, ss5, ss6, ss7;
  double z1, z2, z3, z11, z12, z13, z21, z22, z23, z31, z32, z33;
  double sz1, sz2, sz3, sz11, sz12, sz13, sz21, sz22, sz23, sz31, sz32, sz33;
  double nm, em;
};

// Runs one formula set twice, for the Sun and then the Moon, and turns the results into the
// periodic coefficients stored in d. The returned geometry is what resonance_terms needs, so this
// has to run before it.
Common common_terms(double epoch, double ep, double argpp, double tc, double inclp, double nodep, double np,
                    DeepTerms& d) {
  constexpr double c1ss = 2.9864797e-6, c1l = 4.7968065e-7, zsinis = 0.39785416, zcosis = 0.91744867,
                   zcosgs = 0.1945905, zsings = -0.98088458;
  Common m{};
  m.nm = np;
  m.em = ep;
  m.snodm = std::sin(nodep);
  m.cnodm = std::cos(nodep);
  m.sinomm = std::sin(argpp);
  m.cosomm = std::cos(argpp);
  m.sinim = std::sin(inclp);
  m.cosim = std::cos(inclp);
  m.emsq = m.em * m.em;
  m.betasq = 1.0 - m.emsq;
  m.rtemsq = std::sqrt(m.betasq);

  // epoch counts days from 1949-12-31 00:00, so adding 18261.5 moves the origin to Julian date
  // 2415020.0, noon of 1899-12-31, from which the lunar and solar angles below are reckoned. tc is
  // an offset in minutes; deep_init passes zero.
  const double day = epoch + 18261.5 + tc / 1440.0;
  // Longitude of the Moon's ascending node, which regresses one turn in about 6,798 days. The
  // Moon's inclination and node relative to the equator follow from it.
  const double xnodce = std::fmod(4.5236020 - 9.2422029e-4 * day, kTwoPi);
  const double stem = std::sin(xnodce);
  const double ctem = std::cos(xnodce);
  // The cosine stays between about 0.878 and 0.949, an inclination of 18.3 to 28.6 degrees, so
  // zsinil cannot reach zero and the divisions by it below are well defined.
  const double zcosil = 0.91375164 - 0.03568096 * ctem;
  const double zsinil = std::sqrt(1.0 - zcosil * zcosil);
  const double zsinhl = 0.089683511 * stem / zsinil;
  const double zcoshl = std::sqrt(1.0 - zsinhl * zsinhl);
  const double gam = 5.8351514 + 0.0019443680 * day;
  double zx = 0.39785416 * stem / zsinil;
  const double zy = zcoshl * ctem + 0.91744867 * zsinhl * stem;
  zx = std::atan2(zx, zy);
  zx = gam + zx - xnodce;
  const double zcosgl = std::cos(zx);
  const double zsingl = std::sin(zx);

  // The Sun first, then the Moon.
  double zcosg = zcosgs, zsing = zsings, zcosi = zcosis, zsini = zsinis, zcosh = m.cnodm, zsinh = m.snodm;
  double cc = c1ss;
  const double xnoi = 1.0 / m.nm;
  // Both passes share the body of the loop; what differs is the orientation (the z-prefixed sines
  // and cosines) and the strength cc, which are swapped at the end of the first pass.
  for (int body = 1; body <= 2; ++body) {
    // a1 to a10 combine the body's orbit orientation with the satellite's node and inclination; x1
    // to x8 then rotate the result by the argument of perigee.
    const double a1 = zcosg * zcosh + zsing * zcosi * zsinh;
    const double a3 = -zsing * zcosh + zcosg * zcosi * zsinh;
    const double a7 = -zcosg * zsinh + zsing * zcosi * zcosh;
    const double a8 = zsing * zsini;
    const double a9 = zsing * zsinh + zcosg * zcosi * zcosh;
    const double a10 = zcosg * zsini;
    const double a2 = m.cosim * a7 + m.sinim * a8;
    const double a4 = m.cosim * a9 + m.sinim * a10;
    const double a5 = -m.sinim * a7 + m.cosim * a8;
    const double a6 = -m.sinim * a9 + m.cosim * a10;

    const double x1 = a1 * m.cosomm + a2 * m.sinomm;
    const double x2 = a3 * m.cosomm + a4 * m.sinomm;
    const double x3 = -a1 * m.sinomm + a2 * m.cosomm;
    const double x4 = -a3 * m.sinomm + a4 * m.cosomm;
    const double x5 = a5 * m.sinomm;
    const double x6 = a6 * m.sinomm;
    const double x7 = a5 * m.cosomm;
    const double x8 = a6 * m.cosomm;

    // z31 to z33 come first because z1 to z3 are built from them. Those three are then doubled and
    // given a betasq term further down, so they are not final until that second assignment.
    m.z31 = 12.0 * x1 * x1 - 3.0 * x3 * x3;
    m.z32 = 24.0 * x1 * x2 - 6.0 * x3 * x4;
    m.z33 = 12.0 * x2 * x2 - 3.0 * x4 * x4;
    m.z1 = 3.0 * (a1 * a1 + a2 * a2) + m.z31 * m.emsq;
    m.z2 = 6.0 * (a1 * a3 + a2 * a4) + m.z32 * m.emsq;
    m.z3 = 3.0 * (a3 * a3 + a4 * a4) + m.z33 * m.emsq;
    m.z11 = -6.0 * a1 * a5 + m.emsq * (-24.0 * x1 * x7 - 6.0 * x3 * x5);
    m.z12 = -6.0 * (a1 * a6 + a3 * a5) + m.emsq * (-24.0 * (x2 * x7 + x1 * x8) - 6.0 * (x3 * x6 + x4 * x5));
    m.z13 = -6.0 * a3 * a6 + m.emsq * (-24.0 * x2 * x8 - 6.0 * x4 * x6);
    m.z21 = 6.0 * a2 * a5 + m.emsq * (24.0 * x1 * x5 - 6.0 * x3 * x7);
    m.z22 = 6.0 * (a4 * a5 + a2 * a6) + m.emsq * (24.0 * (x2 * x5 + x1 * x6) - 6.0 * (x4 * x7 + x3 * x8));
    m.z23 = 6.0 * a4 * a6 + m.emsq * (24.0 * x2 * x6 - 6.0 * x4 * x8);
    m.z1 = m.z1 + m.z1 + m.betasq * m.z31;
    m.z2 = m.z2 + m.z2 + m.betasq * m.z32;
    m.z3 = m.z3 + m.z3 + m.betasq * m.z33;
    // The order matters: s2 and s4 are scaled from s3, and s1 from s4. s1 carries the factor em,
    // so a circular orbit gets no eccentricity change from either body.
    m.s3 = cc * xnoi;
    m.s2 = -0.5 * m.s3 / m.rtemsq;
    m.s4 = m.s3 * m.rtemsq;
    m.s1 = -15.0 * m.em * m.s4;
    m.s5 = x1 * x3 + x2 * x4;
    m.s6 = x2 * x3 + x1 * x4;
    m.s7 = x2 * x4 - x1 * x3;

    // Keep the Sun's results, then load the Moon's orientation and strength for the second pass.
    if (body == 1) {
      m.ss1 = m.s1, m.ss2 = m.s2, m.ss3 = m.s3, m.ss4 = m.s4, m.ss5 = m.s5, m.ss6 = m.s6, m.ss7 = m.s7;
      m.sz1 = m.z1, m.sz2 = m.z2, m.sz3 = m.z3;
      m.sz11 = m.z11, m.sz12 = m.z12, m.sz13 = m.z13;
      m.sz21 = m.z21, m.sz22 = m.z22, m.sz23 = m.z23;
      m.sz31 = m.z31, m.sz32 = m.z32, m.sz33 = m.z33;
      zcosg = zcosgl;
      zsing = zsingl;
      zcosi = zcosil;
      zsini = zsinil;
      // Cosine and sine of the satellite's node minus the Moon's node, both measured on the
      // equator, by the angle-difference formulas. The Sun's pass used the satellite's node
      // directly.
      zcosh = zcoshl * m.cnodm + zsinhl * m.snodm;
      zsinh = m.snodm * zcoshl - m.cnodm * zsinhl;
      cc = c1l;
    }
  }

  // Mean anomalies of the Moon and Sun at the epoch. gam is the longitude of the lunar perigee, so
  // subtracting it from the Moon's mean longitude leaves the anomaly that lunar_solar_periodics
  // advances by kZnl * t.
  d.zmol = std::fmod(4.7199672 + 0.22997150 * day - gam, kTwoPi);
  d.zmos = std::fmod(6.2565837 + 0.017201977 * day, kTwoPi);

  // Solar amplitudes for eccentricity, inclination, mean anomaly, perigee and node. Those ending
  // in 2 and 3 multiply the f2 and f3 of lunar_solar_periodics, and those ending in 4 multiply the
  // sine of the true anomaly. The lunar block below follows the same pattern from the s and z
  // values.
  d.se2 = 2.0 * m.ss1 * m.ss6;
  d.se3 = 2.0 * m.ss1 * m.ss7;
  d.si2 = 2.0 * m.ss2 * m.sz12;
  d.si3 = 2.0 * m.ss2 * (m.sz13 - m.sz11);
  d.sl2 = -2.0 * m.ss3 * m.sz2;
  d.sl3 = -2.0 * m.ss3 * (m.sz3 - m.sz1);
  d.sl4 = -2.0 * m.ss3 * (-21.0 - 9.0 * m.emsq) * kZes;
  d.sgh2 = 2.0 * m.ss4 * m.sz32;
  d.sgh3 = 2.0 * m.ss4 * (m.sz33 - m.sz31);
  d.sgh4 = -18.0 * m.ss4 * kZes;
  d.sh2 = -2.0 * m.ss2 * m.sz22;
  d.sh3 = -2.0 * m.ss2 * (m.sz23 - m.sz21);

  d.ee2 = 2.0 * m.s1 * m.s6;
  d.e3 = 2.0 * m.s1 * m.s7;
  d.xi2 = 2.0 * m.s2 * m.z12;
  d.xi3 = 2.0 * m.s2 * (m.z13 - m.z11);
  d.xl2 = -2.0 * m.s3 * m.z2;
  d.xl3 = -2.0 * m.s3 * (m.z3 - m.z1);
  d.xl4 = -2.0 * m.s3 * (-21.0 - 9.0 * m.emsq) * kZel;
  d.xgh2 = 2.0 * m.s4 * m.z32;
  d.xgh3 = 2.0 * m.s4 * (m.z33 - m.z31);
  d.xgh4 = -18.0 * m.s4 * kZel;
  d.xh2 = -2.0 * m.s2 * m.z22;
  d.xh3 = -2.0 * m.s2 * (m.z23 - m.z21);
  return m;
}

// Secular rates and resonance coefficients.
void resonance_terms(const DeepInit& in, const Common& m, DeepTerms& d) {
  constexpr double q22 = 1.7891679e-6, q31 = 2.1460748e-6, q33 = 2.2123015e-7;
  constexpr double root22 = 1.7891679e-6, root44 = 7.3636953e-9, root54 = 2.1765803e-9;
  constexpr double root32 = 3.7393792e-7, root52 = 1.1428639e-7;

  const double nm = m.nm;
  double em = m.em;
  double emsq = m.emsq;
  const double inclm = in.inclo;
  const double sinim = m.sinim, cosim = m.cosim;

  // The choice is made once, from the epoch mean motion. Class 1 covers periods strictly between
  // 1200 and 1800 minutes; class 2 covers about 680 to 761 minutes and also needs an eccentricity
  // of at least 0.5. A 1436-minute orbit gives 1, a 718-minute orbit gives 2 at eccentricity 0.7
  // but 0 at 0.01.
  d.irez = 0;
  if (nm < 0.0052359877 && nm > 0.0034906585) d.irez = 1;
  if (nm >= 8.26e-3 && nm <= 9.24e-3 && em >= 0.5) d.irez = 2;

  // Sun
  const double ses = m.ss1 * kZns * m.ss5;
  const double sis = m.ss2 * kZns * (m.sz11 + m.sz13);
  const double sls = -kZns * m.ss3 * (m.sz1 + m.sz3 - 14.0 - 6.0 * emsq);
  const double sghs = m.ss4 * kZns * (m.sz31 + m.sz33 - 6.0);
  double shs = -kZns * m.ss2 * (m.sz21 + m.sz23);
  // Within 3 degrees of the equatorial plane, prograde or retrograde, the node term is dropped,
  // since dividing it by a tiny sin(i) would give huge rates. The Moon's term gets the same
  // treatment.
  if (inclm < 5.2359877e-2 || inclm > kPi - 5.2359877e-2) shs = 0.0;
  if (sinim != 0.0) shs = shs / sinim;
  // shs has already been divided by sin(i) here, whereas the lunar shll is divided where it is
  // used, in the domdt and dnodt updates. Moving either division would apply it twice or not at
  // all.
  const double sgs = sghs - cosim * shs;

  // Moon
  d.dedt = ses + m.s1 * kZnl * m.s5;
  d.didt = sis + m.s2 * kZnl * (m.z11 + m.z13);
  d.dmdt = sls - kZnl * m.s3 * (m.z1 + m.z3 - 14.0 - 6.0 * emsq);
  const double sghl = m.s4 * kZnl * (m.z31 + m.z33 - 6.0);
  double shll = -kZnl * m.s2 * (m.z21 + m.z23);
  if (inclm < 5.2359877e-2 || inclm > kPi - 5.2359877e-2) shll = 0.0;
  d.domdt = sgs + sghl;
  d.dnodt = shs;
  if (sinim != 0.0) {
    d.domdt = d.domdt - cosim / sinim * shll;
    d.dnodt = d.dnodt + shll / sinim;
  }

  const double theta = std::fmod(in.gsto, kTwoPi);
  // Without resonance the d and del coefficients, xlamo and xfact keep their initial values;
  // deep_secular returns before reading them.
  if (d.irez == 0) return;
  // By Kepler's third law this is the reciprocal of the semi-major axis in Earth radii.
  const double aonv = std::pow(nm / kXke, kX2o3);

  if (d.irez == 2) {  // 12-hour orbits
    const double cosisq = cosim * cosim;
    const double emo = em;
    em = in.ecco;
    const double emsqo = emsq;
    emsq = in.eccsq;
    const double eoc = em * emsq;
    const double g201 = -0.306 - (em - 0.64) * 0.440;
    double g211, g310, g322, g410, g422, g520, g533, g521, g532;
    // Eccentricity functions as polynomial fits, in pieces that nearly meet at the break: at 0.65
    // the lower g211 gives 1.888 and the upper 1.891. The breaks differ by function: g520 has a
    // further one at 0.715, and g533, g521 and g532 switch at 0.7 instead.
    if (em <= 0.65) {
      g211 = 3.616 - 13.2470 * em + 16.2900 * emsq;
      g310 = -19.302 + 117.3900 * em - 228.4190 * emsq + 156.5910 * eoc;
      g322 = -18.9068 + 109.7927 * em - 214.6334 * emsq + 146.5816 * eoc;
      g410 = -41.122 + 242.6940 * em - 471.0940 * emsq + 313.9530 * eoc;
      g422 = -146.407 + 841.8800 * em - 1629.014 * emsq + 1083.4350 * eoc;
      g520 = -532.114 + 3017.977 * em - 5740.032 * emsq + 3708.2760 * eoc;
    } else {
      g211 = -72.099 + 331.819 * em - 508.738 * emsq + 266.724 * eoc;
      g310 = -346.844 + 1582.851 * em - 2415.925 * emsq + 1246.113 * eoc;
      g322 = -342.585 + 1554.908 * em - 2366.899 * emsq + 1215.972 * eoc;
      g410 = -1052.797 + 4758.686 * em - 7193.992 * emsq + 3651.957 * eoc;
      g422 = -3581.690 + 16178.110 * em - 24462.770 * emsq + 12422.520 * eoc;
      if (em > 0.715)
        g520 = -5149.66 + 29936.92 * em - 54087.36 * emsq + 31324.56 * eoc;
      else
        g520 = 1464.74 - 4664.75 * em + 3763.64 * emsq;
    }
    if (em < 0.7) {
      g533 = -919.22770 + 4988.6100 * em - 9064.7700 * emsq + 5542.21 * eoc;
      g521 = -822.71072 + 4568.6173 * em - 8491.4146 * emsq + 5337.524 * eoc;
      g532 = -853.66600 + 4690.2500 * em - 8624.7700 * emsq + 5341.4 * eoc;
    } else {
      g533 = -37995.780 + 161616.52 * em - 229838.20 * emsq + 109377.94 * eoc;
      g521 = -51752.104 + 218913.95 * em - 309468.16 * emsq + 146349.42 * eoc;
      g532 = -40023.880 + 170470.89 * em - 242699.48 * emsq + 115605.82 * eoc;
    }
    const double sini2 = sinim * sinim;
    const double f220 = 0.75 * (1.0 + 2.0 * cosim + cosisq);
    const double f221 = 1.5 * sini2;
    const double f321 = 1.875 * sinim * (1.0 - 2.0 * cosim - 3.0 * cosisq);
    const double f322 = -1.875 * sinim * (1.0 + 2.0 * cosim - 3.0 * cosisq);
    const double f441 = 35.0 * sini2 * f220;
    const double f442 = 39.3750 * sini2 * sini2;
    const double f522 = 9.84375 * sinim *
                        (sini2 * (1.0 - 2.0 * cosim - 5.0 * cosisq) + 0.33333333 * (-2.0 + 4.0 * cosim + 6.0 * cosisq));
    const double f523 = sinim * (4.92187512 * sini2 * (-2.0 - 4.0 * cosim + 10.0 * cosisq) +
                                 6.56250012 * (1.0 + 2.0 * cosim - 3.0 * cosisq));
    const double f542 = 29.53125 * sinim * (2.0 - 8.0 * cosim + cosisq * (-12.0 + 8.0 * cosim + 10.0 * cosisq));
    const double f543 = 29.53125 * sinim * (-2.0 - 8.0 * cosim + cosisq * (12.0 + 8.0 * cosim - 10.0 * cosisq));
    const double xno2 = nm * nm;
    const double ainv2 = aonv * aonv;
    // temp1 starts with the inverse square of the semi-major axis and gains one more factor aonv
    // before each next group, so the groups must stay in this order. The extra factor 2 goes to
    // the terms whose argument holds 2 * xli in deep_secular.
    double temp1 = 3.0 * xno2 * ainv2;
    double temp = temp1 * root22;
    d.d2201 = temp * f220 * g201;
    d.d2211 = temp * f221 * g211;
    temp1 = temp1 * aonv;
    temp = temp1 * root32;
    d.d3210 = temp * f321 * g310;
    d.d3222 = temp * f322 * g322;
    temp1 = temp1 * aonv;
    temp = 2.0 * temp1 * root44;
    d.d4410 = temp * f441 * g410;
    d.d4422 = temp * f442 * g422;
    temp1 = temp1 * aonv;
    temp = temp1 * root52;
    d.d5220 = temp * f522 * g520;
    d.d5232 = temp * f523 * g532;
    temp = 2.0 * temp1 * root54;
    d.d5421 = temp * f542 * g521;
    d.d5433 = temp * f543 * g533;
    // The resonance angle is mean anomaly plus twice the node minus twice the sidereal angle.
    // deep_secular inverts exactly this combination to recover the mean anomaly, so the two must
    // change together.
    d.xlamo = std::fmod(in.mo + in.nodeo + in.nodeo - theta - theta, kTwoPi);
    // Rate of that angle with the epoch mean motion taken out; the integrator adds its current
    // mean motion xni back to obtain xldot.
    d.xfact = in.mdot + d.dmdt + 2.0 * (in.nodedot + d.dnodt - kRptim) - in.no;
    em = emo;
    emsq = emsqo;
  }

  if (d.irez == 1) {  // synchronous orbits
    const double g200 = 1.0 + emsq * (-2.5 + 0.8125 * emsq);
    const double g310 = 1.0 + 2.0 * emsq;
    const double g300 = 1.0 + emsq * (-6.0 + 6.60937 * emsq);
    const double f220 = 0.75 * (1.0 + cosim) * (1.0 + cosim);
    const double f311 = 0.9375 * sinim * sinim * (1.0 + 3.0 * cosim) - 0.75 * (1.0 + cosim);
    double f330 = 1.0 + cosim;
    f330 = 1.875 * f330 * f330 * f330;
    // del1 serves first as the common factor 3 n^2 / a^2. del2 and del3 must read it before the
    // last assignment turns it into its own coefficient.
    d.del1 = 3.0 * nm * nm * aonv * aonv;
    d.del2 = 2.0 * d.del1 * f220 * g200 * q22;
    d.del3 = 3.0 * d.del1 * f330 * g300 * q33 * aonv;
    d.del1 = d.del1 * f311 * g310 * q31 * aonv;
    // For a synchronous orbit the angle is mean anomaly plus node plus perigee minus the sidereal
    // angle, and perigee and node rates enter xfact once each.
    d.xlamo = std::fmod(in.mo + in.nodeo + in.argpo - theta, kTwoPi);
    d.xfact = in.mdot + in.xpidot - kRptim + d.dmdt + d.domdt + d.dnodt - in.no;
  }
}

struct Elements {
  double em, argpm, inclm, mm, nodem, nm;
};

// Secular lunar-solar rates and the resonance integration to t: from the epoch, or from the
// step where `carry` stopped (none: always from the epoch).
void deep_secular(const Constants& c, double t, Elements& e, Resonance* carry) {
  constexpr double fasx2 = 0.13130908, fasx4 = 2.8843198, fasx6 = 0.37448087;
  constexpr double g22 = 5.7686396, g32 = 0.95240898, g44 = 1.8014998, g52 = 1.0508330, g54 = 4.4108898;
  // step2 is half of 720 squared, the second-order factor of a Taylor step. It is the same for
  // both directions, while delt carries the sign.
  constexpr double stepp = 720.0, stepn = -720.0, step2 = 259200.0;
  const DeepTerms& d = c.ds;
  const double no = c.near.no;

  const double theta = std::fmod(d.gsto + t * kRptim, kTwoPi);
  // The linear drift is applied before the resonance part because the recovery of e.mm at the end
  // needs node and perigee already advanced to t. Without resonance, e.nm keeps the epoch value
  // set by deep_state.
  e.em = e.em + d.dedt * t;
  e.inclm = e.inclm + d.didt * t;
  e.argpm = e.argpm + d.domdt * t;
  e.nodem = e.nodem + d.dnodt * t;
  e.mm = e.mm + d.dmdt * t;
  if (d.irez == 0) return;

  // Steps are whole multiples of 720 minutes (exact in a double), so a start from the epoch
  // visits the very states a carried integration holds. It goes on from the carried step k
  // when a start from the epoch would not have stopped at step k - 1 (t at least one step
  // beyond it, on the same side of the epoch): then the answer is the same bits, and never
  // depends on the times asked before.
  double atime = 0.0, xni = no, xli = d.xlamo;
  const double delt = t > 0.0 ? stepp : stepn;
  if (carry && carry->started && carry->atime != 0.0) {
    // With a carried step at 1440, before is 720 and the integration resumes for t of 1440 or
    // more. For t = 1000 it restarts from the epoch, where it would stop at 720.
    const double before = carry->atime - (carry->atime > 0.0 ? stepp : stepn);
    const bool beyond = carry->atime > 0.0 ? t - before >= stepp : before - t >= stepp;
    if (beyond) atime = carry->atime, xni = carry->xni, xli = carry->xli;
  }
  double ft = 0.0, xndt = 0.0, xldot = 0.0, xnddt = 0.0;
  // Derivatives are evaluated before the stopping test, so on exit they belong to the state at
  // atime and can serve the final partial step.
  for (;;) {
    if (d.irez != 2) {
      xndt = d.del1 * std::sin(xli - fasx2) + d.del2 * std::sin(2.0 * (xli - fasx4)) +
             d.del3 * std::sin(3.0 * (xli - fasx6));
      xldot = xni + d.xfact;
      xnddt = d.del1 * std::cos(xli - fasx2) + 2.0 * d.del2 * std::cos(2.0 * (xli - fasx4)) +
              3.0 * d.del3 * std::cos(3.0 * (xli - fasx6));
      // The cosine sum is the derivative with respect to the angle; multiplying by the angle's
      // rate makes it a time derivative.
      xnddt = xnddt * xldot;
    } else {
      // Perigee is taken at atime from the epoch value, not accumulated, so a resumed integration
      // needs no more than atime, xli and xni.
      const double xomi = c.near.argpo + c.near.argpdot * atime;
      const double x2omi = xomi + xomi;
      const double x2li = xli + xli;
      xndt = d.d2201 * std::sin(x2omi + xli - g22) + d.d2211 * std::sin(xli - g22) +
             d.d3210 * std::sin(xomi + xli - g32) + d.d3222 * std::sin(-xomi + xli - g32) +
             d.d4410 * std::sin(x2omi + x2li - g44) + d.d4422 * std::sin(x2li - g44) +
             d.d5220 * std::sin(xomi + xli - g52) + d.d5232 * std::sin(-xomi + xli - g52) +
             d.d5421 * std::sin(xomi + x2li - g54) + d.d5433 * std::sin(-xomi + x2li - g54);
      xldot = xni + d.xfact;
      xnddt = d.d2201 * std::cos(x2omi + xli - g22) + d.d2211 * std::cos(xli - g22) +
              d.d3210 * std::cos(xomi + xli - g32) + d.d3222 * std::cos(-xomi + xli - g32) +
              d.d5220 * std::cos(xomi + xli - g52) + d.d5232 * std::cos(-xomi + xli - g52) +
              2.0 * (d.d4410 * std::cos(x2omi + x2li - g44) + d.d4422 * std::cos(x2li - g44) +
                     d.d5421 * std::cos(xomi + x2li - g54) + d.d5433 * std::cos(-xomi + x2li - g54));
      xnddt = xnddt * xldot;
    }
    // For t = 2000 the loop passes 0 and 720 and stops at 1440 with ft = 560. For t = 1440 exactly
    // it takes the second step and stops with ft = 0.
    if (std::fabs(t - atime) < stepp) {
      ft = t - atime;
      break;
    }
    xli = xli + xldot * delt + xndt * step2;
    xni = xni + xndt * delt + xnddt * step2;
    atime = atime + delt;
  }
  // Store the state at the last whole step, before the partial step to t, so that rounding from ft
  // never enters a later call.
  if (carry) *carry = Resonance{true, atime, xli, xni};
  e.nm = xni + xndt * ft + xnddt * ft * ft * 0.5;
  const double xl = xli + xldot * ft + xndt * ft * ft * 0.5;
  // Undo the combination chosen in resonance_terms, using node, perigee and sidereal angle at t.
  if (d.irez != 1)
    e.mm = xl - 2.0 * e.nodem + 2.0 * theta;
  else
    e.mm = xl - e.nodem - e.argpm + theta;
  const double dndt = e.nm - no;
  e.nm = no + dndt;
}

struct Perturbed {
  double ep, inclp, nodep, argpp, mp;
};

// Lunar-solar periodics at t.
void lunar_solar_periodics(const DeepTerms& d, double t, Perturbed& p) {
  double zm = d.zmos + kZns * t;
  // True anomaly of the Sun from its mean anomaly, to first order in the eccentricity.
  double zf = zm + 2.0 * kZes * std::sin(zm);
  double sinzf = std::sin(zf);
  // f2 equals -cos(2 zf) / 4 and f3 equals -sin(2 zf) / 4, so both stay within a quarter of zero
  // and vary twice per revolution of the body.
  double f2 = 0.5 * sinzf * sinzf - 0.25;
  double f3 = -0.5 * sinzf * std::cos(zf);
  const double ses = d.se2 * f2 + d.se3 * f3;
  const double sis = d.si2 * f2 + d.si3 * f3;
  const double sls = d.sl2 * f2 + d.sl3 * f3 + d.sl4 * sinzf;
  const double sghs = d.sgh2 * f2 + d.sgh3 * f3 + d.sgh4 * sinzf;
  const double shs = d.sh2 * f2 + d.sh3 * f3;
  // The same variables are reused for the Moon, so the solar sums above must be complete by now.
  zm = d.zmol + kZnl * t;
  zf = zm + 2.0 * kZel * std::sin(zm);
  sinzf = std::sin(zf);
  f2 = 0.5 * sinzf * sinzf - 0.25;
  f3 = -0.5 * sinzf * std::cos(zf);
  const double sel = d.ee2 * f2 + d.e3 * f3;
  const double sil = d.xi2 * f2 + d.xi3 * f3;
  const double sll = d.xl2 * f2 + d.xl3 * f3 + d.xl4 * sinzf;
  const double sghl = d.xgh2 * f2 + d.xgh3 * f3 + d.xgh4 * sinzf;
  const double shll = d.xh2 * f2 + d.xh3 * f3;
  const double pe = ses + sel;
  const double pinc = sis + sil;
  const double pl = sls + sll;
  double pgh = sghs + sghl;
  double ph = shs + shll;

  // Inclination is updated first: the choice of form and the sines below use the perturbed value,
  // not the secular one.
  p.inclp = p.inclp + pinc;
  p.ep = p.ep + pe;
  const double sinip = std::sin(p.inclp);
  const double cosip = std::cos(p.inclp);
  if (p.inclp >= 0.2) {
    ph = ph / sinip;
    // ph must already be divided by sin(i) when it is taken out of the perigee term.
    pgh = pgh - cosip * ph;
    p.argpp = p.argpp + pgh;
    p.nodep = p.nodep + ph;
    p.mp = p.mp + pl;
  } else {
    // Lyddane's form, free of the 1 / sin(i) singularity.
    const double sinop = std::sin(p.nodep);
    const double cosop = std::cos(p.nodep);
    // alfdp and betdp are sin(i) times the sine and cosine of the node. They stay regular as the
    // inclination goes to zero, so the changes are added to them and the node is read back with
    // atan2.
    double alfdp = sinip * sinop;
    double betdp = sinip * cosop;
    const double dalf = ph * cosop + pinc * cosip * sinop;
    const double dbet = -ph * sinop + pinc * cosip * cosop;
    alfdp = alfdp + dalf;
    betdp = betdp + dbet;
    p.nodep = std::fmod(p.nodep, kTwoPi);
    double xls = p.mp + p.argpp + cosip * p.nodep;
    const double dls = pl + pgh - pinc * p.nodep * sinip;
    xls = xls + dls;
    const double xnoh = p.nodep;
    p.nodep = std::atan2(alfdp, betdp);
    // atan2 answers within pi of zero, so a turn is added or removed to keep the node near its
    // former value. A node of 6.20 that comes back as -0.05 becomes 6.233; the jump would
    // otherwise leak into argpp, which is computed from the node.
    if (std::fabs(xnoh - p.nodep) > kPi) {
      if (p.nodep < xnoh)
        p.nodep = p.nodep + kTwoPi;
      else
        p.nodep = p.nodep - kTwoPi;
    }
    p.mp = p.mp + pl;
    // Perigee is what remains of the perturbed sum xls, so mp and nodep must have their new values
    // first.
    p.argpp = xls - p.mp - cosip * p.nodep;
  }
}

}  // namespace

DeepTerms deep_init(const DeepInit& in) {
  DeepTerms d{};
  d.gsto = in.gsto;
  // Geometry first, since resonance_terms reads it; both write different members of the same d.
  const Common m = common_terms(in.epoch, in.ecco, in.argpo, 0.0, in.inclo, in.nodeo, in.no, d);
  resonance_terms(in, m, d);
  return d;
}

// Applies drag and secular terms, then resonance, then lunar-solar periodics, and hands the result
// to periodic for position and velocity. A null carry means integrating from the epoch; otherwise
// the object is read and updated during the call, so concurrent calls must not share one. On
// failure out.code tells the reason and out.value is not filled.
Outcome<State> deep_state(const Constants& c, double t, Resonance* carry) {
  Outcome<State> out;
  // The resonance integration steps 720 minutes at a time from the epoch: a time that is not
  // a number, or beyond about 1,900 years, would never end it.
  if (!(std::fabs(t) <= kMaxDeepMinutes)) {
    out.code = kNonFinite;
    return out;
  }
  double terms[kTermCount];
  // Relies on c.near starting with kTermCount consecutive doubles in the order secular expects;
  // adding or moving a member there affects this copy.
  std::memcpy(terms, &c.near, sizeof terms);
  const Secular<double> s = secular(terms, t);
  // Eccentricity, inclination and mean motion start at their epoch values, because deep_secular
  // adds the whole drift from the epoch to t.
  Elements e{c.near.ecco, s.argpm, c.near.inclo, s.mm, s.nodem, c.near.no};
  deep_secular(c, t, e, carry);
  // Must precede the fractional power below, which has no real result for a negative mean motion.
  if (e.nm <= 0.0) {
    out.code = kMeanMotion;
    return out;
  }
  Periodic<double> p;
  // Drag shrinks the semi-major axis through tempa squared, and the mean motion is then recomputed
  // to match it.
  p.am = std::pow(kXke / e.nm, kX2o3) * s.tempa * s.tempa;
  p.nm = kXke / std::pow(p.am, 1.5);
  e.em = e.em - s.tempe;
  // Slightly negative values are tolerated and raised to the floor: -0.0005 becomes 1.0e-6, while
  // -0.002 is an error.
  if (e.em >= 1.0 || e.em < -0.001) {
    out.code = kMeanEccentricity;
    return out;
  }
  if (e.em < 1.0e-6) e.em = 1.0e-6;
  e.mm = e.mm + c.near.no * s.templ;
  // The sum is formed before the angles are wrapped, and the mean anomaly is then rebuilt from the
  // wrapped parts, so the three still add up to the same longitude modulo a turn.
  double xlm = e.mm + e.argpm + e.nodem;
  e.nodem = std::fmod(e.nodem, kTwoPi);
  e.argpm = std::fmod(e.argpm, kTwoPi);
  xlm = std::fmod(xlm, kTwoPi);
  e.mm = std::fmod(xlm - e.argpm - e.nodem, kTwoPi);

  Perturbed q{e.em, e.inclm, e.nodem, e.argpm, e.mm};
  lunar_solar_periodics(c.ds, t, q);
  // A negative inclination describes the same plane as its positive value with the node turned by
  // half a revolution; perigee moves back by pi to compensate. For example, -0.01 with node 1.0
  // becomes 0.01 with node 4.142.
  if (q.inclp < 0.0) {
    q.inclp = -q.inclp;
    q.nodep = q.nodep + kPi;
    q.argpp = q.argpp - kPi;
  }
  // Checked again because the periodics may have pushed an acceptable mean eccentricity out of
  // range.
  if (q.ep < 0.0 || q.ep > 1.0) {
    out.code = kPerturbedEccentricity;
    return out;
  }
  p.ep = q.ep;
  p.xincp = q.inclp;
  p.nodep = q.nodep;
  p.argpp = q.argpp;
  p.mp = q.mp;
  p.sinip = std::sin(q.inclp);
  p.cosip = std::cos(q.inclp);
  // These coefficients depend on inclination, so they are rebuilt from the perturbed value instead
  // of taken from c.near, which holds those of the epoch.
  p.aycof = -0.5 * kJ3oJ2 * p.sinip;
  // At an inclination of 180 degrees 1 + cos(i) vanishes, so a fixed small divisor stands in for
  // it.
  if (std::fabs(p.cosip + 1.0) > 1.5e-12)
    p.xlcof = -0.25 * kJ3oJ2 * p.sinip * (3.0 + 5.0 * p.cosip) / (1.0 + p.cosip);
  else
    p.xlcof = -0.25 * kJ3oJ2 * p.sinip * (3.0 + 5.0 * p.cosip) / 1.5e-12;
  const double cosisq = p.cosip * p.cosip;
  p.con41 = 3.0 * cosisq - 1.0;
  p.x1mth2 = 1.0 - cosisq;
  p.x7thm1 = 7.0 * cosisq - 1.0;

  double r[6];
  out.code = static_cast<int>(periodic<double>(p, r));
  if (out.ok()) out.value = State{{r[0], r[1], r[2]}, {r[3], r[4], r[5]}};
  return out;
}

}  // namespace sgp4::detail
