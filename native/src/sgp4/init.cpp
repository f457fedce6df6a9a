// Initialisation of the propagation constants from an element set: the mean motion freed of
// the Kozai form, the drag and gravity coefficients, the sidereal angle of the epoch (improved
// mode) and, for periods of 225 minutes or more, the deep-space terms. Radians, minutes,
// Earth radii.
#include <cmath>

#include "sgp4/kernel.hpp"

namespace sgp4 {

using namespace detail;

namespace {

constexpr double kDeg = kPi / 180.0;
constexpr double kRevPerDayToRadPerMin = 1440.0 / (2.0 * kPi);  // divide by this

// Greenwich mean sidereal angle (IAU 1982) of a Julian date, radians in [0, 2 pi).
double gst(double jdut1) {
  const double tut1 = (jdut1 - 2451545.0) / 36525.0;
  double temp = -6.2e-6 * tut1 * tut1 * tut1 + 0.093104 * tut1 * tut1 + (876600.0 * 3600 + 8640184.812866) * tut1 +
                67310.54841;  // seconds
  temp = std::fmod(temp * kDeg / 240.0, kTwoPi);
  if (temp < 0.0) temp += kTwoPi;
  return temp;
}

}  // namespace

Outcome<Constants> initialise(const ElementSet& set) {
  Outcome<Constants> result;
  Constants& c = result.value;
  c.catalogue_number = set.catalogue_number;
  c.epoch = set.epoch;
  c.bstar = set.bstar;
  NearTerms& n = c.near;

  const double ecco = set.eccentricity;
  const double inclo = set.inclination_deg * kDeg;
  const double nodeo = set.raan_deg * kDeg;
  const double argpo = set.arg_perigee_deg * kDeg;
  const double mo = set.mean_anomaly_deg * kDeg;
  const double no_kozai = set.mean_motion / kRevPerDayToRadPerMin;
  const double bstar = set.bstar;
  // Days since 1949-12-31 00:00 UTC, by way of the Julian date as the published model forms
  // it (its rounding at Julian-date magnitude is part of the published results).
  const double jd = (static_cast<double>(set.epoch.days) + 2440587.5) + set.epoch.fraction;
  const double epoch = jd - 2433281.5;

  // Mean motion and semi-major axis without the Kozai form.
  const double eccsq = ecco * ecco;
  const double omeosq = 1.0 - eccsq;
  const double rteosq = std::sqrt(omeosq);
  const double cosio = std::cos(inclo);
  const double cosio2 = cosio * cosio;
  const double ak = std::pow(kXke / no_kozai, kX2o3);
  const double d1 = 0.75 * kJ2 * (3.0 * cosio2 - 1.0) / (rteosq * omeosq);
  double del = d1 / (ak * ak);
  const double adel = ak * (1.0 - del * del - del * (1.0 / 3.0 + 134.0 * del * del / 81.0));
  del = d1 / (adel * adel);
  const double no = no_kozai / (1.0 + del);
  const double ao = std::pow(kXke / no, kX2o3);
  const double sinio = std::sin(inclo);
  const double po = ao * omeosq;
  const double con42 = 1.0 - 5.0 * cosio2;
  const double con41 = -con42 - cosio2 - cosio2;
  const double posq = po * po;
  const double rp = ao * (1.0 - ecco);
  const double gsto = gst(epoch + 2433281.5);

  // Perigees below 220 km use the simplified drag model; below 156 km the density parameter
  // s moves down with the perigee.
  const double ss = 78.0 / kRe + 1.0;
  const double qzms2ttemp = (120.0 - 78.0) / kRe;
  const double qzms2t = std::pow(qzms2ttemp, 4);
  c.simplified = rp < (220.0 / kRe + 1.0);
  double sfour = ss;
  double qzms24 = qzms2t;
  const double perige = (rp - 1.0) * kRe;
  if (perige < 156.0) {
    sfour = perige - 78.0;
    if (perige < 98.0) sfour = 20.0;
    const double qzms24temp = (120.0 - sfour) / kRe;
    qzms24 = std::pow(qzms24temp, 4);
    sfour = sfour / kRe + 1.0;
  }
  const double pinvsq = 1.0 / posq;
  const double tsi = 1.0 / (ao - sfour);
  const double eta = ao * ecco * tsi;
  const double etasq = eta * eta;
  const double eeta = ecco * eta;
  const double psisq = std::fabs(1.0 - etasq);
  const double coef = qzms24 * std::pow(tsi, 4.0);
  const double coef1 = coef / std::pow(psisq, 3.5);
  const double cc2 = coef1 * no *
                     (ao * (1.0 + 1.5 * etasq + eeta * (4.0 + etasq)) +
                      0.375 * kJ2 * tsi / psisq * con41 * (8.0 + 3.0 * etasq * (8.0 + etasq)));
  const double cc1 = bstar * cc2;
  double cc3 = 0.0;
  if (ecco > 1.0e-4) cc3 = -2.0 * coef * tsi * kJ3oJ2 * no * sinio / ecco;
  const double x1mth2 = 1.0 - cosio2;
  const double cc4 = 2.0 * no * coef1 * ao * omeosq *
                     (eta * (2.0 + 0.5 * etasq) + ecco * (0.5 + 2.0 * etasq) -
                      kJ2 * tsi / (ao * psisq) *
                          (-3.0 * con41 * (1.0 - 2.0 * eeta + etasq * (1.5 - 0.5 * eeta)) +
                           0.75 * x1mth2 * (2.0 * etasq - eeta * (1.0 + etasq)) * std::cos(2.0 * argpo)));
  const double cc5 = 2.0 * coef1 * ao * omeosq * (1.0 + 2.75 * (etasq + eeta) + eeta * etasq);
  const double cosio4 = cosio2 * cosio2;
  const double temp1 = 1.5 * kJ2 * pinvsq * no;
  const double temp2 = 0.5 * temp1 * kJ2 * pinvsq;
  const double temp3 = -0.46875 * kJ4 * pinvsq * pinvsq * no;
  const double mdot =
      no + 0.5 * temp1 * rteosq * con41 + 0.0625 * temp2 * rteosq * (13.0 - 78.0 * cosio2 + 137.0 * cosio4);
  const double argpdot = -0.5 * temp1 * con42 + 0.0625 * temp2 * (7.0 - 114.0 * cosio2 + 395.0 * cosio4) +
                         temp3 * (3.0 - 36.0 * cosio2 + 49.0 * cosio4);
  const double xhdot1 = -temp1 * cosio;
  const double nodedot = xhdot1 + (0.5 * temp2 * (4.0 - 19.0 * cosio2) + 2.0 * temp3 * (3.0 - 7.0 * cosio2)) * cosio;
  const double xpidot = argpdot + nodedot;
  const double omgcof = bstar * cc3 * std::cos(argpo);
  double xmcof = 0.0;
  if (ecco > 1.0e-4) xmcof = -kX2o3 * coef * bstar / eeta;
  const double nodecf = 3.5 * omeosq * xhdot1 * cc1;
  const double t2cof = 1.5 * cc1;
  double xlcof;
  if (std::fabs(cosio + 1.0) > 1.5e-12)
    xlcof = -0.25 * kJ3oJ2 * sinio * (3.0 + 5.0 * cosio) / (1.0 + cosio);
  else
    xlcof = -0.25 * kJ3oJ2 * sinio * (3.0 + 5.0 * cosio) / 1.5e-12;
  const double aycof = -0.5 * kJ3oJ2 * sinio;
  const double delmotemp = 1.0 + eta * std::cos(mo);
  const double delmo = delmotemp * delmotemp * delmotemp;
  const double sinmao = std::sin(mo);
  const double x7thm1 = 7.0 * cosio2 - 1.0;

  c.deep = (kTwoPi / no) >= 225.0;
  if (c.deep) {
    c.simplified = true;
    c.ds = deep_init(DeepInit{epoch, ecco, eccsq, argpo, inclo, nodeo, mo, no, mdot, nodedot, argpdot, xpidot, gsto});
  }
  c.ds.gsto = gsto;

  n = NearTerms{};
  n.mo = mo;
  n.mdot = mdot;
  n.argpo = argpo;
  n.argpdot = argpdot;
  n.nodeo = nodeo;
  n.nodedot = nodedot;
  n.nodecf = nodecf;
  n.cc1 = cc1;
  n.bc4 = bstar * cc4;
  n.t2cof = t2cof;
  n.eta = eta;
  n.delmo = delmo;
  n.sinmao = sinmao;
  n.no = no;
  n.ecco = ecco;
  n.ao = ao;
  n.inclo = inclo;
  n.sinio = sinio;
  n.cosio = cosio;
  n.aycof = aycof;
  n.xlcof = xlcof;
  n.con41 = con41;
  n.x1mth2 = x1mth2;
  n.x7thm1 = x7thm1;
  if (!c.simplified) {
    // Terms of the full drag model; they stay zero in the simplified one.
    const double cc1sq = cc1 * cc1;
    n.d2 = 4.0 * ao * tsi * cc1sq;
    const double temp = n.d2 * tsi * cc1 / 3.0;
    n.d3 = (17.0 * ao + sfour) * temp;
    n.d4 = 0.5 * temp * ao * tsi * (221.0 * ao + 31.0 * sfour) * cc1;
    n.t3cof = n.d2 + 2.0 * cc1sq;
    n.t4cof = 0.25 * (3.0 * n.d3 + cc1 * (12.0 * n.d2 + 10.0 * cc1sq));
    n.t5cof = 0.2 * (3.0 * n.d4 + 12.0 * cc1 * n.d3 + 6.0 * n.d2 * n.d2 + 15.0 * cc1sq * (2.0 * n.d2 + cc1sq));
    n.omgcof = omgcof;
    n.xmcof = xmcof;
    n.bc5 = bstar * cc5;
  }

  // The set is usable when the model answers at its epoch.
  const Outcome<State> at_epoch = propagate(c, 0.0);
  result.code = at_epoch.code;
  return result;
}

}  // namespace sgp4
