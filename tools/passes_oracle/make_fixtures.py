#!/usr/bin/python3
"""Independent fixtures for the local passes and the identification of a sighting.

Run by hand with Debian's /usr/bin/python3 (python3-sgp4, python3-numpy, python3-skyfield):
    /usr/bin/python3 tools/passes_oracle/make_fixtures.py
It writes native/tests/data/tle/passes_fixtures.json: element sets made here near a fixed
epoch, two stations, a fixed now, look angles, passes records for 0, 12 and 48 hours,
identifications and time texts. Positions come from python3-sgp4 at whole seconds, the
geometry is written afresh below with numpy (spherical Earth of 6371 km, sidereal angle of the
exact milliseconds). Every pass is checked against skyfield's own event finder (WGS-84, precise
sidereal time): a sanity check only, never the expected values.
"""
import json
import math
import os
import sys
from datetime import datetime, timezone, timedelta

import numpy as np
from sgp4.api import Satrec, WGS72
from sgp4 import exporter

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "native", "tests", "data", "tle", "passes_fixtures.json")

EPOCH = datetime(2025, 3, 1, 0, 0, 0, tzinfo=timezone.utc)
EPOCH_MS = int(EPOCH.timestamp()) * 1000
NOW_MS = EPOCH_MS + 18 * 3600000 + 7 * 60000 + 123  # 2025-03-01T18:07:00.123
FETCHED_MS = NOW_MS - 5 * 3600000 - 17 * 60000     # 5.28 h old
STATIONS = [{"name": "paris", "lat": 48.8, "lon": 2.35}, {"name": "cape", "lat": -33.9, "lon": 18.4}]
NOTE_PASSES = ("Heures en UTC. Calcul local SGP4 sur TLE Celestrak (visual + stations). Visibilité réelle non "
               "garantie (le satellite doit être éclairé et le ciel assez sombre).")
NOTE_IDENT = ("Satellites Celestrak visual + stations, SGP4 local. Une correspondance sous 3,5° = satellite connu "
              "probable. Absence = ce n'était pas un satellite brillant connu, rien de plus.")


def make_set(name, num, incl, raan, ecc, argp, ma, n_rev_day, bstar=1e-5):
    s = Satrec()
    epoch_days = (EPOCH - datetime(1949, 12, 31, tzinfo=timezone.utc)).total_seconds() / 86400.0
    s.sgp4init(WGS72, "i", num, epoch_days, bstar, 0.0, 0.0, ecc, math.radians(argp), math.radians(incl),
               math.radians(ma), n_rev_day * 2 * math.pi / 1440.0, math.radians(raan))
    s.classification, s.intldesg, s.ephtype, s.elnum, s.revnum = "U", "25001A", 0, 999, 1000
    l1, l2 = exporter.export_tle(s)
    return name, l1, l2


SETS = [
    make_set("STATION A", 90001, 51.64, 40.0, 0.0005, 90.0, 10.0, 15.50),
    make_set("STATION B", 90002, 51.64, 120.0, 0.0007, 45.0, 200.0, 15.49),
    make_set("SSO ONE", 90003, 98.70, 10.0, 0.0010, 80.0, 30.0, 14.20),
    make_set("SSO TWO", 90004, 97.50, 200.0, 0.0012, 120.0, 300.0, 14.85),
    make_set("MOLNIYA", 90005, 63.40, 300.0, 0.7200, 270.0, 20.0, 2.006),
    # Mean anomaly placing the geostationary set over longitude 10 E at the epoch.
    make_set("GEO ABOVE", 90006, 0.05, 0.0, 0.0002, 0.0,
             math.fmod(10.0 + (EPOCH_MS / 86400000.0 - 10957.5) * 360.98564736629 + 280.46061837, 360.0), 1.00273),
    make_set("DECAYING", 90007, 51.60, 80.0, 0.0005, 0.0, 0.0, 16.20, 0.008),  # decays 40.6 h after the epoch
    make_set("POLAR", 90008, 89.90, 60.0, 0.0020, 30.0, 100.0, 13.90),
    make_set("LEO 53", 90009, 53.05, 250.0, 0.0001, 90.0, 70.0, 15.06),
    make_set("LEO 70", 90010, 70.00, 330.0, 0.0030, 10.0, 180.0, 14.60),
    make_set("LEO 28", 90011, 28.50, 150.0, 0.0008, 200.0, 250.0, 15.20),
    make_set("MEO", 90012, 55.00, 20.0, 0.0050, 0.0, 320.0, 2.0057),
]


