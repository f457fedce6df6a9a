#!/usr/bin/env python3
"""Independent RK4 of the dark-flight model, the oracle of native/tests/orbit/dark_flight_test.cpp.

Four spheres of density 3500 kg/m^3 (0.01, 0.1, 1, 10 kg), drag factor 0.35 * pi r^2 / m,
air density 1.225 exp(-max(z, 0) / 8500), g = 9.81, flat Earth, step 0.05 s, stop after the first
step at or below the ground or at 3600 s; wind profile points [alt m, from deg, speed m/s],
blended linearly in altitude. Prints one JSON object per case; the test copies the numbers.

Usage: dark_flight_rk4.py > cases.json
"""
import json
import math


def wind_at(winds, z):
    def vec(p):
        t = math.radians(p[1] + 180.0)
        return (p[2] * math.sin(t), p[2] * math.cos(t))
    if not winds:
        return (0.0, 0.0)
    if z <= winds[0][0]:
        return vec(winds[0])
    for i in range(1, len(winds)):
        if z <= winds[i][0]:
            a, b = vec(winds[i - 1]), vec(winds[i])
            f = (z - winds[i - 1][0]) / max(winds[i][0] - winds[i - 1][0], 1.0)
            return (a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f)
    return vec(winds[-1])


def fall(mass, alt_km, v, winds):
    r = (3 * mass / (4 * math.pi * 3500.0)) ** (1.0 / 3.0)
    k = 0.35 * math.pi * r * r / mass

    def deriv(s):
        w = wind_at(winds, s[2])
        u = (s[3] - w[0], s[4] - w[1], s[5])
        sp = math.sqrt(u[0] ** 2 + u[1] ** 2 + u[2] ** 2)
        rho = 1.225 * math.exp(-max(s[2], 0.0) / 8500.0)
        return [s[3], s[4], s[5], -rho * k * sp * u[0], -rho * k * sp * u[1], -rho * k * sp * u[2] - 9.81]

    s = [0.0, 0.0, alt_km * 1000.0, v[0], v[1], v[2]]
    t, h = 0.0, 0.05
    while t < 3600.0:
        k1 = deriv(s)
        k2 = deriv([s[i] + k1[i] * h / 2 for i in range(6)])
        k3 = deriv([s[i] + k2[i] * h / 2 for i in range(6)])
        k4 = deriv([s[i] + k3[i] * h for i in range(6)])
        s = [s[i] + (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]) * h / 6 for i in range(6)]
        t += h
        if s[2] <= 0:
            break
    return s, t


def case(lat, lon, alt_km, v, winds):
    out = []
    for m in (0.01, 0.1, 1.0, 10.0):
        s, t = fall(m, alt_km, v, winds)
        out.append({
            "mass_kg": m,
            "lat": lat + s[1] / 111320.0,
            "lon": lon + s[0] / (111320.0 * max(math.cos(math.radians(lat)), 0.01)),
            "downrange_km": math.hypot(s[0], s[1]) / 1000.0,
            "fall_s": t,
        })
    return {"lat": lat, "lon": lon, "alt_km": alt_km, "v": v, "winds": winds, "impacts": out}


if __name__ == "__main__":
    print(json.dumps([
        case(45.0, 5.0, 25.0, [3000.0, 0.0, -2000.0], []),
        case(45.0, 5.0, 25.0, [3000.0, 0.0, -2000.0], [[0.0, 270.0, 10.0]]),
    ], indent=1))
