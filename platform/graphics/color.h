// Colours: straight (not premultiplied) RGBA components in 0...1, and the system colours the screens
// name. Plain values: copy freely, any thread.
#pragma once

#include <cstdint>

namespace platform {

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  static Color rgba(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
  // From 0...255 components.
  static Color rgb255(int r, int g, int b, double a = 1) { return {r / 255.0, g / 255.0, b / 255.0, a}; }
  static Color white(double w, double a = 1) { return {w, w, w, a}; }

  // System colours (light appearance).
  static Color systemBlue() { return rgb255(0, 122, 255); }
  static Color systemOrange() { return rgb255(255, 149, 0); }
  static Color systemRed() { return rgb255(255, 59, 48); }
  static Color systemGreen() { return rgb255(52, 199, 89); }
  static Color systemGray() { return rgb255(142, 142, 147); }
  static Color lightGray() { return white(2.0 / 3.0); }
  static Color darkGray() { return white(1.0 / 3.0); }
  static Color gray() { return white(0.5); }
  static Color label() { return rgb255(0, 0, 0); }
  static Color secondaryLabel() { return rgb255(60, 60, 67, 0.6); }
  static Color systemBackground() { return rgb255(255, 255, 255); }
  static Color secondarySystemBackground() { return rgb255(242, 242, 247); }
  static Color separator() { return rgb255(60, 60, 67, 0.29); }
  static Color black() { return {0, 0, 0, 1}; }
  static Color whiteColor() { return {1, 1, 1, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }

  Color withAlpha(double a) const { return {red, green, blue, a}; }
  bool isClear() const { return alpha <= 0; }
  // 0xAARRGGBB with each channel rounded to 8 bits.
  std::uint32_t argb32() const;

  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform
