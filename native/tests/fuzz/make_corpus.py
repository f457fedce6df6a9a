#!/usr/bin/python3
# Writes the fixed seed corpus of the FITS reader fuzz target: small valid files of each
# BITPIX, a BSCALE/BZERO file, a cube, and a few malformed headers.
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)


def card(s):
    return s.ljust(80)[:80].encode("ascii")


def fits(cards, data=b"", end=True):
    h = b"".join(card(c) for c in cards) + (card("END") if end else b"")
    h += b" " * (-len(h) % 2880)
    return h + data + b"\0" * (-len(data) % 2880)


def image(bitpix, w, h, extra=()):
    return ["SIMPLE  =                    T", "BITPIX  = %d" % bitpix, "NAXIS   = 2",
            "NAXIS1  = %d" % w, "NAXIS2  = %d" % h] + list(extra)


fmt = {8: ">B", 16: ">h", 32: ">i", -32: ">f", -64: ">d"}
vals = {8: [0, 9, 200, 255], 16: [-5, 300, -32768, 32767], 32: [7, -70000, 1 << 30, 0],
        -32: [0.5, float("nan"), -2.0, float("inf")], -64: [1e10, -1e-3, 0.0, 2.5]}
files = {}
for bp, v in vals.items():
    files["bitpix%+d.fits" % bp] = fits(image(bp, 2, 2), b"".join(struct.pack(fmt[bp], x) for x in v))
files["bzero.fits"] = fits(image(16, 2, 1, ["BZERO   = 32768", "BSCALE  = 1.0D0"]), struct.pack(">hh", -32768, 32767))
files["cube.fits"] = fits(["BITPIX  = 8", "NAXIS   = 3", "NAXIS1  = 3", "NAXIS2  = 2", "NAXIS3  = 2"], bytes(range(12)))
files["no_end.fits"] = fits(image(8, 1, 1), end=False)
files["quoted.fits"] = fits(["NAXIS   = '2' / c", "NAXIS1  = +1", "NAXIS2  = 1"], b"\x05")
files["truncated.fits"] = fits(image(-64, 100, 100))[:2880]
for name, b in files.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(b)
