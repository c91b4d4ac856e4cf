// Picture files written by the test itself with libpng, libjpeg-turbo and giflib (independent of the
// decoders under test), for the decoding table and the fuzz seed corpus.
#pragma once

#include <cstdint>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// 8-bit RGBA, 4 × 3: row 0 red, green, blue, half-transparent white; rows 1-2 opaque grey 128.
Bytes png8();
// 16-bit RGB, 2 × 2: 0xFFFF/0x8000/0x0000 channel levels (top-left pure red, top-right grey 0x8000).
Bytes png16();
// Palette PNG 3 × 1 (red, green, fully transparent blue through tRNS).
Bytes pngPalette();
// 8-bit grey with alpha, Adam7 interlaced, 9 × 9 gradient.
Bytes pngGreyInterlaced();
// An 8-bit grey PNG of the size, a pattern that compresses a little, written a row at a time (the
// writer never holds the picture).
Bytes pngGreyPattern(int width, int height);
// Only signature and header of a PNG of the given size (no pixel data).
Bytes pngHeaderOnly(std::uint32_t width, std::uint32_t height);

// Grey JPEG 16 × 16 of level 200.
Bytes jpegGrey();
// RGB JPEG of the size, a gradient.
Bytes jpegRGB(int width, int height);
// RGB JPEG of the size with every component at full resolution (4:4:4), baseline or progressive, a
// pattern written a row at a time (the writer never holds the picture).
Bytes jpegRGBRows(int width, int height, bool progressive);
// CMYK JPEG 16 × 16 of pure cyan (C=255, M=Y=K=0); `adobeInverted` writes the values inverted with an
// Adobe marker, as print tools do; otherwise plain values without the marker.
Bytes jpegCMYK(bool adobeInverted);
// A small JPEG whose frame header is patched to the size (no matching data).
Bytes jpegHeaderClaiming(int width, int height);
// The same made of another small JPEG (`bytes`), baseline or progressive.
Bytes jpegHeaderClaiming(int width, int height, Bytes bytes);

// Animated GIF 4 × 4 with three frames: frame 1 fills red (delay 10), frame 2 draws a green 2 × 2 square at
// (0,0) with disposal "restore to background" (delay 20), frame 3 draws a blue pixel at (3,3) (delay 30).
Bytes gifThreeFrames();
// A GIF with `frames` one-pixel frames.
Bytes gifFrames(int frames);
// A one-frame GIF whose screen header is patched to the size.
Bytes gifHeaderClaiming(int width, int height);
// A hostile GIF written byte by byte: a `canvasWidth` x `canvasHeight` canvas and `frames` frames at
// (left, top) that each claim `frameWidth` x `frameHeight` pixels but carry data for only the first
// `pixelsOfData` (colour 1, red), three bits a pixel; each frame is disposed as `disposal` says (1:
// kept, 2: to the background, 3: to the previous picture).
struct GifClaim {
  int canvasWidth, canvasHeight, frames;
  int left, top, frameWidth, frameHeight;
  int pixelsOfData;
  int disposal = 1;
};
Bytes gifClaiming(const GifClaim& claim);
// A GIF of the canvas with one frame at (left, top) of the size, filled with colour 1 (red).
Bytes gifOneFrame(int canvasWidth, int canvasHeight, int left, int top, int width, int height);

}  // namespace fixtures
