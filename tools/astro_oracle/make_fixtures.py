#!/usr/bin/python3
"""Expected values for the astronomy-core tests, from Debian's python3-astropy and python3-ephem.

Run once, offline, with /usr/bin/python3:
    /usr/bin/python3 tools/astro_oracle/make_fixtures.py > native/tests/data/astro/oracle.json

Frames, so that the comparison measures only the simple models' own error:
- sidereal time: astropy's IAU 2006 mean sidereal time at Greenwich with UT1 taken equal to UTC;
- horizontal coordinates: the input position is read as geocentric apparent coordinates of
  date (TETE) and transformed by astropy to AltAz without refraction and with UT1 = UTC;
- planets: ephem's astrometric geocentric positions on the J2000 equator (as the J2000
  Keplerian elements give them);
- Sun and Moon: ephem's apparent geocentric positions of date (the short series are referred
  to the equinox of date).
"""
import json
import math
import warnings

from astropy.utils import iers

iers.conf.auto_download = False
iers.conf.auto_max_age = None
try:
    iers.conf.iers_degraded_accuracy = "ignore"
except Exception:  # older astropy: no such setting
    pass

import astropy.units as u  # noqa: E402
import ephem  # noqa: E402
from astropy.coordinates import TETE, AltAz, EarthLocation  # noqa: E402
from astropy.time import Time  # noqa: E402

warnings.simplefilter("ignore")

INSTANTS = [
    "1990-05-17T03:25:00",
    "2000-01-01T12:00:00",
    "2007-10-30T21:10:00",
    "2015-03-20T09:45:00",
    "2024-01-01T00:00:00",
    "2024-08-12T22:30:00",
    "2031-11-05T16:00:00",
    "2045-06-21T01:15:00",
]

PLACES = [  # (lat, lon east) degrees
    (48.8566, 2.3522),
    (-33.8688, 151.2093),
    (64.1466, -21.9426),
    (0.0, -78.5),
]

STARS = [  # (ra, dec) degrees, apparent of date for the horizontal test
    (101.287, -16.716),
    (279.234, 38.784),
    (37.95, 89.264),
    (213.915, 19.182),
    (83.822, -5.391),
]

PLANETS = [("Mercure", ephem.Mercury), ("Vénus", ephem.Venus), ("Mars", ephem.Mars),
           ("Jupiter", ephem.Jupiter), ("Saturne", ephem.Saturn)]


def unix_ms(iso):
    t = Time(iso, scale="utc")
    return round((t.unix) * 1000.0)


def utc_time(iso):
    t = Time(iso, scale="utc")
    t.delta_ut1_utc = 0.0
    return t


def ephem_date(iso):
    return ephem.Date(iso.replace("T", " "))


def main():
    out = {"gmst": [], "horizontal": [], "planets": [], "sun": [], "moon": []}
    for iso in INSTANTS:
        t = utc_time(iso)
        ms = unix_ms(iso)
        gmst = t.sidereal_time("mean", longitude=0 * u.deg, model="IAU2006").to_value(u.deg)
        out["gmst"].append({"iso": iso, "unix_ms": ms, "gmst_deg": gmst})

        for lat, lon in PLACES:
            loc = EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, 0 * u.m)
            frame = AltAz(obstime=t, location=loc, pressure=0 * u.hPa)
            for ra, dec in STARS:
                # Geocentric apparent place of date, seen from the geocentre (no parallax for stars).
                c = TETE(ra=ra * u.deg, dec=dec * u.deg, obstime=t, distance=1e6 * u.pc)
                h = c.transform_to(frame)
                out["horizontal"].append({"unix_ms": ms, "lat": lat, "lon": lon, "ra": ra, "dec": dec,
                                          "az": h.az.to_value(u.deg), "el": h.alt.to_value(u.deg)})

        d = ephem_date(iso)
        for name, body in PLANETS:
            b = body(d)
            out["planets"].append({"unix_ms": ms, "name": name, "ra": math.degrees(b.a_ra),
                                   "dec": math.degrees(b.a_dec)})
        s = ephem.Sun(d)
        out["sun"].append({"unix_ms": ms, "ra": math.degrees(s.g_ra), "dec": math.degrees(s.g_dec)})
        m = ephem.Moon(d)
        out["moon"].append({"unix_ms": ms, "ra": math.degrees(m.g_ra), "dec": math.degrees(m.g_dec)})
    print(json.dumps(out, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
