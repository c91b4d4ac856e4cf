#!/usr/bin/env python3
"""Draws the player screen's image assets as small PNG files (standard library only, same output on
every machine). Run: python3 app/screens/resources/draw_player_assets.py. The files are committed."""
import os

from draw_assets import write_png

HERE = os.path.dirname(os.path.abspath(__file__))

LIGHT = (235, 235, 245, 255)
CLEAR = (0, 0, 0, 0)
ACTIVE = (0, 0, 0, 255)
DISABLED = (174, 174, 178, 255)
# The control icons: 32 x 32 points at 2x.
SIDE = 64


def sleep_icon(x, y):
    """A crescent moon, 14 x 14 points at 2x: a disc with a disc cut out of its upper right."""
    cx, cy, r = 14, 14, 11
    inside = (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    cut = (x - 20) ** 2 + (y - 9) ** 2 <= 9 * 9
    return LIGHT if inside and not cut else CLEAR


def triangle(px, py, left, right, pointing_right=True, top=12, bottom=52):
    """Whether the pixel centre lies in a triangle between columns left and right."""
    if not (left <= px <= right and top <= py <= bottom):
        return False
    mid = (top + bottom) / 2
    half = (bottom - top) / 2
    t = (px - left) / (right - left) if pointing_right else (right - px) / (right - left)
    return abs(py - mid) <= half * (1 - t)


def shape(inside, colour):
    def pixel(x, y):
        return colour if inside(x + 0.5, y + 0.5) else CLEAR
    return pixel


def play(x, y):
    return triangle(x, y, 18, 50)


def pause(x, y):
    return 12 <= y <= 52 and (16 <= x <= 27 or 37 <= x <= 48)


def next_chapter(x, y):
    return triangle(x, y, 12, 42) or (44 <= x <= 50 and 12 <= y <= 52)


def prev_chapter(x, y):
    return triangle(x, y, 22, 52, False) or (14 <= x <= 20 and 12 <= y <= 52)


def fast_forward(x, y):
    return triangle(x, y, 8, 32, True, 16, 48) or triangle(x, y, 32, 56, True, 16, 48)


def fast_rewind(x, y):
    return triangle(x, y, 8, 32, False, 16, 48) or triangle(x, y, 32, 56, False, 16, 48)


def main():
    os.chdir(HERE)
    write_png("ic_sleep_light@2x", 28, 28, sleep_icon)
    for name, inside in (("play", play), ("pause", pause), ("next", next_chapter), ("prev", prev_chapter),
                         ("ic_ff", fast_forward), ("ic_rew", fast_rewind)):
        write_png(name + "@2x", SIDE, SIDE, shape(inside, ACTIVE))
        write_png(name + "_disabled@2x", SIDE, SIDE, shape(inside, DISABLED))


if __name__ == "__main__":
    main()
