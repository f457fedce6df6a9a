#!/usr/bin/python3
"""Expected values for the J2000-to-date tests, from Debian's python3-astropy (and pyerfa, which
comes with it). Plate solutions and the star catalogue are J2000 (ICRS); these cases check the
places where such a position meets the sidereal time of the date.

Run once, offline, with /usr/bin/python3:
    /usr/bin/python3 tools/astro_oracle/make_date_frame_fixture.py > native/tests/data/astro/date_frame.json

There is no network here, so astropy is kept from downloading IERS tables: it uses the bulletin B
table that it ships (UT1-UTC and polar motion up to its release, late 2022). Later instants take
the table's last UT1-UTC (about -0.02 s) and the 50-year mean pole, a degraded accuracy of well
under 1 arcsecond for 2025 (1 s of UT1 is 15 arcseconds of longitude at most); for 2060 nobody
knows UT1 yet in any case. Unlike the sidereal and horizontal cases of make_fixtures.py, the
times here are plain UTC with astropy's own UT1, so the truth is the real sky.

Sections:
- precession: J2000 directions on the mean equator and equinox of date (erfa.pmat06: IAU 2006
  precession, with the 0.02 arcsecond frame bias, which the tests tolerate);
- zenith: the true zenith (ICRS) of five places in 2000, 2025 and 2060, six photos 20 minutes
  apart; the catalogue direction of a star that appears straight overhead (aberration included);
- horizon: 20 ICRS fields with their astropy elevation and azimuth (no refraction);
- moon: 12 nights with the Moon up and the Sun down, astropy's topocentric Moon (GCRS axes,
  light time included) and its geocentric one.
"""
import json
import warnings

from astropy.utils import iers

iers.conf.auto_download = False
iers.conf.auto_max_age = None
iers.conf.iers_degraded_accuracy = "ignore"

import astropy.units as u  # noqa: E402
import erfa  # noqa: E402
import numpy as np  # noqa: E402
from astropy.coordinates import GCRS, ICRS, AltAz, EarthLocation, SkyCoord, get_body, get_sun  # noqa: E402
from astropy.time import Time  # noqa: E402

warnings.simplefilter("ignore")

ZENITH_PLACES = [  # (name, lat, lon east) degrees
    ("Causses", 44.0, 3.0),
    ("Le Cap", -33.9, 18.4),
    ("Helsinki", 60.2, 24.9),
    ("La Palma", 28.76, -17.88),
    ("Dunedin", -45.87, 170.5),
]
ZENITH_DATES = ["03-14", "06-21", "09-09", "11-02", "12-24"]  # one per place
YEARS = [2000, 2025, 2060]

HORIZON_PLACES = [(48.85, 2.35), (-33.9, 18.4), (64.15, -21.94), (0.2, -78.5), (35.7, 139.7),
                  (-45.87, 170.5), (19.82, -155.47), (51.5, -0.13), (-23.5, -46.6), (28.76, -17.88)]

MOON_PLACES = [(44.0, 3.0), (-33.9, 18.4), (60.2, 24.9), (28.76, -17.88), (-45.87, 170.5), (35.7, 139.7)]


def unix_ms(t):
    return float(round(t.unix * 1000.0))


def utc(iso):
    return Time(iso, scale="utc")


def location(lat, lon):
    return EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, 0 * u.m)


def radec(c):
    s = c.spherical
    return float(s.lon.to_value(u.deg)) % 360.0, float(s.lat.to_value(u.deg))


def unit(ra, dec):
    ra, dec = np.radians(ra), np.radians(dec)
    return np.array([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)])


