#!/usr/bin/python3
"""Writes native/tests/data/sgp4/extra.tle and extra.out: about 60 element sets of our own
making (heavy drag at low perigee, 12 h and 24 h resonance, high eccentricity, retrograde,
plain near-Earth) propagated from -3 to +10 days by Debian's python3-sgp4, used only as an
independent oracle (WGS-72, improved mode).

extra.tle has the layout of the published verification file (start, stop and step minutes
after column 69); extra.out has "<number> xx" per set, then "t x y z vx vy vz" per time of the
published schedule in shortest round-trip decimals, and "<t> error <code>" where the oracle
fails (which ends the set).

Run once from the project root: /usr/bin/python3 tools/sgp4_oracle/make_fixture.py
"""
import math
import os
import random

from sgp4.api import WGS72, Satrec

OUT_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "native", "tests", "data", "sgp4")
START, STOP, STEP = -4320.0, 14400.0, 720.0


def checksum(line):
    s = 0
    for ch in line[:68]:
        if ch.isdigit():
            s += int(ch)
        elif ch == "-":
            s += 1
    return str(s % 10)


def implied(value):
    """Eight columns: sign, five mantissa digits behind an implied point, exponent."""
    if value == 0:
        return " 00000-0"
    e = math.floor(math.log10(abs(value))) + 1
    mant = round(abs(value) / 10.0 ** e * 1e5)
    if mant >= 100000:
        mant //= 10
        e += 1
    return ("-" if value < 0 else " ") + "%05d" % mant + ("-" if e < 0 else "+") + str(abs(e))


def ndot_text(v):
    return ("-" if v < 0 else " ") + ".%08d" % round(abs(v) * 1e8)


def tle(num, year, day, ndot, bstar, incl, raan, ecc, argp, ma, n, rev):
    l1 = "1 %05dU %-8s %02d%012.8f %s %s %s 0 %4d" % (
        num, "%02d%03dA" % (year % 100, num % 1000), year % 100, day, ndot_text(ndot), implied(0.0),
        implied(bstar), num % 10000)
    l2 = "2 %05d %8.4f %8.4f %07d %8.4f %8.4f %11.8f%5d" % (
        num, incl, raan, round(ecc * 1e7), argp, ma, n, rev)
    assert len(l1) == 68 and len(l2) == 68, (l1, l2)
    return l1 + checksum(l1), l2 + checksum(l2)


def schedule():
    t = [0.0]
    ts = START
    if abs(ts) > 1e-8:
        ts -= STEP
    while ts < STOP:
        ts += STEP
        if ts > STOP:
            ts = STOP
        t.append(ts)
    return t


def main():
    rnd = random.Random(20260101)
    u = rnd.uniform
    sets = []
    kinds = [
        # (count, first number, element generator)
        (12, 90001, lambda: dict(n=u(15.75, 16.35), ecc=u(0.0003, 0.02), incl=u(50, 98), bstar=u(3e-4, 4e-3),
                                 ndot=u(0.001, 0.05))),
        (10, 90101, lambda: dict(n=u(1.96, 2.04), ecc=u(0.55, 0.75), incl=u(62.0, 65.5), bstar=u(-2e-4, 3e-4),
                                 ndot=u(-1e-6, 1e-6))),
        (10, 90201, lambda: dict(n=u(0.995, 1.008), ecc=u(0.0001, 0.01), incl=u(0.01, 15.0), bstar=u(-1e-4, 1e-4),
                                 ndot=u(-2e-6, 2e-6))),
        (10, 90301, lambda: dict(n=u(2.2, 9.0), ecc=u(0.6, 0.9), incl=u(5, 60), bstar=u(0, 2e-3),
                                 ndot=u(0, 1e-4))),
        (10, 90401, lambda: dict(n=u(12.5, 15.3), ecc=u(0.0001, 0.05), incl=u(95, 150), bstar=u(-1e-4, 5e-4),
                                 ndot=u(0, 1e-4))),
        (4, 90501, lambda: dict(n=u(0.9, 4.0), ecc=u(0.01, 0.4), incl=u(95, 175), bstar=u(0, 1e-4),
                                ndot=u(0, 1e-6))),
        (6, 90601, lambda: dict(n=u(10.0, 15.0), ecc=u(0.0, 0.2), incl=u(0, 90), bstar=u(-5e-4, 5e-4),
                                ndot=u(-1e-4, 1e-4))),
    ]
    for count, first, gen in kinds:
        for i in range(count):
            e = gen()
            year = rnd.randrange(2000, 2026)
            day = u(1.0, 365.0)
            sets.append(tle(first + i, year, day, e["ndot"], e["bstar"], e["incl"], u(0, 360), e["ecc"], u(0, 360),
                            u(0, 360), e["n"], rnd.randrange(1, 99999)))

    times = schedule()
    tle_lines = ["# Made by tools/sgp4_oracle/make_fixture.py; propagated by python3-sgp4 (WGS-72, improved mode)"]
    out_lines = []
    for l1, l2 in sets:
        tle_lines += [l1, l2 + "  %9.1f %9.1f %9.2f" % (START, STOP, STEP)]
        sat = Satrec.twoline2rv(l1, l2, WGS72)
        out_lines.append("%d xx" % sat.satnum)
        if sat.error != 0:
            out_lines.append("0 error %d" % sat.error)
            continue
        for t in times:
            err, r, v = sat.sgp4_tsince(t)
            if err != 0:
                out_lines.append("%r error %d" % (t, err))
                break
            out_lines.append(" ".join(repr(x) for x in (t, *r, *v)))
    with open(os.path.join(OUT_DIR, "extra.tle"), "w") as f:
        f.write("\n".join(tle_lines) + "\n")
    with open(os.path.join(OUT_DIR, "extra.out"), "w") as f:
        f.write("\n".join(out_lines) + "\n")


if __name__ == "__main__":
    main()
