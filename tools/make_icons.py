#!/usr/bin/python3
"""Draws the application icons (native/icons/128x128.png and 128x128@2x.png): a dark sky disc
with a crescent horizon and three stars. Pure Python (zlib), so it needs nothing installed."""
import math, struct, zlib, os, sys

def png(path, size):
    px = []
    c = size / 2
    stars = [(0.30, 0.30, 0.06), (0.68, 0.24, 0.045), (0.55, 0.45, 0.035)]
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            dx, dy = (x + 0.5 - c) / c, (y + 0.5 - c) / c
            r = math.hypot(dx, dy)
            a = 0
            if r <= 0.96:
                a = 255
            elif r < 1.0:
                a = int(255 * (1.0 - r) / 0.04)
            # sky gradient
            t = (y / size)
            R, G, B = int(12 + 30 * t), int(18 + 40 * t), int(48 + 80 * t)
            # horizon hill
            if dy > 0.35 + 0.12 * math.cos(dx * 2.2):
                R, G, B = 10, 14, 22
            for sx, sy, sr in stars:
                d = math.hypot((x + 0.5) / size - sx, (y + 0.5) / size - sy)
                if d < sr:
                    k = 1 - d / sr
                    R = int(R + (255 - R) * k); G = int(G + (236 - G) * k); B = int(B + (180 - B) * k)
            # a short satellite trail
            tx, ty = (x + 0.5) / size, (y + 0.5) / size
            if 0.2 < tx < 0.8 and abs(ty - (0.72 - 0.5 * (tx - 0.2))) < 0.012 and dy < 0.35:
                R, G, B = 120, 220, 255
            row += bytes([R, G, B, a])
        px.append(bytes(row))
    raw = b"".join(px)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "native", "icons")
png(os.path.join(out, "128x128.png"), 128)
png(os.path.join(out, "128x128@2x.png"), 256)
