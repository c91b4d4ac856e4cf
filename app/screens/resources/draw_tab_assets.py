#!/usr/bin/env python3
"""Draws the tab bar's images: black shapes on clear ground, 25 points square at three pixels a point.

The tab bar draws them in its tint (the selected tab) or grey, so only their alpha matters. Run from
anywhere: python3 app/screens/resources/draw_tab_assets.py. Only the standard library is used.
"""
import math

from draw_assets import write_png

SIDE = 75  # pixels: 25 points at 3x
SAMPLES = 4  # per pixel side, for smooth edges


def render(inside):
    """inside(u, v) -> bool for u, v in 0..25 points; the pixel's alpha is the covered share."""
    def pixel(x, y):
        hits = 0
        for i in range(SAMPLES):
            for j in range(SAMPLES):
                u = (x + (i + 0.5) / SAMPLES) / 3
                v = (y + (j + 0.5) / SAMPLES) / 3
                hits += inside(u, v)
        return (0, 0, 0, round(255 * hits / (SAMPLES * SAMPLES)))
    return pixel


def star(u, v):
    # A five-pointed star about the centre, point up.
    cx, cy = 12.5, 13.2
    dx, dy = u - cx, v - cy
    r = math.hypot(dx, dy)
    if r > 12:
        return False
    angle = (math.atan2(dx, -dy)) % (2 * math.pi / 5)
    # Distance to the edge at this angle between an outer point (12) and an inner corner (5).
    t = abs(angle - math.pi / 5) / (math.pi / 5)
    edge = 5 + (12 - 5) * t ** 1.6
    return r <= edge


def books(u, v):
    # Three upright books of different heights on a shelf line.
    spines = [(3, 6.5, 5), (8, 11.5, 3), (13, 16.5, 7)]
    for left, right, top in spines:
        if left <= u <= right and top <= v <= 21:
            return True
    # A fourth book leaning against the third.
    if 17 <= v <= 21 and 17.5 <= u <= 22:
        return True
    lean = (u - 17.5) - (21 - v) * 0.35
    return 7 <= v <= 21 and 0 <= lean <= 3.5 and u <= 23 or 2 <= u <= 23 and 22 <= v <= 23.5


def stack(u, v):
    # Three cards stacked: two edges behind, a full card in front.
    front = 3 <= u <= 22 and 10 <= v <= 23
    middle = 5 <= u <= 20 and 6 <= v <= 8.5
    back = 7 <= u <= 18 and 2.5 <= v <= 4.5
    return front or middle or back


def magnifier(u, v):
    # A ring and a handle to the lower right.
    d = math.hypot(u - 10, v - 10)
    ring = 6 <= d <= 8.5
    # Handle: a thick segment from the ring toward the corner.
    t = ((u - 10) + (v - 10)) / math.sqrt(2)
    across = abs((u - 10) - (v - 10)) / math.sqrt(2)
    handle = 8 <= t <= 17 and across <= 1.7
    return ring or handle


def gear(u, v):
    # A toothed wheel with a hole.
    dx, dy = u - 12.5, v - 12.5
    r = math.hypot(dx, dy)
    angle = math.atan2(dy, dx)
    tooth = math.cos(8 * angle) > 0.2
    outer = 11.5 if tooth else 9
    return 4 <= r <= outer


def main():
    for name, shape in [("tab_favorites", star), ("tab_catalog", books), ("tab_collections", stack),
                        ("tab_search", magnifier), ("tab_settings", gear)]:
        write_png(name + "@3x", SIDE, SIDE, render(shape))


if __name__ == "__main__":
    main()