def tle_text(sets):
    return "".join(f"{n}\n{a}\n{b}\n" for n, a, b in sets)


def sats_of(sets):
    return [(n, Satrec.twoline2rv(a, b, WGS72)) for n, a, b in sets]


def epoch_ms(sat):
    return (sat.jdsatepoch - 2440587.5) * 86400000.0 + sat.jdsatepochF * 86400000.0


def look(sat, t_ms, lat, lon):
    s = math.floor(t_ms / 1000)
    tsince = (s * 1000 - epoch_ms(sat)) / 60000.0
    e, r, _ = sat.sgp4_tsince(tsince)
    if e != 0 or not all(math.isfinite(x) for x in r):
        return None
    theta = ((t_ms / 86400000.0 - 10957.5) * 360.98564736629 + 280.46061837)
    theta = math.fmod(math.fmod(theta, 360.0) + 360.0, 360.0)
    th = np.radians(theta)
    x, y, z = r
    p = np.array([np.cos(th) * x + np.sin(th) * y, -np.sin(th) * x + np.cos(th) * y, z]) * 1000.0
    phi, lam = np.radians(lat), np.radians(lon)
    R = 6371000.0
    o = R * np.array([np.cos(phi) * np.cos(lam), np.cos(phi) * np.sin(lam), np.sin(phi)])
    d = p - o
    E = -np.sin(lam) * d[0] + np.cos(lam) * d[1]
    N = -np.sin(phi) * np.cos(lam) * d[0] - np.sin(phi) * np.sin(lam) * d[1] + np.cos(phi) * d[2]
    U = np.cos(phi) * np.cos(lam) * d[0] + np.cos(phi) * np.sin(lam) * d[1] + np.sin(phi) * d[2]
    rho = float(np.sqrt(d @ d))
    az = math.fmod(math.degrees(math.atan2(E, N)) + 360.0, 360.0)
    el = math.degrees(math.asin(max(-1.0, min(1.0, U / max(rho, 1.0)))))
    return az, el, rho / 1000.0


def utc_text(t_ms):
    s = math.floor(t_ms / 1000)
    d = datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=s)
    return f"{d.year:04d}-" + d.strftime("%m-%dT%H:%M:%S+00:00")  # glibc's %Y drops the zeros


def near_boundary(x, scale):
    """True when x * scale lies within 1e-6 of a half-integer (a rounding boundary)."""
    v = x * scale
    return abs(v - math.floor(v) - 0.5) < 1e-6 * scale


