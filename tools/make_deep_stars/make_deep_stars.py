#!/usr/bin/env python3
"""Builds native/tests/data/solve/deep_stars.bin, the deeper star list of the synthetic sky-photo
generator (tests and benchmarks only; the solver's own catalogue stays native/data/stars_v1.bin).

Usage: make_deep_stars.py <d3-celestial package folder> <output .bin>
(run.sh installs d3-celestial 0.7.35 into a temporary folder and calls this.)

Stars: data/stars.8.json (Hipparcos, V to magnitude 8.0, B-V colour index), every star, sorted by
magnitude then right ascension. A missing B-V is written as 0.6 (a solar colour).

File, little-endian, no padding: "HCD8", N (u32), then N records of 8 bytes:
right ascension as u24 (ra / 360 * 2^24), declination as u24 ((dec + 90) / 180 * 2^24),
magnitude as u8 (round((mag + 2) * 20)), B-V as i8 (round(bv * 50), clamped to [-127, 127]).
"""
import json
import os
import struct
import sys


def main():
    pkg, out = sys.argv[1], sys.argv[2]
    feats = json.load(open(os.path.join(pkg, "data", "stars.8.json"), encoding="utf-8"))["features"]
    stars = []
    for f in feats:
        mag = float(f["properties"]["mag"])
        bv_text = f["properties"].get("bv")
        try:
            bv = float(bv_text)
        except (TypeError, ValueError):
            bv = 0.6
        lon, lat = f["geometry"]["coordinates"]
        ra = lon + 360.0 if lon < 0 else lon
        stars.append((mag, ra % 360.0, lat, bv))
    stars.sort(key=lambda s: (s[0], s[1]))
    body = bytearray(b"HCD8" + struct.pack("<I", len(stars)))
    for mag, ra, dec, bv in stars:
        r = min(int(round(ra / 360.0 * (1 << 24))), (1 << 24) - 1)
        d = min(max(int(round((dec + 90.0) / 180.0 * (1 << 24))), 0), (1 << 24) - 1)
        m = min(max(int(round((mag + 2.0) * 20)), 0), 255)
        b = min(max(int(round(bv * 50)), -127), 127)
        body += struct.pack("<I", r)[:3] + struct.pack("<I", d)[:3] + struct.pack("<Bb", m, b)
    with open(out, "wb") as fh:
        fh.write(body)
    print(f"{out}: {len(stars)} stars, {len(body)} bytes")


if __name__ == "__main__":
    main()
