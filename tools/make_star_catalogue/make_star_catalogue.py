#!/usr/bin/env python3
"""Builds native/data/stars_v1.bin (magic "HCA1") from the d3-celestial 0.7.35 star data.

Usage: make_star_catalogue.py <d3-celestial package folder> <output .bin>
(run.sh installs the package into a temporary folder and calls this; the build never does.)

Stars: data/stars.8.json (Hipparcos, V magnitude on a 0.01 grid, J2000 position to 4 decimals),
every star of magnitude 6.5 or brighter (8874), then close pairs thinned: of two stars closer
than 25 arcseconds the fainter one is dropped when it is fainter than magnitude 5.0 (8858 kept).
Order: magnitude ascending, then right ascension ascending. RA is brought into [0, 360).

Names: data/starnames.json, keyed by Hipparcos number. A kept star is named when its proper
name is plain ASCII, one word (no space), at most 17 bytes, and the star carries a Bayer letter
without a component number (so "Rigil Kentaurus", alpha-1 Cen, and "Acamar", theta-1 Eri, stay
unnamed). Name records are sorted by the bytes of the name, ties by star index.

The star list gives some traditional names to several entries (Menkar on alpha and lambda Cet,
Terebellum on four stars of Sagittarius, ...). A name belongs to one star: for each name that the
list carries more than once, SHARED_NAME_STAR gives the Hipparcos number of the star that the IAU
Working Group on Star Names attached it to, and only that entry may carry it (when that star
fails the rule above, the name is left out rather than moved to a neighbour). A shared name with
no such star (Marfak: theta and mu Cas, neither in the IAU list) is left out.

File: little-endian, no padding: "HCA1", N, M (u32), N x (ra, dec, mag as f32),
M x (star index u32, name in 20 bytes NUL-padded).
"""
import json
import math
import os
import re
import struct
import sys

MAG_LIMIT = 6.5

# Hipparcos number of the one star that carries each name the list gives to several entries;
# None: the name is ambiguous and given to none.
SHARED_NAME_STAR = {
    "Al Sharasif": None, "Alnair": 109268, "Angetenar": 13288, "Atik": 17448, "Beemim": 20535,
    "Castula": 4422, "Fawaris": 97165, "Grafias": 78727, "Kuma": 85829, "Marfak": None,
    "Markab": 113963, "Markeb": 45941, "Menkar": 14135, "Muscida": 41704, "Nembus": 7607,
    "Propus": 29655, "Ruchba": 101138, "Tarazed": 97278, "Terebellum": 98066, "Ukdah": 47431,
    "Zubenelgenubi": 72622,
}
PAIR_ARCSEC = 25.0
PAIR_MAG = 5.0


def unit(ra, dec):
    r, d = math.radians(ra), math.radians(dec)
    return (math.cos(d) * math.cos(r), math.cos(d) * math.sin(r), math.sin(d))


def main():
    pkg, out = sys.argv[1], sys.argv[2]
    feats = json.load(open(os.path.join(pkg, "data", "stars.8.json"), encoding="utf-8"))["features"]
    names = json.load(open(os.path.join(pkg, "data", "starnames.json"), encoding="utf-8"))

    stars = []
    for f in feats:
        mag = f["properties"]["mag"]
        if mag > MAG_LIMIT:
            continue
        lon, lat = f["geometry"]["coordinates"]
        ra = lon + 360.0 if lon < 0 else lon
        stars.append((mag, ra, lat, f["id"]))
    stars.sort(key=lambda s: (s[0], s[1]))

    # Close pairs: in this order the later star of a pair is the fainter (or equal) one.
    vecs = [unit(s[1], s[2]) for s in stars]
    cos_lim = math.cos(math.radians(PAIR_ARCSEC / 3600.0))
    dropped = set()
    # Bucket by declination band to avoid comparing every pair.
    band = {}
    for i, s in enumerate(stars):
        band.setdefault(int(math.floor(s[2] * 60)), []).append(i)
    for i, s in enumerate(stars):
        b = int(math.floor(s[2] * 60))
        for bb in (b - 1, b, b + 1):
            for j in band.get(bb, ()):
                if j <= i:
                    continue
                a, c = vecs[i], vecs[j]
                if a[0] * c[0] + a[1] * c[1] + a[2] * c[2] > cos_lim and stars[j][0] > PAIR_MAG:
                    dropped.add(j)
    kept = [s for k, s in enumerate(stars) if k not in dropped]

    counts = {}
    for e in names.values():
        if e.get("name"):
            counts[e["name"]] = counts.get(e["name"], 0) + 1
    shared = {n for n, c in counts.items() if c > 1}
    unknown = shared - SHARED_NAME_STAR.keys()
    if unknown:
        sys.exit(f"names on several stars with no chosen star: {sorted(unknown)}")

    recs = []
    for idx, s in enumerate(kept):
        e = names.get(str(s[3]))
        if not e:
            continue
        nm, bayer = e.get("name", ""), e.get("bayer", "")
        if nm in shared and SHARED_NAME_STAR[nm] != s[3]:
            continue
        if not nm or not nm.isascii() or " " in nm or len(nm.encode()) > 17:
            continue
        if not bayer or re.search(r"[0-9\u00b9\u00b2\u00b3\u2070-\u2079]", bayer):
            continue
        recs.append((nm.encode("ascii"), idx))
    recs.sort()
    taken = [nm for nm, _ in recs]
    if len(taken) != len(set(taken)):
        sys.exit("a name is carried by two stars")

    blob = bytearray(b"HCA1")
    blob += struct.pack("<II", len(kept), len(recs))
    for mag, ra, dec, _ in kept:
        blob += struct.pack("<fff", ra, dec, mag)
    for nm, idx in recs:
        blob += struct.pack("<I", idx) + nm.ljust(20, b"\0")
    with open(out, "wb") as fh:
        fh.write(blob)
    print(f"{out}: {len(kept)} stars, {len(recs)} names, {len(blob)} bytes")


if __name__ == "__main__":
    main()
