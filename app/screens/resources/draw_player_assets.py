#!/usr/bin/env python3
"""Draws the player screen's image assets as small PNG files (standard library only, same output on
every machine). Run: python3 app/screens/resources/draw_player_assets.py. The files are committed."""
import os

from draw_assets import write_png

HERE = os.path.dirname(os.path.abspath(__file__))

LIGHT = (235, 235, 245, 255)
CLEAR = (0, 0, 0, 0)


def sleep_icon(x, y):
    """A crescent moon, 14 x 14 points at 2x: a disc with a disc cut out of its upper right."""
    cx, cy, r = 14, 14, 11
    inside = (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    cut = (x - 20) ** 2 + (y - 9) ** 2 <= 9 * 9
    return LIGHT if inside and not cut else CLEAR


def main():
    os.chdir(HERE)
    write_png("ic_sleep_light@2x", 28, 28, sleep_icon)


if __name__ == "__main__":
    main()
