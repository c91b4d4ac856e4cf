#!/usr/bin/env python3
"""Draws the book detail screen's caret images as small PNG files at 3x (standard library only, same
output on every machine): "caret", the arrow under the chosen list button, and "caretStrip", the line it
stands on. Run: python3 app/screens/resources/draw_detail_assets.py. The files are committed."""
import os

from draw_assets import write_png

HERE = os.path.dirname(os.path.abspath(__file__))
LINE = (198, 198, 200, 255)
WHITE = (255, 255, 255, 255)
CLEAR = (0, 0, 0, 0)


def caret(x, y):
    """An upward arrow 16 x 8 points: a grey outline filled white, open at the bottom."""
    w, h = 48, 24
    half = (h - 1 - y) * (w / 2) / h  # half width at this row, widest at the bottom
    d = abs(x + 0.5 - w / 2)
    if d > half:
        return CLEAR
    return LINE if half - d < 3 else WHITE


def strip(x, y):
    return LINE if y >= 6 else CLEAR


def main():
    os.chdir(HERE)
    write_png("caret@3x", 48, 24, caret)
    write_png("caretStrip@3x", 3, 9, strip)


if __name__ == "__main__":
    main()