def rnd(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def rnd_to(x, scale):
    return math.copysign(math.floor(abs(x) * scale + 0.5), x) / scale


def passes_of(sat, lat, lon, hours):
    H = min(max(hours, 1), 24)
    out, open_ = [], None
    for k in range(H * 120 + 2):
        t = NOW_MS + k * 30000
        a = look(sat, t, lat, lon)
        if a is None:
            continue
        az, el, rng = a
        if abs(el - 10.0) < 1e-6:
            sys.exit(f"elevation within 1e-6 of 10 at {t}")
        if el >= 10.0:
            if open_ is None:
                open_ = dict(start=t, cul=t, end=t, az_start=az, az_max=az, az_end=az, max_el=el, range_km=rng)
            else:
                open_["end"], open_["az_end"] = t, az
                if el > open_["max_el"]:
                    open_.update(max_el=el, range_km=rng, cul=t, az_max=az)
        elif open_ is not None:
            if open_["end"] > open_["start"]:
                out.append(open_)
            open_ = None
    if open_ is not None and open_["end"] > open_["start"]:
        out.append(open_)
    for p in out:
        for key in ("az_start", "az_max", "az_end", "max_el", "range_km"):
            if near_boundary(p[key], 1):
                sys.exit(f"pass value {key} near a rounding boundary")
    return out


def passes_record(sats, lat, lon, hours):
    rows = []
    for name, sat in sats:
        for p in passes_of(sat, lat, lon, hours):
            rows.append(dict(name=name, start_utc=utc_text(p["start"]), culmination_utc=utc_text(p["cul"]),
                             end_utc=utc_text(p["end"]), az_start=rnd(p["az_start"]), az_max=rnd(p["az_max"]),
                             az_end=rnd(p["az_end"]), max_el=rnd(p["max_el"]), range_km=rnd(p["range_km"]),
                             _start=p["start"], _end=p["end"]))
    rows.sort(key=lambda r: r["start_utc"])  # stable
    return rows


def age_h():
    a = (NOW_MS - FETCHED_MS) / 3600000.0
    return rnd_to(max(a, 0.0), 10)


def identify(sats, lat, lon, t, az, el, max_sep=6.0):
    m = []
    for name, sat in sats:
        a = look(sat, t, lat, lon)
        if a is None:
            continue
        saz, sel, rng = a
        if sel < 0:
            continue
        daz = math.fmod(az - saz + 540.0, 360.0) - 180.0
        sep = math.sqrt(daz * daz + (el - sel) ** 2)
        if sep <= max_sep:
            for v, sc in ((sep, 100), (saz, 10), (sel, 10), (rng, 1)):
                if near_boundary(v, sc):
                    sys.exit("identification value near a rounding boundary")
            m.append(dict(name=name, sep_deg=rnd_to(sep, 100), sat_az=rnd_to(saz, 10), sat_el=rnd_to(sel, 10),
                          range_km=rnd(rng)))
    m.sort(key=lambda r: r["sep_deg"])
    return {"matches": m[:8], "tle_age_h": age_h(), "source": "local", "n_sats": len(sats), "note": NOTE_IDENT}


def skyfield_check(sets, station, hours, rows):
    from skyfield.api import EarthSatellite, load, wgs84
    ts = load.timescale(builtin=True)
    topos = wgs84.latlon(station["lat"], station["lon"])
    by_name = {n: EarthSatellite(a, b, n, ts) for n, a, b in sets}
    H = min(max(hours, 1), 24)
    t0 = datetime.fromtimestamp(NOW_MS / 1000, timezone.utc)
    t1 = t0 + timedelta(seconds=H * 3600 + 30)
    for r in rows:
        sat = by_name[r["name"]]
        start = datetime.fromtimestamp(r["_start"] / 1000, timezone.utc)
        end = datetime.fromtimestamp(r["_end"] / 1000, timezone.utc)
        if r["_start"] == NOW_MS:
            alt, az, _ = (sat - topos).at(ts.from_datetime(t0)).altaz()
            if alt.degrees < 7:
                sys.exit(f"skyfield: {r['name']} not up at now ({alt.degrees:.2f})")
            continue
        times, events = sat.find_events(topos, ts.from_datetime(start - timedelta(seconds=120)),
                                        ts.from_datetime(end + timedelta(minutes=20)), altitude_degrees=10.0)
        rises = [t.utc_datetime() for t, e in zip(times, events) if e == 0]
        if not any(abs((x - start).total_seconds()) <= 60 for x in rises):
            sys.exit(f"skyfield: no rise within a minute of {r['name']} {r['start_utc']} ({rises})")
        alt, az, _ = (sat - topos).at(ts.from_datetime(start)).altaz()
        daz = abs((az.degrees - r["az_start"] + 540) % 360 - 180)
        if daz > 3 or alt.degrees < 7:
            sys.exit(f"skyfield: {r['name']} at start az {az.degrees:.2f} el {alt.degrees:.2f} vs {r['az_start']}")


def main():
    sats = sats_of(SETS)
    fixtures = {"tle": tle_text(SETS), "now_ms": NOW_MS, "fetched_ms": FETCHED_MS, "stations": STATIONS}

    # Look angles at instants with milliseconds.
    angles = []
    for st in STATIONS:
        for k, dt in enumerate((0, 1234567, 7777777, 40000999, 82800000)):
            t = NOW_MS + dt + 456
            for name, sat in sats:
                a = look(sat, t, st["lat"], st["lon"])
                angles.append({"station": st["name"], "t_ms": t, "name": name,
                               "az": None if a is None else a[0], "el": None if a is None else a[1],
                               "range_km": None if a is None else a[2]})
    fixtures["angles"] = angles

    passes = []
    for st in STATIONS:
        for hours in (0, 12, 48):
            rows = passes_record(sats, st["lat"], st["lon"], hours)
            skyfield_check(SETS, st, hours, rows)
            clean = [{k: v for k, v in r.items() if not k.startswith("_")} for r in rows]
            passes.append({"station": st["name"], "hours": hours,
                           "record": {"passes": clean, "tle_age_h": age_h(), "source": "local",
                                      "n_sat": len(sats), "note": NOTE_PASSES}})
    fixtures["passes"] = passes

    # Identifications: next to a satellite, nothing within 6 degrees.
    ident = []
    st = STATIONS[0]
    for t in range(NOW_MS + 1789, NOW_MS + 86400000, 60000):
        up = [(n, look(s, t, st["lat"], st["lon"])) for n, s in sats]
        up = [(n, a) for n, a in up if a is not None and 15 < a[1] < 80]
        if up:
            break
    name, (az, el, _) = up[0]
    saz, sel = (az + 1.3) % 360, el - 0.9
    ident.append({"case": "next to " + name, "station": st["name"], "t_ms": t, "az": saz, "el": sel,
                  "record": identify(sats, st["lat"], st["lon"], t, saz, sel)})
    ident.append({"case": "nothing near", "station": st["name"], "t_ms": t, "az": (az + 180) % 360, "el": 3.0,
                  "record": identify(sats, st["lat"], st["lon"], t, (az + 180) % 360, 3.0)})
    if ident[1]["record"]["matches"]:
        sys.exit("the empty identification found a satellite")

    # Nine satellites within 6 degrees: a cluster one after another on one orbit, and one far off.
    cluster_sets = [make_set(f"TRAIN {i}", 91000 + i, 53.0, 250.0, 0.0001, 90.0, 70.0 + 0.03 * i, 15.06)
                    for i in range(9)] + [make_set("FAR", 91100, 53.0, 70.0, 0.0001, 90.0, 250.0, 15.06)]
    cl = sats_of(cluster_sets)
    for t in range(NOW_MS + 2345, NOW_MS + 86400000, 30000):
        a = look(cl[4][1], t, st["lat"], st["lon"])
        if a is not None and a[1] > 40:
            break
    caz, cel = a[0], a[1]
    rec = identify(cl, st["lat"], st["lon"], t, caz, cel)
    n_within = sum(1 for n, s in cl if (lambda a: a and a[1] >= 0 and math.hypot(
        math.fmod(caz - a[0] + 540, 360) - 180, cel - a[1]) <= 6)(look(s, t, st["lat"], st["lon"])))
    if n_within != 9 or len(rec["matches"]) != 8:
        sys.exit(f"cluster: {n_within} within 6 degrees, {len(rec['matches'])} listed")
    fixtures["cluster_tle"] = tle_text(cluster_sets)
    ident.append({"case": "nine within 6", "catalogue": "cluster", "station": st["name"], "t_ms": t, "az": caz,
                  "el": cel, "record": rec})
    fixtures["identify"] = ident

    # Time texts from Python's datetime.
    texts = []
    for ms in (1700000000999, -1, 0, 951782400000, 4102444799999, -62135596800000, NOW_MS):
        texts.append({"t_ms": ms, "text": utc_text(ms)})
    fixtures["format_utc_iso"] = texts
    parsed = []
    for text in ("2025-03-01T21:05:09Z", "2025-03-01T21:05:09+01:00", "2025-03-01T21:05:09-05:00",
                 "2025-03-01T21:05:09", "2025-03-01 21:05:09Z", "2025-03-01T21:05:09.250Z",
                 "2025-03-01T21:05:09.123456+02:30", "2024-02-29T23:59:59.999Z"):
        iso = text.replace(" ", "T")
        dt = datetime.fromisoformat(iso[:-1] + "+00:00" if iso.endswith("Z") else iso)
        if dt.tzinfo is None:
            dt = dt.replace(tzinfo=timezone.utc)
        whole = int((dt.replace(microsecond=0) - datetime(1970, 1, 1, tzinfo=timezone.utc)).total_seconds())
        parsed.append({"text": text, "ms": whole * 1000 + dt.microsecond // 1000})
    fixtures["parse_iso_time"] = parsed

    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(fixtures, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"wrote {OUT}: {sum(len(p['record']['passes']) for p in passes)} passes")


if __name__ == "__main__":
    main()