def precession_cases():
    out = []
    cases = [(0.0, 0.0, "2000-01-01T12:00:00"), (83.822, -5.391, "2025-03-20T21:00:00"),
             (279.234, 38.784, "2025-08-12T22:30:00"), (37.95, 89.264, "2025-01-01T00:00:00"),
             (213.915, 19.182, "2060-06-21T01:15:00"), (101.287, -16.716, "2060-12-31T23:00:00"),
             (266.4, -29.0, "1990-05-17T03:25:00"), (180.0, 60.0, "2040-10-10T10:10:00")]
    for ra, dec, iso in cases:
        t = utc(iso)
        m = erfa.pmat06(t.tt.jd1, t.tt.jd2)
        v = m @ unit(ra, dec)
        out.append({"iso": iso, "unix_ms": unix_ms(t), "ra": ra, "dec": dec,
                    "ra_date": float(np.degrees(np.arctan2(v[1], v[0]))) % 360.0,
                    "dec_date": float(np.degrees(np.arcsin(v[2])))})
    return out


def zenith_cases():
    out = []
    for (name, lat, lon), mmdd in zip(ZENITH_PLACES, ZENITH_DATES):
        loc = location(lat, lon)
        hour = (22.0 - lon / 15.0) % 24.0  # about 22 h local mean time
        for year in YEARS:
            t0 = utc(f"{year}-{mmdd}T00:00:00") + hour * u.hour
            fields = []
            for k in range(6):
                t = t0 + 20 * k * u.min
                z = SkyCoord(AltAz(az=0 * u.deg, alt=90 * u.deg, obstime=t, location=loc, pressure=0 * u.hPa))
                ra, dec = radec(z.transform_to(ICRS()))
                fields.append({"ra": ra, "dec": dec, "unix_ms": unix_ms(t)})
            out.append({"place": name, "year": year, "lat": lat, "lon": lon, "fields": fields})
    return out


def horizon_cases():
    rng = np.random.default_rng(20250101)
    out = []
    while len(out) < 20:
        lat, lon = HORIZON_PLACES[len(out) % len(HORIZON_PLACES)]
        year = int(rng.integers(2000, 2061))
        t = utc(f"{year}-01-01T00:00:00") + float(rng.uniform(0, 365)) * u.day
        ra, dec = float(rng.uniform(0, 360)), float(np.degrees(np.arcsin(rng.uniform(-1, 1))))
        h = SkyCoord(ICRS(ra=ra * u.deg, dec=dec * u.deg)).transform_to(
            AltAz(obstime=t, location=location(lat, lon), pressure=0 * u.hPa))
        el = float(h.alt.to_value(u.deg))
        if el < -5.0:  # keep fields that the horizon test can call either way
            continue
        out.append({"iso": t.isot, "unix_ms": unix_ms(t), "lat": lat, "lon": lon, "ra": ra, "dec": dec,
                    "el": el, "az": float(h.az.to_value(u.deg))})
    return out


def moon_cases():
    out = []
    month = 0
    while len(out) < 12:
        lat, lon = MOON_PLACES[len(out) % len(MOON_PLACES)]
        loc = location(lat, lon)
        month += 1
        year = 2024 + (month - 1) // 12
        start = utc(f"{year}-{(month - 1) % 12 + 1:02d}-08T00:00:00")
        for step in range(24 * 14):  # hourly over two weeks: the first dark hour with the Moon up
            t = start + step * u.hour
            frame = AltAz(obstime=t, location=loc, pressure=0 * u.hPa)
            sun_alt = float(get_sun(t).transform_to(frame).alt.to_value(u.deg))
            if sun_alt > -12.0:
                continue
            topo = get_body("moon", t, location=loc)
            moon_alt = float(topo.transform_to(frame).alt.to_value(u.deg))
            if moon_alt < 15.0:
                continue
            geo = get_body("moon", t)
            tra, tdec = radec(topo)
            gra, gdec = radec(geo)
            out.append({"iso": t.isot, "unix_ms": unix_ms(t), "lat": lat, "lon": lon, "ra": tra, "dec": tdec,
                        "ra_geo": gra, "dec_geo": gdec, "moon_el": moon_alt, "sun_el": sun_alt})
            break
    return out


def main():
    out = {"precession": precession_cases(), "zenith": zenith_cases(), "horizon": horizon_cases(),
           "moon": moon_cases()}
    print(json.dumps(out, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
