#!/usr/bin/env python3
"""Draws the screens' image assets as small PNG files and writes the colour assets.

Run from anywhere: python3 app/screens/resources/draw_assets.py. Only the standard library is used, so
the output is the same on every machine; the files are committed and this script is how they change.
"""
import os
import plistlib
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_png(name, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a); 8-bit RGBA, no interlace."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(os.path.join(HERE, name + ".png"), "wb") as f:
        f.write(png)


def disc(cx, cy, r, inside, outside=(0, 0, 0, 0)):
    def pixel(x, y):
        return inside if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r else outside
    return pixel


def shared_icon(x, y):
    # An open globe-like ring: the list is public.
    d = ((x + 0.5 - 10) ** 2 + (y + 0.5 - 10) ** 2) ** 0.5
    if 6.5 <= d <= 8.5 or (abs(x + 0.5 - 10) < 1 and d < 8.5) or (abs(y + 0.5 - 10) < 1 and d < 8.5):
        return (0, 122, 255, 255)
    return (0, 0, 0, 0)


def private_icon(x, y):
    # A padlock: shackle above a body.
    body = 4 <= x < 16 and 9 <= y < 18
    d = ((x + 0.5 - 10) ** 2 + (y + 0.5 - 9) ** 2) ** 0.5
    shackle = y < 9 and 3.5 <= d <= 5.5
    return (120, 120, 128, 255) if body or shackle else (0, 0, 0, 0)


def progress_background(x, y):
    # A rounded grey frame the progress bar sits inside.
    d = ((x + 0.5 - 22) ** 2 + (y + 0.5 - 22) ** 2) ** 0.5
    if 19 <= d <= 21:
        return (0, 122, 255, 255)
    return (0, 0, 0, 0)


def cover(size):
    def pixel(x, y):
        # A book shape: a spine on the left, pages lighter, on a blue-grey ground.
        if x < size // 8:
            return (60, 70, 90, 255)
        shade = 200 - (y * 60) // size
        return (shade - 40, shade - 20, shade, 255)
    return pixel


def avatar(colour):
    def pixel(x, y):
        head = (x + 0.5 - 30) ** 2 + (y + 0.5 - 24) ** 2 <= 11 ** 2
        shoulders = (x + 0.5 - 30) ** 2 + (y + 0.5 - 62) ** 2 <= 24 ** 2
        return (255, 255, 255, 255) if head or shoulders else colour + (255,)
    return pixel


MALE = [(70, 110, 160), (60, 130, 120), (110, 90, 150), (90, 120, 70), (150, 100, 60), (60, 90, 130), (100, 100, 110)]
FEMALE = [(190, 90, 120), (170, 110, 160), (200, 130, 90), (150, 80, 140), (210, 110, 110), (160, 130, 180),
          (190, 140, 120), (140, 100, 150)]

COLOURS = {
    "plTransparentGreen": "#34C75999",
    "plTransparentBlue": "#007AFF99",
    "plTransparentGold": "#FFB40099",
    "plTransparentPink": "#FF2D5599",
    "plCameoBackground": "#E5E5EAFF",
    # The veil over the sleep-timer wheels while "at end of chapter" is on.
    "greyOut": "#C7C7CCB3",
    # The language filter's checkmarks: a chosen subset, and all languages.
    "link": "#007AFFFF",
    "linkDisabled": "#AEAEB2FF",
}


def main():
    write_png("shared", 20, 20, shared_icon)
    write_png("private", 20, 20, private_icon)
    write_png("progressbtn_bg", 44, 44, progress_background)
    write_png("default_cover", 60, 60, cover(60))
    write_png("default_cover_large", 120, 120, cover(120))
    for i, colour in enumerate(MALE, 1):
        write_png("male_%d" % i, 60, 60, avatar(colour))
    for i, colour in enumerate(FEMALE, 1):
        write_png("female_%d" % i, 60, 60, avatar(colour))
    with open(os.path.join(HERE, "Colors.plist"), "wb") as f:
        plistlib.dump(COLOURS, f, sort_keys=True)


if __name__ == "__main__":
    main()
