#!/usr/bin/env python3
"""Draws the rating stars ("starEmpty", "starHalf", "starFilled") as small PNG files at 3x (standard
library only, same output on every machine). They are drawn as template images, so only the alpha counts.
Run: python3 app/screens/resources/draw_rating_assets.py. The files are committed."""
import math
import os

from draw_assets import write_png

HERE = os.path.dirname(os.path.abspath(__file__))
SIDE = 45  # 15 points at 3x
INK = (0, 0, 0, 255)
CLEAR = (0, 0, 0, 0)


def star_points():
    cx, cy, outer, inner = SIDE / 2, SIDE / 2 + 1.5, SIDE / 2 - 1, (SIDE / 2 - 1) * 0.42
    pts = []
    for i in range(10):
        r = outer if i % 2 == 0 else inner
        a = -math.pi / 2 + i * math.pi / 5
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


POINTS = star_points()


def inside(x, y):
    """Even-odd test of the pixel centre against the star outline."""
    px, py = x + 0.5, y + 0.5
    hit = False
    for i in range(len(POINTS)):
        (x1, y1), (x2, y2) = POINTS[i], POINTS[(i + 1) % len(POINTS)]
        if (y1 > py) != (y2 > py) and px < x1 + (py - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def near_edge(x, y, width=2.5):
    px, py = x + 0.5, y + 0.5
    best = 1e9
    for i in range(len(POINTS)):
        (x1, y1), (x2, y2) = POINTS[i], POINTS[(i + 1) % len(POINTS)]
        dx, dy = x2 - x1, y2 - y1
        t = max(0.0, min(1.0, ((px - x1) * dx + (py - y1) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(px - (x1 + t * dx), py - (y1 + t * dy)))
    return best <= width


def filled(x, y):
    return INK if inside(x, y) else CLEAR


def empty(x, y):
    return INK if inside(x, y) and near_edge(x, y) else CLEAR


def half(x, y):
    if x < SIDE / 2:
        return filled(x, y)
    return empty(x, y)


def main():
    os.chdir(HERE)
    write_png("starFilled@3x", SIDE, SIDE, filled)
    write_png("starEmpty@3x", SIDE, SIDE, empty)
    write_png("starHalf@3x", SIDE, SIDE, half)


if __name__ == "__main__":
    main()
