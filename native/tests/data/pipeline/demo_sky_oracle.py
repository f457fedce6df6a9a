#!/usr/bin/env python3
"""First background values of the demo sky, computed independently in float32 (each operation
rounded to single with struct; exp taken in double, then rounded). Prints the values used by
native/tests/pipeline/demo_sky_test.cpp for row 0, columns 0..3, of a 3200 x 2100 frame for each
variant (those pixels hold no star, hot pixel or feature)."""
import math
import struct


def f(x):
    return struct.unpack("f", struct.pack("f", x))[0]


SEEDS = {"satellite": 0x5EED5A7E, "candidat": 0x5EEDCA0D, "calme": 0x5EEDCA1E}


def draws(seed):
    s = seed
    while True:
        s = (1664525 * s + 1013904223) & 0xFFFFFFFF
        yield f((s >> 8) / 16777216.0)


W, H = 3200, 2100
for name, seed in SEEDS.items():
    g = draws(seed)
    out = []
    for x in range(4):
        fx, fy = f(x / W), f(0 / H)
        t = f(f(1.3) * f(fx - fy))
        band = f(math.exp(f(f(-9.0) * f(t * t))))
        level = f(f(f(f(f(0.1) * fy) * f(1 - fx)) + f(0.055)) + f(f(0.035) * band))
        ax, ay = f(fx - 0.5), f(fy - 0.5)
        vig = f(1 - f(f(0.5) * f(f(ax * ax) + f(ay * ay))))
        u1 = next(g)
        u2 = next(g)
        noise = f(f(f(u1 + u2) - 1) * f(0.008))
        out.append(max(f(f(level * vig) + noise), 0.0))
    print(name, " ".join("%.9g" % v for v in out))
