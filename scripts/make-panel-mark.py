#!/usr/bin/env python3
"""Draws the panel's mark as PNG files: a rounded square in dark slate, a little lighter at the
top than at the bottom, holding a thick ring in the dark theme's ok colour (#9ece6a), nearly
closed, with a small notch at twelve o'clock. Run once when the mark changes; the files are kept.

    scripts/make-panel-mark.py panel/icons  (then copy 128x128.png to panel/web/assets/mark.png)
"""
import math
import struct
import sys
import zlib


def mark(size):
    rows = []
    s = size / 128.0
    radius, corner = 64 * s, 26 * s
    ring_outer, ring_inner = 40 * s, 26 * s
    notch = math.radians(14)
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            cx, cy = x + 0.5, y + 0.5
            # Rounded square coverage, sampled 4 x 4 for smooth edges.
            cover = ring_cover = 0
            for sy in range(4):
                for sx in range(4):
                    px = x + (sx + 0.5) / 4
                    py = y + (sy + 0.5) / 4
                    dx = max(abs(px - radius) - (radius - corner), 0)
                    dy = max(abs(py - radius) - (radius - corner), 0)
                    if dx * dx + dy * dy <= corner * corner:
                        cover += 1
                        r = math.hypot(px - radius, py - radius)
                        angle = math.atan2(px - radius, radius - py)  # 0 at twelve o'clock
                        if ring_inner <= r <= ring_outer and abs(angle) > notch:
                            ring_cover += 1
            a = cover / 16
            t = cy / size
            bg = (int(0x2b - 0x0c * t), int(0x31 - 0x0d * t), int(0x3e - 0x10 * t))
            k = ring_cover / max(cover, 1)
            ok = (0x9E, 0xCE, 0x6A)
            rgb = [round(bg[i] * (1 - k) + ok[i] * k) for i in range(3)]
            row += bytes(rgb + [round(255 * a)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    folder = sys.argv[1]
    for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)]:
        with open(f"{folder}/{name}", "wb") as f:
            f.write(png(size, mark(size)))
